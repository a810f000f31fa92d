// Both endpoints copy the statistics of one pinned snapshot and unpin at
// once, so the numbers they report belong together even while a reload
// publishes a new snapshot, and a slow client never holds a snapshot back.
#include "http/status.h"

#include <libfastjson/json.h>

#include "daemon/config.h"
#include "http/reply.h"

namespace {

// Fills *stats from the current snapshot; false when the thread has no
// reader (the 503 has then been queued into *result).
bool current_stats(MHD_Connection* connection, havrel_stats* stats,
                   mhd_result* result, unsigned* sent) noexcept {
  havrel_reader* reader = thread_reader();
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

}  // namespace

mhd_result health(MHD_Connection* connection) noexcept {
  havrel_stats stats;
  mhd_result result;
  if (!current_stats(connection, &stats, &result, nullptr)) return result;

  // Without a configured threat file, an overlay or prevalence file alone is
  // a working database; with one configured, it must be the one loaded.
  bool ok = (stats.loaded & HAVREL_FILE_THRT) != 0 ||
            (config.thrt == nullptr && stats.loaded != 0);
  fjson_object* object = fjson_object_new_object();
  if (object != nullptr) {
    fjson_object* status = fjson_object_new_string(ok ? "ok" : "no database");
    if (status == nullptr) {
      fjson_object_put(object);
      object = nullptr;
    } else {
      add_member(object, "status", status);
      add_int(object, "generation", static_cast<int64_t>(stats.generation));
    }
  }
  return send_json(connection, ok ? 200 : 503, object);
}

mhd_result db_status(MHD_Connection* connection, unsigned* sent) noexcept {
  havrel_stats stats;
  mhd_result result;
  if (!current_stats(connection, &stats, &result, sent)) return result;

  fjson_object* object = fjson_object_new_object();
  if (object == nullptr) return send_json(connection, 500, nullptr, sent);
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
  return send_json(connection, 200, object, sent);
}
