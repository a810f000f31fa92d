// The feed readers of zavozer-db over arbitrary bytes, as one format: every
// malformed line must become an input_error for that line (never a crash,
// a hang or another exception), and the lines handed on must come in
// order and within the input. For JSON Lines, every line the plain decoder
// takes must give what the JSON library gives.
#ifndef ZAVOZER_FUZZ_FEED_READER_FUZZ_H
#define ZAVOZER_FUZZ_FEED_READER_FUZZ_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "tools/db_tool.h"
#include "tools/threat_input.h"

inline bool same_fields(const line_fields& a, const line_fields& b) {
  return a.value == b.value && a.has_value == b.has_value &&
         a.confidence == b.confidence && a.tlp == b.tlp &&
         a.has_categories == b.has_categories && a.categories == b.categories &&
         a.feed == b.feed && a.has_tags == b.has_tags && a.tags == b.tags &&
         a.has_labels == b.has_labels && a.labels == b.labels &&
         a.restricted_confidence == b.restricted_confidence;
}

// Every line that the plain decoder takes must decode the same through the
// JSON library.
inline void check_plain_lines(std::string_view bytes) {
  line_reader in("fuzz", bytes);
  std::string_view text;
  line_fields plain, full;
  while (in.next(&text)) {
    if (!decode_jsonl_plain(text, &plain)) continue;
    try {
      decode_jsonl_full(text, "fuzz", in.line_number(), &full);
    } catch (const input_error&) {
      abort();
    }
    if (!same_fields(plain, full)) abort();
  }
}

inline int fuzz_feed_reader(const uint8_t* data, size_t size,
                            input_format format) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (format == input_format::jsonl) check_plain_lines(bytes);
  const uint64_t lines =
      static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  line_reader in("fuzz", bytes);
  // Every bad line is skipped quietly, so one input reaches all its lines.
  error_budget budget(UINT64_MAX / 2, nullptr);
  uint64_t last = 0;
  try {
    read_feed(
        in, format,
        [&](line_fields& f, const std::string& file, uint64_t line) {
          if (file != "fuzz" || line <= last || line > lines) abort();
          if (f.has_value == false && !f.value.empty()) abort();
          last = line;
        },
        budget);
  } catch (const input_error& e) {
    // Only a broken CSV header ends the input, and it names its line.
    if (format != input_format::csv || e.line() == 0) abort();
  }
  return 0;
}

#endif  // ZAVOZER_FUZZ_FEED_READER_FUZZ_H
