// The lookup endpoints and the attribute search: each gives back a JSON
// object or a constant message, the status to send, and the number of values
// for the access log. The router sends the reply with send_result.
#ifndef ZAVOZER_HTTP_ENDPOINTS_H
#define ZAVOZER_HTTP_ENDPOINTS_H

#include <stddef.h>
#include <stdint.h>

#include "http/api_key.h"
#include "http/context.h"
#include "reader/havrel.h"

struct fjson_object;

struct endpoint_reply {
  fjson_object* object;  // owned by the caller; nullptr when there is none
  unsigned status;
  const char* message;  // constant text, used when there is no object
  size_t count;         // number of values, for the access log
  // A reply already rendered as JSON text (malloc'd, owned by the caller),
  // sent instead of an object when set.
  char* text = nullptr;
  size_t text_length = 0;
};

// GET "/v1/lookup?value=" and "/v1/lookup/<value>": `text` is the raw,
// still percent-encoded, NUL-terminated value.
endpoint_reply lookup_one(server_context& server, const api_key& key,
                          const char* text);

// POST "/v1/lookup" with {"values": ...}.
endpoint_reply lookup_post(server_context& server, const api_key& key,
                           const char* data, size_t length);

// POST "/attributes/restSearch" and "/attributes/restSearch/json".
endpoint_reply attribute_search(server_context& server, const api_key& key,
                                const char* data, size_t length);

// One value of a batch request, its answer, and the pinned snapshot they
// were looked up in. The item texts point into `body`.
struct value_batch {
  fjson_object* body;
  havrel_lookup_item* items;
  havrel_result* results;
  int* statuses;
  size_t count;
  havrel_reader* reader;
  const havrel_snapshot* snapshot;
};

// The request body as a JSON object (depth at most 8, nothing but white
// space after it), or nullptr.
fjson_object* parse_body(const char* data, size_t length);

// Collects "values" (a string or an array of strings) into the batch and
// looks them all up in one pinned snapshot. Gives back 200, or the status
// with its message.
unsigned collect_values(server_context& server, value_batch* batch,
                        fjson_object* values, const char** message);

// collect_values on the member `member` of `holder`. When the member is
// absent or null (`missing` is then the message) or collection fails, the
// batch is released, *refused holds the reply and the result is false.
bool collect_member(server_context& server, value_batch* batch,
                    fjson_object* holder, const char* member,
                    const char* missing, endpoint_reply* refused);

// Leaves the snapshot, frees the arrays and releases the body.
void release_batch(value_batch* batch);

// A stored JSON text (labels, tags, overlay tags) parsed as an array, or
// nullptr when it is absent, does not parse or is not an array.
fjson_object* parse_stored_array(const char* text, uint32_t length);

// Renders one value's answer under the key's grants as a JSON object. The
// endpoints send the same answer through append_result_text (result_text.h),
// which prints it without building the tree; this form is the definition
// that printer is tested against, and the form for callers that want a tree.
fjson_object* result_object(const havrel_snapshot* snapshot, const api_key& key,
                            int unmarked_tlp, const char* text, size_t length,
                            const havrel_result& result, int status);

#endif  // ZAVOZER_HTTP_ENDPOINTS_H
