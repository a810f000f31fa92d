// The merge behind zavozer-db threat: every decoded feed line becomes one
// indicator (a value and a record), indicators of the same text are merged
// into one record, overlapping address ranges are cut into disjoint pieces
// that carry the merge of everything covering them, and the result is laid
// out by the threat-file writer.
#ifndef ZAVOZER_TOOLS_THREAT_MERGE_H
#define ZAVOZER_TOOLS_THREAT_MERGE_H

#include <stdint.h>

#include <memory>
#include <string>

#include "threat_input.h"

class threat_builder {
 public:
  threat_builder();
  ~threat_builder();
  threat_builder(const threat_builder&) = delete;
  threat_builder& operator=(const threat_builder&) = delete;

  // Adds one line's indicator; throws input_error for a value or field that
  // no threat file can hold. `fields` is consumed.
  void add_line(line_fields& fields, const std::string& file, uint64_t line);
  // Names what happens next on the progress line.
  void phase(const std::string& text);
  // Merges, lays the file out and replaces `output` atomically; throws
  // input_error naming the output when the writer refuses.
  void write(const std::string& output);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

#endif  // ZAVOZER_TOOLS_THREAT_MERGE_H
