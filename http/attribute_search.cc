// The attribute search: the same lookups as POST "/v1/lookup", answered as a
// list of attribute records with tags, one per value the key may see
// something about. Only exact values are supported; a pattern would silently
// match nothing, so wildcards and negation are refused outright.
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>

#include "http/batch.h"
#include "http/endpoints.h"
#include "http/visibility.h"

namespace {

bool is_pattern(const havrel_lookup_item& item) {
  if (item.length == 0) return false;
  char first = item.value[0];
  char last = item.value[item.length - 1];
  return first == '!' || first == '%' || last == '%';
}

// The query is the "request" member when that is an object, else the body
// itself. False when it asks for a format other than "json".
bool find_query(fjson_object* body, fjson_object** query) {
  *query = body;
  fjson_object* request = nullptr;
  if (fjson_object_object_get_ex(body, "request", &request) &&
      fjson_object_is_type(request, fjson_type_object)) {
    *query = request;
  }
  fjson_object* format = nullptr;
  return !fjson_object_object_get_ex(*query, "returnFormat", &format) ||
         format == nullptr ||
         (fjson_object_is_type(format, fjson_type_string) &&
          strcmp(fjson_object_get_string(format), "json") == 0 &&
          fjson_object_get_string_len(format) == 4);
}

void append_attributes(std::string* out, const server_context& server,
                       const api_key& key, const value_batch& batch,
                       const char* timestamp) {
  out->append("{\"response\":{\"Attribute\":[");
  bool first = true;
  for (size_t i = 0; i < batch.count; ++i) {
    if (batch.statuses[i] < 0) continue;
    visibility v =
        compute_visibility(key, batch.results[i], server.settings.unmarked_tlp);
    if (!v.any) continue;
    if (!first) out->push_back(',');
    first = false;
    append_attribute(out, batch.snapshot, batch.items[i], batch.results[i], v,
                     timestamp);
  }
  out->append("]}}");
}

}  // namespace

endpoint_reply attribute_search(server_context& server, const api_key& key,
                                const char* data, size_t length) noexcept {
  value_batch batch{};
  endpoint_reply refused;
  // A body of the plain shape has no "request" and no "returnFormat": its
  // one member is "value".
  switch (collect_plain(server, &batch, data, length, "value", &refused)) {
    case plain_outcome::refused:
      return refused;
    case plain_outcome::collected:
      break;
    case plain_outcome::other: {
      batch.body = parse_body(data, length);
      if (batch.body == nullptr)
        return error_reply(400, "the body is not a JSON object", 0);
      fjson_object* query = nullptr;
      if (!find_query(batch.body, &query)) {
        release_batch(&batch);
        return error_reply(400, "returnFormat json is the only format", 0);
      }
      if (!collect_member(server, &batch, query, "value", "value is required",
                          &refused))
        return refused;
      break;
    }
  }
  const size_t count = batch.count;
  for (size_t i = 0; i < count; ++i) {
    if (is_pattern(batch.items[i])) {
      release_batch(&batch);
      return error_reply(
          400, "wildcards and negation are not supported: values match exactly",
          count);
    }
  }
  havrel_stats stats;
  havrel_get_stats(batch.snapshot, &stats);
  char timestamp[32];
  snprintf(timestamp, sizeof timestamp, "%ld", long(stats.thrt_mtime));
  endpoint_reply reply = render_reply(200, count, [&](std::string* out) {
    append_attributes(out, server, key, batch, timestamp);
  });
  release_batch(&batch);
  return reply;
}
