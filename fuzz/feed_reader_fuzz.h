// The feed readers of zavozer-db over arbitrary bytes, as one format: every
// malformed line must become an input_error for that line (never a crash,
// a hang or another exception), and the lines handed on must come in
// order and within the input.
#ifndef ZAVOZER_FUZZ_FEED_READER_FUZZ_H
#define ZAVOZER_FUZZ_FEED_READER_FUZZ_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "tools/db_tool.h"
#include "tools/threat_input.h"

inline int fuzz_feed_reader(const uint8_t* data, size_t size,
                            input_format format) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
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
