// The lookup endpoints. A request pins one snapshot, looks every value up in
// it and renders every answer before it leaves the snapshot: result texts
// and feed names point into the mapped files, so each JSON value that copies
// them is built while the pin holds.
#include <ctype.h>
#include <libfastjson/json.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "common/text.h"
#include "common/vocab.h"
#include "http/context.h"
#include "http/endpoints.h"
#include "http/indicator.h"
#include "http/result_text.h"
#include "http/visibility.h"

namespace {

// A GET value may be three times the library's limit before decoding: every
// byte of a 4096-byte value may arrive as a three-byte escape.
constexpr size_t max_encoded_value = 12288;
constexpr int body_max_depth = 8;

fjson_object* feed_names(const havrel_snapshot* snapshot, uint64_t feeds) {
  fjson_object* names = fjson_object_new_array();
  if (names == nullptr) return nullptr;
  for (uint32_t i = 0; i < 64; ++i) {
    if (!(feeds & (uint64_t{1} << i))) continue;
    const char* name = havrel_feed_name(snapshot, i);
    if (name != nullptr) {
      fjson_object_array_add(names, fjson_object_new_string(name));
    }
  }
  return names;
}

fjson_object* category_names(uint16_t categories) {
  fjson_object* names = fjson_object_new_array();
  if (names == nullptr) return nullptr;
  for (uint32_t i = 0; i < 16; ++i) {
    const char* name = category_name(categories & (1u << i));
    if (name != nullptr) {
      fjson_object_array_add(names, fjson_object_new_string(name));
    }
  }
  return names;
}

fjson_object* tlp_names(uint8_t tlp) {
  fjson_object* names = fjson_object_new_array();
  if (names == nullptr) return nullptr;
  for (uint32_t i = 0; i < 8; ++i) {
    const char* name = tlp_bit_name(tlp & (1u << i));
    if (name != nullptr) {
      fjson_object_array_add(names, fjson_object_new_string(name));
    }
  }
  return names;
}

void add_threat(fjson_object* object, const havrel_snapshot* snapshot,
                const havrel_result& result, const visibility& v,
                indicator_type type) {
  fjson_object* threat = fjson_object_new_object();
  fjson_object* indicator = fjson_object_new_object();
  if (threat == nullptr || indicator == nullptr) {
    fjson_object_put(threat);
    fjson_object_put(indicator);
    return;
  }
  fjson_object_object_add(indicator, "type",
                          fjson_object_new_string(lookup_type_name(type)));
  fjson_object_object_add(
      indicator, "confidence",
      fjson_object_new_string(confidence_word(v.shown_confidence)));
  if (v.threat) {
    const char* name = tlp_name(result.tlp);
    if (name != nullptr) {
      fjson_object* marking = fjson_object_new_object();
      if (marking != nullptr) {
        char upper[16];
        size_t i = 0;
        for (; name[i] != '\0' && i < sizeof upper - 1; ++i) {
          upper[i] = static_cast<char>(toupper(name[i]));
        }
        upper[i] = '\0';
        fjson_object_object_add(marking, "tlp", fjson_object_new_string(upper));
        fjson_object_object_add(indicator, "marking", marking);
      }
    }
    fjson_object_object_add(indicator, "provider",
                            feed_names(snapshot, result.feeds));
  }
  fjson_object_object_add(threat, "indicator", indicator);
  if (v.threat) {
    fjson_object* feed = fjson_object_new_object();
    if (feed != nullptr) {
      fjson_object_object_add(feed, "name", feed_names(snapshot, result.feeds));
      fjson_object_object_add(threat, "feed", feed);
    }
  }
  fjson_object_object_add(object, "threat", threat);
}

void add_cti(fjson_object* block, const havrel_snapshot* snapshot,
             const havrel_result& result) {
  fjson_object* cti = fjson_object_new_object();
  if (cti == nullptr) return;
  fjson_object_object_add(cti, "confidence",
                          fjson_object_new_int(result.confidence));
  fjson_object_object_add(cti, "categories", category_names(result.categories));
  fjson_object_object_add(cti, "tlp", tlp_names(result.tlp));
  fjson_object_object_add(cti, "feeds", feed_names(snapshot, result.feeds));
  fjson_object* labels = parse_stored_array(result.labels, result.labels_len);
  if (labels != nullptr) fjson_object_object_add(cti, "labels", labels);
  fjson_object_object_add(block, "cti", cti);
}

void add_context(fjson_object* block, const havrel_snapshot* snapshot,
                 const char* text, size_t length, const havrel_result& result) {
  fjson_object* tags = parse_stored_array(result.tags, result.tags_len);
  if (tags != nullptr) fjson_object_object_add(block, "tags", tags);
  fjson_object* overlay_tags =
      parse_stored_array(result.overlay_tags, result.overlay_tags_len);
  if (overlay_tags != nullptr) {
    fjson_object_object_add(block, "overlay_tags", overlay_tags);
  }
  if (result.flags & HAVREL_HIT_ALLOWED) {
    fjson_object_object_add(block, "disposition",
                            fjson_object_new_string("allowed"));
  }
  havrel_prevalence_result prev;
  if (havrel_prevalence(snapshot, text, length, &prev) == 1) {
    fjson_object* o = fjson_object_new_object();
    if (o != nullptr) {
      fjson_object_object_add(o, "count", fjson_object_new_int64(prev.count));
      fjson_object_object_add(o, "edges", fjson_object_new_int(prev.edges));
      fjson_object_object_add(o, "sources", fjson_object_new_int(prev.sources));
      fjson_object_object_add(block, "prevalence", o);
    }
  }
}

void add_block(fjson_object* object, const havrel_snapshot* snapshot,
               const char* text, size_t length, const havrel_result& result,
               const visibility& v) {
  fjson_object* block = fjson_object_new_object();
  if (block == nullptr) return;
  if (v.threat) add_cti(block, snapshot, result);
  if (v.restricted) {
    fjson_object* o = fjson_object_new_object();
    if (o != nullptr) {
      fjson_object_object_add(
          o, "confidence", fjson_object_new_int(result.restricted_confidence));
      fjson_object_object_add(block, "restricted", o);
    }
  }
  if (v.overlay) {
    fjson_object* o = fjson_object_new_object();
    if (o != nullptr) {
      fjson_object_object_add(o, "confidence",
                              fjson_object_new_int(result.overlay_confidence));
      fjson_object_object_add(o, "categories",
                              category_names(result.overlay_categories));
      fjson_object_object_add(block, "overlay", o);
    }
  }
  if (v.context && !(result.flags & HAVREL_HIT_REMOVED)) {
    add_context(block, snapshot, text, length, result);
  }
  if (result.flags & HAVREL_HIT_PRIVATE) {
    fjson_object_object_add(block, "private", fjson_object_new_boolean(1));
  }
  if (fjson_object_object_length(block) > 0) {
    fjson_object_object_add(object, "havrel", block);
  } else {
    fjson_object_put(block);
  }
}

// Renders a reply as text (the router sends it as it is) and hands it over
// as a malloc'd copy; when memory runs out, no text and status 500, so that
// the fixed fallback goes out.
template <typename Render>
endpoint_reply render_reply(unsigned status, size_t count, size_t reserve,
                            Render render) {
  endpoint_reply reply{nullptr, 500, nullptr, count};
  try {
    std::string out;
    out.reserve(reserve);
    render(&out);
    reply.text = static_cast<char*>(malloc(out.size()));
    if (reply.text != nullptr) {
      memcpy(reply.text, out.data(), out.size());
      reply.text_length = out.size();
      reply.status = status;
    }
  } catch (const std::bad_alloc&) {
    free(reply.text);
    reply.text = nullptr;
  }
  return reply;
}

}  // namespace

// A stored JSON text (labels, tags, overlay tags) as an array, or nullptr
// when it is absent, does not parse or is not an array.
fjson_object* parse_stored_array(const char* text, uint32_t length) {
  if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
  fjson_tokener* tok = fjson_tokener_new();
  if (tok == nullptr) return nullptr;
  fjson_object* value =
      fjson_tokener_parse_ex(tok, text, static_cast<int>(length));
  bool ok = value != nullptr &&
            fjson_tokener_get_error(tok) == fjson_tokener_success &&
            fjson_object_is_type(value, fjson_type_array);
  fjson_tokener_free(tok);
  if (!ok) {
    fjson_object_put(value);
    return nullptr;
  }
  return value;
}

fjson_object* result_object(const havrel_snapshot* snapshot, const api_key& key,
                            int unmarked_tlp, const char* text, size_t length,
                            const havrel_result& result, int status) {
  fjson_object* object = fjson_object_new_object();
  if (object == nullptr) return nullptr;
  if (status < 0) {
    fjson_object_object_add(object, "error",
                            fjson_object_new_string(havrel_strerror(status)));
    return object;
  }
  fjson_object_object_add(
      object, "value",
      fjson_object_new_string_len(text, static_cast<int>(length)));
  visibility v = compute_visibility(key, result, unmarked_tlp);
  indicator_type type = classify_indicator(&result, text, length);
  fjson_object_object_add(object, "matched", fjson_object_new_boolean(v.any));
  if (v.any) add_threat(object, snapshot, result, v, type);
  add_block(object, snapshot, text, length, result, v);
  return object;
}

endpoint_reply lookup_one(server_context& server, const api_key& key,
                          const char* text) {
  havrel_reader* reader = thread_reader(&server);
  size_t n = strlen(text);
  if (n == 0) return {nullptr, 400, "no value", 1};
  if (n > max_encoded_value) {
    return {nullptr, 400, havrel_strerror(HAVREL_E_TOO_LONG), 1};
  }
  if (reader == nullptr) return {nullptr, 503, "no reader", 1};
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return {nullptr, 500, "out of memory", 1};
  memcpy(copy, text, n + 1);
  size_t length = 0;
  if (!percent_decode(copy, n, &length)) {
    free(copy);
    return {nullptr, 400, "bad percent escape in the value", 1};
  }
  const havrel_snapshot* snapshot = havrel_reader_enter(reader);
  havrel_result result;
  int status = havrel_lookup(snapshot, server.settings.skip_private, copy,
                             length, &result);
  endpoint_reply reply =
      render_reply(status < 0 ? 400u : 200u, 1, 256, [&](std::string* out) {
        append_result_text(out, snapshot, key, server.settings.unmarked_tlp,
                           copy, length, result, status);
      });
  havrel_reader_leave(reader);
  free(copy);
  return reply;
}

fjson_object* parse_body(const char* data, size_t length) {
  if (length == 0 || length > INT_MAX) return nullptr;
  fjson_tokener* tok = fjson_tokener_new_ex(body_max_depth);
  if (tok == nullptr) return nullptr;
  fjson_object* value =
      fjson_tokener_parse_ex(tok, data, static_cast<int>(length));
  bool ok =
      value != nullptr && fjson_tokener_get_error(tok) == fjson_tokener_success;
  if (ok) {
    size_t offset = tok->char_offset < 0 ? 0 : size_t(tok->char_offset);
    for (size_t i = offset; i < length && ok; ++i) {
      char c = data[i];
      ok = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }
  }
  ok = ok && fjson_object_is_type(value, fjson_type_object);
  fjson_tokener_free(tok);
  if (!ok) {
    fjson_object_put(value);
    return nullptr;
  }
  return value;
}

unsigned collect_values(server_context& server, value_batch* batch,
                        fjson_object* values, const char** message) {
  havrel_reader* reader = thread_reader(&server);
  size_t count = 0;
  bool single = fjson_object_is_type(values, fjson_type_string);
  if (single) {
    count = 1;
  } else if (fjson_object_is_type(values, fjson_type_array)) {
    count = fjson_object_array_length(values);
    if (count == 0) {
      *message = "no value";
      return 400;
    }
  } else {
    *message = "values must be a string or an array of strings";
    return 400;
  }
  if (count > server.settings.max_batch) {
    *message = "more values than max_batch";
    return 400;
  }
  auto* items = static_cast<havrel_lookup_item*>(
      calloc(count, sizeof(havrel_lookup_item)));
  if (items == nullptr) {
    *message = "out of memory";
    return 500;
  }
  for (size_t i = 0; i < count; ++i) {
    fjson_object* item =
        single ? values : fjson_object_array_get_idx(values, i);
    if (item == nullptr || !fjson_object_is_type(item, fjson_type_string)) {
      free(items);
      *message = "every value must be a string";
      return 400;
    }
    items[i].value = fjson_object_get_string(item);
    items[i].length = size_t(fjson_object_get_string_len(item));
  }
  batch->items = items;
  batch->count = count;
  if (reader == nullptr) {
    *message = "no reader";
    return 503;
  }
  batch->reader = reader;
  batch->snapshot = havrel_reader_enter(reader);
  auto* results =
      static_cast<havrel_result*>(calloc(count, sizeof(havrel_result)));
  auto* statuses = static_cast<int*>(calloc(count, sizeof(int)));
  if (results == nullptr || statuses == nullptr) {
    free(results);
    free(statuses);
    *message = "out of memory";
    return 500;
  }
  batch->results = results;
  batch->statuses = statuses;
  if (count == 1) {
    statuses[0] = havrel_lookup(batch->snapshot, server.settings.skip_private,
                                items[0].value, items[0].length, &results[0]);
  } else {
    havrel_lookup_batch(batch->snapshot, server.settings.skip_private, items,
                        count, results, statuses);
  }
  return 200;
}

void release_batch(value_batch* batch) {
  if (batch->reader != nullptr) havrel_reader_leave(batch->reader);
  free(batch->results);
  free(batch->statuses);
  free(batch->items);
  fjson_object_put(batch->body);
  *batch = value_batch{};
}

bool collect_member(server_context& server, value_batch* batch,
                    fjson_object* holder, const char* member,
                    const char* missing, endpoint_reply* refused) {
  fjson_object* values = nullptr;
  if (!fjson_object_object_get_ex(holder, member, &values) ||
      values == nullptr) {
    release_batch(batch);
    *refused = {nullptr, 400, missing, 0};
    return false;
  }
  const char* message = nullptr;
  unsigned status = collect_values(server, batch, values, &message);
  if (status != 200) {
    size_t count = batch->count;
    release_batch(batch);
    *refused = {nullptr, status, message, count};
    return false;
  }
  return true;
}

endpoint_reply lookup_post(server_context& server, const api_key& key,
                           const char* data, size_t length) {
  value_batch batch{};
  batch.body = parse_body(data, length);
  if (batch.body == nullptr) {
    return {nullptr, 400, "the body is not a JSON object", 0};
  }
  endpoint_reply refused{};
  if (!collect_member(server, &batch, batch.body, "values",
                      "values is required", &refused)) {
    return refused;
  }
  size_t count = batch.count;
  // The reply is rendered as text while the snapshot is pinned: every
  // result points into it.
  havrel_stats stats;
  havrel_get_stats(batch.snapshot, &stats);
  // A key with the context grant sees every value's prevalence: look them
  // all up at once, so that their misses overlap. Without the memory for
  // it, each value is looked up as it is rendered.
  havrel_prevalence_result* prevalence = nullptr;
  int* prevalence_status = nullptr;
  if (key.context) {
    prevalence = static_cast<havrel_prevalence_result*>(
        calloc(batch.count, sizeof(havrel_prevalence_result)));
    prevalence_status = static_cast<int*>(calloc(batch.count, sizeof(int)));
    if (prevalence != nullptr && prevalence_status != nullptr) {
      havrel_prevalence_batch(batch.snapshot, batch.items, batch.count,
                              prevalence, prevalence_status);
    } else {
      free(prevalence);
      prevalence = nullptr;
    }
  }
  endpoint_reply reply =
      render_reply(200, count, 64 + 48 * batch.count, [&](std::string* out) {
        out->append("{\"generation\":");
        out->append(std::to_string(stats.generation));
        out->append(",\"results\":[");
        for (size_t i = 0; i < batch.count; ++i) {
          if (i != 0) out->push_back(',');
          append_result_text(out, batch.snapshot, key,
                             server.settings.unmarked_tlp, batch.items[i].value,
                             batch.items[i].length, batch.results[i],
                             batch.statuses[i],
                             prevalence != nullptr ? &prevalence[i] : nullptr,
                             prevalence != nullptr ? prevalence_status[i] : 0);
        }
        out->append("]}");
      });
  free(prevalence);
  free(prevalence_status);
  release_batch(&batch);
  return reply;
}
