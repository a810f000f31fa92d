// Request bodies and the values they carry. A batch pins its snapshot
// before the first lookup and keeps it until it is released, so every answer
// of one request, and every text those answers point to, belongs to one
// generation.
#include "http/batch.h"

#include <libfastjson/json.h>
#include <limits.h>
#include <stdlib.h>

#include "common/json_text.h"
#include "http/plain_body.h"

namespace {

// The tokener's nesting limit for a request body; a body nested deeper fails to parse, so
// parse_body gives back nullptr.
constexpr int body_max_depth = 8;

}  // namespace

fjson_object* parse_body(const char* data, size_t length) {
  // An empty body is refused, and so is one longer than the int length the tokener takes.
  if (length == 0 || length > INT_MAX) return nullptr;
  fjson_tokener* tok = fjson_tokener_new_ex(body_max_depth);
  if (tok == nullptr) return nullptr;
  fjson_object* value =
      fjson_tokener_parse_ex(tok, data, static_cast<int>(length));
  // Both checks are needed: a value with no error. A body cut off inside an object leaves the
  // value null.
  bool ok =
      value != nullptr && fjson_tokener_get_error(tok) == fjson_tokener_success;
  if (ok) {
    // char_offset is where parsing stopped. Anything but white space after it refuses the body, so
    // "{}x" fails while "{} \n" passes.
    const size_t end = tok->char_offset < 0 ? 0 : size_t(tok->char_offset);
    ok = json_tail_ok(data, length, end, json_tail::whitespace);
  }
  // A well-formed array or string at the top level is still refused: only an object is a body.
  ok = ok && fjson_object_is_type(value, fjson_type_object);
  fjson_tokener_free(tok);
  if (!ok) {
    // On every failure the parsed value is dropped here, so the caller never owns a partial
    // result.
    fjson_object_put(value);
    return nullptr;
  }
  return value;
}

namespace {

// The value texts of "values" (a string or an array of strings) into a new
// item array. 200, or the status with its message.
unsigned gather_items(fjson_object* values, uint32_t max_batch,
                      havrel_lookup_item** out, size_t* out_count,
                      const char** message) {
  size_t count = 0;
  // A lone string is a batch of one, so both shapes share the loop below.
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
  // Checked before allocating, so an oversized array costs no memory.
  if (count > max_batch) {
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
    // One non-string element frees the whole array. Nothing is handed back, and *out and
    // *out_count stay as they were.
    if (item == nullptr || !fjson_object_is_type(item, fjson_type_string)) {
      free(items);
      *message = "every value must be a string";
      return 400;
    }
    // The texts belong to the JSON object, so the items are only good while the body is held.
    items[i].value = fjson_object_get_string(item);
    items[i].length = size_t(fjson_object_get_string_len(item));
  }
  *out = items;
  *out_count = count;
  return 200;
}

}  // namespace

namespace {

// Looks the batch's items up in one pinned snapshot of the thread's reader.
// 200, or the status with its message.
unsigned look_up_items(server_context& server, value_batch* batch,
                       havrel_reader* reader, const char** message) {
  if (reader == nullptr) {
    *message = "no reader";
    return 503;
  }
  // The reader is recorded before entering, so release_batch leaves the snapshot even when an
  // allocation below fails.
  batch->reader = reader;
  batch->snapshot = havrel_reader_enter(reader);
  const size_t count = batch->count;
  batch->results =
      static_cast<havrel_result*>(calloc(count, sizeof(havrel_result)));
  batch->statuses = static_cast<int*>(calloc(count, sizeof(int)));
  // The snapshot stays entered here. The caller's release_batch leaves it and frees whichever
  // array was made.
  if (batch->results == nullptr || batch->statuses == nullptr) {
    *message = "out of memory";
    return 500;
  }
  const int skip_private = server.settings.skip_private;
  // A single value skips the batch call and stores its status directly.
  if (count == 1) {
    batch->statuses[0] =
        havrel_lookup(batch->snapshot, skip_private, batch->items[0].value,
                      batch->items[0].length, &batch->results[0]);
  } else {
    havrel_lookup_batch(batch->snapshot, skip_private, batch->items, count,
                        batch->results, batch->statuses);
  }
  // Every value is counted by its kind and status, failed lookups included.
  for (size_t i = 0; i < count; ++i)
    count_value(server, batch->results[i].kind, batch->statuses[i]);
  return 200;
}

}  // namespace

unsigned collect_values(server_context& server, value_batch* batch,
                        fjson_object* values, const char** message) {
  havrel_reader* reader = thread_reader(&server);
  // Gathering errors are reported before a missing reader: 503 comes only for a well-formed list.
  unsigned status = gather_items(values, server.settings.max_batch,
                                 &batch->items, &batch->count, message);
  if (status != 200) return status;
  return look_up_items(server, batch, reader, message);
}

plain_outcome collect_plain(server_context& server, value_batch* batch,
                            const char* data, size_t length,
                            std::string_view member, endpoint_reply* refused) {
  const size_t max_batch = server.settings.max_batch;
  // Every value takes at least three bytes (two quotes and a comma, or
  // the bracket after the last), so a third of the body bounds the count.
  const size_t room = length / 3 + 1 < max_batch ? length / 3 + 1 : max_batch;
  auto* items = static_cast<havrel_lookup_item*>(
      malloc(room * sizeof(havrel_lookup_item)));
  // Running out of memory here is not a refusal: the caller falls back to parsing the body.
  if (items == nullptr) return plain_outcome::other;
  const size_t count = scan_plain_body(data, length, member, room, items);
  if (count == 0) {
    free(items);
    return plain_outcome::other;
  }
  // The items point into the request bytes themselves, and batch->body stays null.
  batch->items = items;
  batch->count = count;
  const char* message = nullptr;
  unsigned status =
      look_up_items(server, batch, thread_reader(&server), &message);
  if (status == 200) return plain_outcome::collected;
  // The items array is now the batch's, so release_batch frees it with the rest.
  release_batch(batch);
  *refused = error_reply(status, message, count);
  return plain_outcome::refused;
}

// Ends by zeroing the batch, so releasing it again leaves and frees nothing.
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
  // A member that is JSON null counts as absent.
  if (!fjson_object_object_get_ex(holder, member, &values) ||
      values == nullptr) {
    release_batch(batch);
    *refused = error_reply(400, missing, 0);
    return false;
  }
  const char* message = nullptr;
  unsigned status = collect_values(server, batch, values, &message);
  if (status != 200) {
    // The count is taken first, because release_batch zeroes the batch.
    size_t count = batch->count;
    release_batch(batch);
    *refused = error_reply(status, message, count);
    return false;
  }
  return true;
}
