// Both endpoints copy the statistics of one pinned snapshot and unpin at
// once, so the numbers they report belong together even while a reload
// publishes a new snapshot, and a slow client never holds a snapshot back.
//
// The replies are written straight into a stack buffer, byte for byte what
// libfastjson's plain form makes of the same objects (members in insertion
// order, integers in decimal, no spaces): these are the endpoints monitors
// poll, and building and serialising an object tree per poll costs more
// than the rest of the request. The object path stays for a version text
// that would need escaping, which the literal writer does not do.
#include "http/status.h"

#include <inttypes.h>
#include <libfastjson/json.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "http/reply.h"

namespace {

// Fills *stats from the current snapshot; false when the thread has no
// reader (the 503 has then been queued into *result).
bool current_stats(server_context& server, MHD_Connection* connection,
                   havrel_stats* stats, mhd_result* result,
                   unsigned* sent) noexcept {
  havrel_reader* reader = thread_reader(&server);
  if (reader == nullptr) {
    *result = send_error(connection, 503, "no reader", sent);
    return false;
  }
  havrel_get_stats(havrel_reader_enter(reader), stats);
  havrel_reader_leave(reader);
  return true;
}

// Member names here are string literals, each added once to a fresh object:
// libfastjson may keep the pointer and skip its duplicate search.
constexpr int literal_new_key =
    FJSON_OBJECT_ADD_KEY_IS_NEW | FJSON_OBJECT_KEY_IS_CONSTANT;

// A member that cannot be allocated is left out rather than failing the
// whole reply.
void add_member(fjson_object* object, const char* name,
                fjson_object* value) noexcept {
  if (value != nullptr)
    fjson_object_object_add_ex(object, name, value, literal_new_key);
}

void add_int(fjson_object* object, const char* name, int64_t value) noexcept {
  add_member(object, name, fjson_object_new_int64(value));
}

// Appends formatted text; false when the buffer is too small.
__attribute__((format(printf, 4, 5))) bool append(char* buffer, size_t size,
                                                  size_t* length,
                                                  const char* format,
                                                  ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer + *length, size - *length, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size - *length) return false;
  *length += static_cast<size_t>(n);
  return true;
}

// True when the text needs no JSON escaping (libfastjson escapes '/' too).
bool plain_text(const char* text) noexcept {
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '/')
      return false;
  }
  return true;
}

}  // namespace

fjson_object* db_object(const havrel_stats& stats) noexcept {
  fjson_object* object = fjson_object_new_object();
  if (object == nullptr) return nullptr;
  add_member(object, "version", fjson_object_new_string(havrel_version()));
  add_int(object, "generation", static_cast<int64_t>(stats.generation));
  if (stats.loaded & HAVREL_FILE_THRT) {
    fjson_object* thrt = fjson_object_new_object();
    if (thrt != nullptr) {
      add_int(thrt, "format", stats.thrt_format);
      add_int(thrt, "ipv4_ranges", stats.thrt_ipv4_ranges);
      add_int(thrt, "ipv6_ranges", stats.thrt_ipv6_ranges);
      add_int(thrt, "hash_slots", stats.thrt_hash_slots);
      add_int(thrt, "feeds", stats.thrt_feeds);
      add_int(thrt, "mtime", stats.thrt_mtime);
    }
    add_member(object, "thrt", thrt);
  }
  if (stats.loaded & HAVREL_FILE_OVERLAY) {
    fjson_object* overlay = fjson_object_new_object();
    if (overlay != nullptr) {
      add_int(overlay, "entries", stats.overlay_entries);
      add_int(overlay, "mtime", stats.overlay_mtime);
    }
    add_member(object, "overlay", overlay);
  }
  if (stats.loaded & HAVREL_FILE_PREV) {
    fjson_object* prev = fjson_object_new_object();
    if (prev != nullptr) {
      add_int(prev, "entries", stats.prev_entries);
      add_int(prev, "reporting_edges", stats.prev_reporting_edges);
      add_int(prev, "mtime", stats.prev_mtime);
    }
    add_member(object, "prev", prev);
  }
  return object;
}

bool db_text(const havrel_stats& stats, char* buffer, size_t size,
             size_t* length) noexcept {
  const char* version = havrel_version();
  if (!plain_text(version)) return false;
  *length = 0;
  if (!append(buffer, size, length,
              "{\"version\":\"%s\",\"generation\":%" PRId64, version,
              static_cast<int64_t>(stats.generation)))
    return false;
  if ((stats.loaded & HAVREL_FILE_THRT) &&
      !append(buffer, size, length,
              ",\"thrt\":{\"format\":%" PRIu32 ",\"ipv4_ranges\":%" PRIu32
              ",\"ipv6_ranges\":%" PRIu32 ",\"hash_slots\":%" PRIu32
              ",\"feeds\":%" PRIu32 ",\"mtime\":%" PRId64 "}",
              stats.thrt_format, stats.thrt_ipv4_ranges, stats.thrt_ipv6_ranges,
              stats.thrt_hash_slots, stats.thrt_feeds, stats.thrt_mtime))
    return false;
  if ((stats.loaded & HAVREL_FILE_OVERLAY) &&
      !append(buffer, size, length,
              ",\"overlay\":{\"entries\":%" PRIu32 ",\"mtime\":%" PRId64 "}",
              stats.overlay_entries, stats.overlay_mtime))
    return false;
  if ((stats.loaded & HAVREL_FILE_PREV) &&
      !append(buffer, size, length,
              ",\"prev\":{\"entries\":%" PRIu32 ",\"reporting_edges\":%" PRIu32
              ",\"mtime\":%" PRId64 "}",
              stats.prev_entries, stats.prev_reporting_edges, stats.prev_mtime))
    return false;
  return append(buffer, size, length, "}");
}

mhd_result health(server_context& server, MHD_Connection* connection) noexcept {
  havrel_stats stats;
  mhd_result result;
  if (!current_stats(server, connection, &stats, &result, nullptr))
    return result;

  // Without a configured threat file, an overlay or prevalence file alone is
  // a working database; with one configured, it must be the one loaded.
  bool ok = (stats.loaded & HAVREL_FILE_THRT) != 0 ||
            (!server.settings.thrt_configured && stats.loaded != 0);
  char text[96];
  int n = snprintf(
      text, sizeof text, "{\"status\":\"%s\",\"generation\":%" PRId64 "}",
      ok ? "ok" : "no database", static_cast<int64_t>(stats.generation));
  if (n < 0 || static_cast<size_t>(n) >= sizeof text)
    return send_json(connection, 500, nullptr);
  return send_body(connection, ok ? 200 : 503, text, static_cast<size_t>(n));
}

mhd_result db_status(server_context& server, MHD_Connection* connection,
                     unsigned* sent) noexcept {
  havrel_stats stats;
  mhd_result result;
  if (!current_stats(server, connection, &stats, &result, sent)) return result;

  char text[512];
  size_t length = 0;
  if (db_text(stats, text, sizeof text, &length)) {
    *sent = 200;
    return send_body(connection, 200, text, length);
  }
  // send_json sends the fixed 500 fallback when there is no object.
  return send_json(connection, 200, db_object(stats), sent);
}
