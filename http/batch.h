// The values of a POST request: the body parsed, the values collected from
// one member and looked up together in one pinned snapshot.
#ifndef ZAVOZER_HTTP_BATCH_H
#define ZAVOZER_HTTP_BATCH_H

#include <stddef.h>

#include <string_view>

#include "http/context.h"
#include "http/endpoints.h"
#include "reader/havrel.h"

struct fjson_object;

// The values, their answers, and the pinned snapshot they were looked up
// in. The item texts point into `body`, or into the request body when it
// was read in place (`body` is then null).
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

enum class plain_outcome {
  other,      // not the plain shape: parse the body and collect from it
  collected,  // the values are in the batch and looked up
  refused,    // *refused holds the reply; the batch is released
};

// The body of the plain shape (plain_body.h) whose one member is `member`,
// collected in place and looked up as collect_member would.
plain_outcome collect_plain(server_context& server, value_batch* batch,
                            const char* data, size_t length,
                            std::string_view member, endpoint_reply* refused);

// Leaves the snapshot, frees the arrays and releases the body.
void release_batch(value_batch* batch);

#endif  // ZAVOZER_HTTP_BATCH_H
