// Decoding of feed files for zavozer-db threat: JSON Lines and CSV with a
// header line, each input line turned into one line_fields record. What the
// fields mean (parts, merging, where a value goes) is threat_merge's
// business; this layer only reads and type-checks them.
#ifndef ZAVOZER_TOOLS_THREAT_INPUT_H
#define ZAVOZER_TOOLS_THREAT_INPUT_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_tool.h"

// One input line, before the value is classified.
struct line_fields {
  std::string value;
  bool has_value = false;
  std::optional<uint64_t> confidence;
  std::optional<std::string> tlp;
  bool has_categories = false;
  std::vector<std::string> categories;
  std::optional<std::string> feed;
  bool has_tags = false;
  std::vector<std::string> tags;  // JSON texts of the elements
  bool has_labels = false;
  std::vector<std::string> labels;
  std::optional<uint64_t> restricted_confidence;

  // Empties the fields but keeps the buffers: one object serves every line.
  void clear();
};

enum class input_format { jsonl, csv };

// Decodes the common shape of a JSON Lines line without building a JSON
// object tree: one object of known members whose values are plain strings
// (printable ASCII that needs no escape), small integers, null, and arrays
// of such strings, separated by spaces or tabs, each member once. True when
// the line has that shape and *f holds exactly what the full parser would
// give; false for anything else, which the full parser then reads (and
// reports). The fuzzer checks the two against each other.
bool decode_jsonl_plain(std::string_view line, line_fields* f);

// The full decoding of one JSON Lines line (followed by a 0 byte), by the
// JSON library; throws input_error for a malformed line.
void decode_jsonl_full(std::string_view line, const std::string& file,
                       uint64_t line_number, line_fields* f);

// Receives each decoded line with its file name and line number.
using line_sink = std::function<void(line_fields& fields,
                                     const std::string& file, uint64_t line)>;

// Reads every line of `in` in the given format and hands each record to
// `sink`. A malformed line, or one the sink throws input_error for, goes to
// `budget`, which skips it or throws. `guessed` says the format was taken
// for standard input without --format, so a line that is no JSON says how
// to name CSV.
void read_feed(line_reader& in, input_format format, const line_sink& sink,
               error_budget& budget, bool guessed = false);

#endif  // ZAVOZER_TOOLS_THREAT_INPUT_H
