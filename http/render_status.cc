// Error objects and the two status replies. The numbers keep the types the
// replies have always printed them with: the generation and the mtimes as
// signed 64-bit values, the counts as unsigned 32-bit ones.
#include "http/json_append.h"
#include "http/render.h"

namespace {

// Always writes a leading comma, so it may only follow a member already written in the same
// object.
void append_member(std::string* out, const char* name, uint64_t value) {
  out->push_back(',');
  append_cstring(out, name);
  out->push_back(':');
  append_uint(out, value);
}

// Also closes the enclosing object, so it must be the last member written for each file's block.
void append_mtime(std::string* out, int64_t mtime) {
  out->append(",\"mtime\":");
  append_int(out, mtime);
  out->push_back('}');
}

}  // namespace

void append_error(std::string* out, const char* message) {
  out->append("{\"error\":");
  append_cstring(out, message);
  out->push_back('}');
}

void append_health(std::string* out, bool ok, uint64_t generation) {
  // ok picks only the status word. The generation is printed either way.
  out->append(ok ? "{\"status\":\"ok\",\"generation\":"
                 : "{\"status\":\"no database\",\"generation\":");
  append_int(out, static_cast<int64_t>(generation));
  out->push_back('}');
}

void append_db_status(std::string* out, const char* version,
                      const havrel_stats& stats) {
  out->append("{\"version\":");
  append_cstring(out, version);
  out->append(",\"generation\":");
  append_int(out, static_cast<int64_t>(stats.generation));
  // A file's block appears only when its bit is set in stats.loaded. Files that are not loaded
  // leave no member at all.
  if (stats.loaded & HAVREL_FILE_THRT) {
    out->append(",\"thrt\":{\"format\":");
    append_uint(out, stats.thrt_format);
    append_member(out, "ipv4_ranges", stats.thrt_ipv4_ranges);
    append_member(out, "ipv6_ranges", stats.thrt_ipv6_ranges);
    append_member(out, "hash_slots", stats.thrt_hash_slots);
    append_member(out, "feeds", stats.thrt_feeds);
    append_mtime(out, stats.thrt_mtime);
  }
  if (stats.loaded & HAVREL_FILE_OVERLAY) {
    out->append(",\"overlay\":{\"entries\":");
    append_uint(out, stats.overlay_entries);
    append_mtime(out, stats.overlay_mtime);
  }
  if (stats.loaded & HAVREL_FILE_PREV) {
    out->append(",\"prev\":{\"entries\":");
    append_uint(out, stats.prev_entries);
    append_member(out, "reporting_edges", stats.prev_reporting_edges);
    append_mtime(out, stats.prev_mtime);
  }
  // Closes the top-level object opened with the version.
  out->push_back('}');
}
