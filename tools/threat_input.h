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

// Receives each decoded line with its file name and line number.
using line_sink = std::function<void(line_fields& fields,
                                     const std::string& file, uint64_t line)>;

// Reads every line of `in` in the given format and hands each record to
// `sink`; throws input_error, naming file and line, for a malformed one.
void read_feed(line_reader& in, input_format format, const line_sink& sink);

#endif  // ZAVOZER_TOOLS_THREAT_INPUT_H
