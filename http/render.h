// The reply renderer: every body the HTTP API sends is appended here as JSON
// text, byte for byte what libfastjson's plain form makes of the same object
// (members in insertion order, no spaces, '/' escaped, integers in decimal).
// Nothing here decides what a key may see or looks anything up: the
// endpoints hand in the visibility and the prevalence they decided on.
//
// Every function may throw std::bad_alloc; render_reply (endpoints.h)
// catches it.
#ifndef ZAVOZER_HTTP_RENDER_H
#define ZAVOZER_HTTP_RENDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "http/visibility.h"
#include "reader/havrel.h"

struct fjson_object;

// {"error": message}.
void append_error(std::string* out, const char* message);

// The answer for one value: `status` is what the lookup returned (an error
// object when negative), `shown` what the key may see of `result`, and
// `prevalence` the counts to show, or null when there are none to show.
// Feed names and stored texts point into `snapshot`, which must stay pinned.
struct shown_result {
  const char* value;
  size_t length;
  const havrel_result* result;
  int status;
  visibility shown;
  const havrel_prevalence_result* prevalence;
};
void append_result(std::string* out, const havrel_snapshot* snapshot,
                   const shown_result& answer);

// One attribute record of the attribute search, for a value the key sees
// something of (`shown.any`); `timestamp` is the threat file's mtime text.
void append_attribute(std::string* out, const havrel_snapshot* snapshot,
                      const havrel_lookup_item& item,
                      const havrel_result& result, const visibility& shown,
                      const char* timestamp);

// "/v1/health": {"status": "ok" or "no database", "generation": n}.
void append_health(std::string* out, bool ok, uint64_t generation);

// "/v1/db": the library version and the statistics of one snapshot.
void append_db_status(std::string* out, const char* version,
                      const havrel_stats& stats);

// A stored JSON text (labels, tags, overlay tags) parsed as an array, or
// nullptr when it is absent, does not parse or is not an array. Stored texts
// are printed by the JSON library itself, so that their numbers and escapes
// come out exactly as it prints them.
fjson_object* parse_stored_array(const char* text, uint32_t length);

#endif  // ZAVOZER_HTTP_RENDER_H
