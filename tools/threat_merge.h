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
#include <vector>

#include "threat_input.h"
#include "writer/thrt_writer.h"

// A text that no hash table within the size limit can hold, with the input
// line where it was first seen.
struct colliding_text {
  std::string file;
  uint64_t line = 0;
  std::string text;  // at most 100 bytes of it
};

// What a build made, for the summary line.
struct threat_summary {
  std::string output;   // named in the writer's refusals
  uint64_t values = 0;  // indicators read
  uint64_t feeds = 0;
  uint64_t records = 0;
  uint64_t texts = 0;                     // texts in the file
  std::vector<colliding_text> colliding;  // refused or left out
};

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
  // Merges everything into `writer` and prepares the file in `plan`, ready
  // for writer->emit(); throws input_error naming summary->output when the
  // writer refuses (summary->colliding then lists the texts that could not
  // be placed, if that was the reason). With `drop_colliding` such texts
  // are left out instead, and listed. The builder is empty afterwards.
  void lay_out(thrt_writer* writer, thrt_plan* plan, bool drop_colliding,
               threat_summary* summary);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

#endif  // ZAVOZER_TOOLS_THREAT_MERGE_H
