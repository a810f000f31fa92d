// The attribute search: the same lookups as POST "/v1/lookup", answered as a
// list of attribute records with tags, one per value the key may see
// something about. Only exact values are supported; a pattern would silently
// match nothing, so wildcards and negation are refused outright.
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>

#include "common/vocab.h"
#include "http/endpoints.h"
#include "http/indicator.h"
#include "http/visibility.h"

namespace {

// A tag that does not fit is left out whole, never cut.
constexpr size_t tag_buffer_size = 320;

void add_tag(fjson_object* tags, const char* text, size_t length) {
  fjson_object* tag = fjson_object_new_object();
  if (tag == nullptr) return;
  fjson_object_object_add(
      tag, "name", fjson_object_new_string_len(text, static_cast<int>(length)));
  fjson_object_array_add(tags, tag);
}

void add_formatted_tag(fjson_object* tags, const char* prefix,
                       const char* value, size_t value_length,
                       const char* suffix) {
  char buffer[tag_buffer_size];
  size_t prefix_length = strlen(prefix);
  size_t suffix_length = strlen(suffix);
  size_t length = prefix_length + value_length + suffix_length;
  if (length >= sizeof buffer) return;
  memcpy(buffer, prefix, prefix_length);
  memcpy(buffer + prefix_length, value, value_length);
  memcpy(buffer + prefix_length + value_length, suffix, suffix_length);
  add_tag(tags, buffer, length);
}

void add_label_tags(fjson_object* tags, const havrel_result& result) {
  if (result.labels == nullptr || result.labels_len == 0) return;
  fjson_tokener* tok = fjson_tokener_new();
  if (tok == nullptr) return;
  fjson_object* labels = fjson_tokener_parse_ex(
      tok, result.labels, static_cast<int>(result.labels_len));
  if (labels != nullptr &&
      fjson_tokener_get_error(tok) == fjson_tokener_success &&
      fjson_object_is_type(labels, fjson_type_array)) {
    size_t n = fjson_object_array_length(labels);
    for (size_t i = 0; i < n; ++i) {
      fjson_object* label = fjson_object_array_get_idx(labels, i);
      if (!fjson_object_is_type(label, fjson_type_string)) continue;
      add_formatted_tag(tags, "", fjson_object_get_string(label),
                        size_t(fjson_object_get_string_len(label)), "");
    }
  }
  fjson_object_put(labels);
  fjson_tokener_free(tok);
}

void add_tags(fjson_object* tags, const havrel_snapshot* snapshot,
              const havrel_result& result, const visibility& v) {
  char number[32];
  int n = snprintf(number, sizeof number, "%u", v.shown_confidence);
  add_formatted_tag(tags, "havrel:confidence=\"", number, size_t(n), "\"");
  if (v.threat) {
    const char* tlp = tlp_name(result.tlp);
    if (tlp != nullptr) add_formatted_tag(tags, "tlp:", tlp, strlen(tlp), "");
    for (uint32_t i = 0; i < 64; ++i) {
      if (!(result.feeds & (uint64_t{1} << i))) continue;
      const char* feed = havrel_feed_name(snapshot, i);
      if (feed != nullptr) {
        add_formatted_tag(tags, "havrel:feed=\"", feed, strlen(feed), "\"");
      }
    }
    for (uint32_t i = 0; i < 16; ++i) {
      const char* name = category_name(result.categories & (1u << i));
      if (name != nullptr) {
        add_formatted_tag(tags, "havrel:category=\"", name, strlen(name), "\"");
      }
    }
    add_label_tags(tags, result);
  }
  if (v.restricted) add_tag(tags, "havrel:restricted", 17);
  if (v.overlay) add_tag(tags, "havrel:overlay", 14);
}

void add_string(fjson_object* o, const char* key, const char* value) {
  fjson_object_object_add(o, key, fjson_object_new_string(value));
}

fjson_object* attribute(const havrel_snapshot* snapshot,
                        const havrel_lookup_item& item,
                        const havrel_result& result, const visibility& v,
                        const char* timestamp) {
  indicator_type type = classify_indicator(&result, item.value, item.length);
  fjson_object* o = fjson_object_new_object();
  fjson_object* tags = fjson_object_new_array();
  if (o == nullptr || tags == nullptr) {
    fjson_object_put(o);
    fjson_object_put(tags);
    return nullptr;
  }
  bool payload = type == INDICATOR_MD5 || type == INDICATOR_SHA1 ||
                 type == INDICATOR_SHA256 || type == INDICATOR_SHA512;
  add_string(o, "id", "0");
  add_string(o, "event_id", "0");
  add_string(o, "object_id", "0");
  add_string(o, "type", search_type_name(type));
  add_string(o, "category", payload ? "Payload delivery" : "Network activity");
  fjson_object_object_add(o, "to_ids", fjson_object_new_boolean(1));
  fjson_object_object_add(
      o, "value",
      fjson_object_new_string_len(item.value, static_cast<int>(item.length)));
  add_string(o, "comment", "");
  fjson_object_object_add(o, "deleted", fjson_object_new_boolean(0));
  fjson_object_object_add(o, "disable_correlation",
                          fjson_object_new_boolean(0));
  add_string(o, "timestamp", timestamp);
  add_tags(tags, snapshot, result, v);
  fjson_object_object_add(o, "Tag", tags);
  return o;
}

bool is_pattern(const havrel_lookup_item& item) {
  if (item.length == 0) return false;
  char first = item.value[0];
  char last = item.value[item.length - 1];
  return first == '!' || first == '%' || last == '%';
}

}  // namespace

endpoint_reply attribute_search(server_context& server, const api_key& key,
                                const char* data, size_t length) {
  value_batch batch{};
  batch.body = parse_body(data, length);
  if (batch.body == nullptr) {
    return {nullptr, 400, "the body is not a JSON object", 0};
  }
  fjson_object* query = batch.body;
  fjson_object* request = nullptr;
  if (fjson_object_object_get_ex(batch.body, "request", &request) &&
      fjson_object_is_type(request, fjson_type_object)) {
    query = request;
  }
  fjson_object* format = nullptr;
  if (fjson_object_object_get_ex(query, "returnFormat", &format) &&
      format != nullptr &&
      !(fjson_object_is_type(format, fjson_type_string) &&
        strcmp(fjson_object_get_string(format), "json") == 0 &&
        fjson_object_get_string_len(format) == 4)) {
    release_batch(&batch);
    return {nullptr, 400, "returnFormat json is the only format", 0};
  }
  endpoint_reply refused{};
  if (!collect_member(server, &batch, query, "value", "value is required",
                      &refused)) {
    return refused;
  }
  size_t count = batch.count;
  for (size_t i = 0; i < batch.count; ++i) {
    if (is_pattern(batch.items[i])) {
      release_batch(&batch);
      return {nullptr, 400,
              "wildcards and negation are not supported: values match exactly",
              count};
    }
  }
  havrel_stats stats;
  havrel_get_stats(batch.snapshot, &stats);
  char timestamp[32];
  snprintf(timestamp, sizeof timestamp, "%ld", long(stats.thrt_mtime));

  fjson_object* reply = fjson_object_new_object();
  fjson_object* response = fjson_object_new_object();
  fjson_object* list = fjson_object_new_array();
  if (reply == nullptr || response == nullptr || list == nullptr) {
    fjson_object_put(reply);
    fjson_object_put(response);
    fjson_object_put(list);
    release_batch(&batch);
    return {nullptr, 500, nullptr, count};
  }
  for (size_t i = 0; i < batch.count; ++i) {
    if (batch.statuses[i] < 0) continue;
    visibility v =
        compute_visibility(key, batch.results[i], server.settings.unmarked_tlp);
    if (!v.any) continue;
    fjson_object* a = attribute(batch.snapshot, batch.items[i],
                                batch.results[i], v, timestamp);
    if (a != nullptr) fjson_object_array_add(list, a);
  }
  fjson_object_object_add(response, "Attribute", list);
  fjson_object_object_add(reply, "response", response);
  release_batch(&batch);
  return {reply, 200, nullptr, count};
}
