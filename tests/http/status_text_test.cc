// The status replies are written directly as text; they must be byte for
// byte what libfastjson's plain form makes of the object, for every
// combination of files and for the extreme values of every field.
#include <gtest/gtest.h>
#include <libfastjson/json.h>
#include <stdint.h>

#include <limits>
#include <string>

#include "http/render.h"

namespace {

// The "/v1/db" reply as an object tree: the definition the text is held to.
void add_int(fjson_object* object, const char* name, int64_t value) {
  fjson_object_object_add(object, name, fjson_object_new_int64(value));
}

fjson_object* db_object(const char* version, const havrel_stats& stats) {
  fjson_object* object = fjson_object_new_object();
  fjson_object_object_add(object, "version", fjson_object_new_string(version));
  add_int(object, "generation", static_cast<int64_t>(stats.generation));
  if (stats.loaded & HAVREL_FILE_THRT) {
    fjson_object* thrt = fjson_object_new_object();
    add_int(thrt, "format", stats.thrt_format);
    add_int(thrt, "ipv4_ranges", stats.thrt_ipv4_ranges);
    add_int(thrt, "ipv6_ranges", stats.thrt_ipv6_ranges);
    add_int(thrt, "hash_slots", stats.thrt_hash_slots);
    add_int(thrt, "feeds", stats.thrt_feeds);
    add_int(thrt, "mtime", stats.thrt_mtime);
    fjson_object_object_add(object, "thrt", thrt);
  }
  if (stats.loaded & HAVREL_FILE_OVERLAY) {
    fjson_object* overlay = fjson_object_new_object();
    add_int(overlay, "entries", stats.overlay_entries);
    add_int(overlay, "mtime", stats.overlay_mtime);
    fjson_object_object_add(object, "overlay", overlay);
  }
  if (stats.loaded & HAVREL_FILE_PREV) {
    fjson_object* prev = fjson_object_new_object();
    add_int(prev, "entries", stats.prev_entries);
    add_int(prev, "reporting_edges", stats.prev_reporting_edges);
    add_int(prev, "mtime", stats.prev_mtime);
    fjson_object_object_add(object, "prev", prev);
  }
  return object;
}

std::string printed(fjson_object* object) {
  std::string text = fjson_object_to_json_string_ext(object, 0);
  fjson_object_put(object);
  return text;
}

std::string object_text(const havrel_stats& stats) {
  return printed(db_object(havrel_version(), stats));
}

std::string rendered(const havrel_stats& stats,
                     const char* version = havrel_version()) {
  std::string text;
  append_db_status(&text, version, stats);
  return text;
}

TEST(status_text, matches_libfastjson_for_every_file_set_and_extreme) {
  constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();
  constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();
  constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
  struct values {
    uint32_t count;
    int64_t mtime;
    uint64_t generation;
  };
  const values extremes[] = {
      {0, 0, 0},
      {1, 1700000000, 1},
      {u32_max, i64_max, static_cast<uint64_t>(i64_max)},
      {u32_max, i64_min, std::numeric_limits<uint64_t>::max()},
      {2147483648u, -1, uint64_t{1} << 63},
  };
  for (uint32_t loaded = 0; loaded < 8; ++loaded) {
    for (const values& v : extremes) {
      SCOPED_TRACE(::testing::Message() << loaded << " " << v.count);
      havrel_stats stats{};
      stats.loaded = loaded;
      stats.generation = v.generation;
      if (loaded & HAVREL_FILE_THRT) {
        stats.thrt_format = 5;
        stats.thrt_ipv4_ranges = v.count;
        stats.thrt_ipv6_ranges = v.count / 3;
        stats.thrt_hash_slots = v.count;
        stats.thrt_feeds = 64;
        stats.thrt_mtime = v.mtime;
      }
      if (loaded & HAVREL_FILE_OVERLAY) {
        stats.overlay_entries = v.count;
        stats.overlay_mtime = v.mtime;
      }
      if (loaded & HAVREL_FILE_PREV) {
        stats.prev_entries = v.count;
        stats.prev_reporting_edges = v.count / 7;
        stats.prev_mtime = v.mtime;
      }
      EXPECT_EQ(rendered(stats), object_text(stats));
    }
  }
}

// A version text that needs escaping comes out as the library escapes it.
TEST(status_text, escapes_the_version_text) {
  havrel_stats stats{};
  stats.loaded = HAVREL_FILE_THRT | HAVREL_FILE_PREV;
  for (const char* version :
       {"1.0/beta", "q\"x\\y", "tab\there", "\x01\x7f\xc3\xa9"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(rendered(stats, version), printed(db_object(version, stats)));
  }
}

// Health prints its generation as a signed number, as it always has.
TEST(status_text, health) {
  const std::pair<bool, uint64_t> cases[] = {
      {true, 0}, {false, 7}, {true, std::numeric_limits<uint64_t>::max()}};
  for (auto [ok, generation] : cases) {
    fjson_object* object = fjson_object_new_object();
    fjson_object_object_add(object, "status",
                            fjson_object_new_string(ok ? "ok" : "no database"));
    add_int(object, "generation", static_cast<int64_t>(generation));
    std::string text;
    append_health(&text, ok, generation);
    EXPECT_EQ(text, printed(object));
  }
}

}  // namespace
