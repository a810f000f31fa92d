// "/v1/db" is written directly as text; it must be byte for byte what
// libfastjson's plain form makes of the object, for every combination of
// files and for the extreme values of every field.
#include <gtest/gtest.h>
#include <libfastjson/json.h>
#include <stdint.h>

#include <limits>
#include <string>

#include "http/status.h"

namespace {

std::string object_text(const havrel_stats& stats) {
  fjson_object* object = db_object(stats);
  EXPECT_NE(object, nullptr);
  if (object == nullptr) return {};
  std::string text = fjson_object_to_json_string_ext(object, 0);
  fjson_object_put(object);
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
      SCOPED_TRACE(std::to_string(loaded) + " " + std::to_string(v.count));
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
      char text[512];
      size_t length = 0;
      ASSERT_TRUE(db_text(stats, text, sizeof text, &length));
      EXPECT_EQ(std::string(text, length), object_text(stats));
    }
  }
}

TEST(status_text, refuses_a_buffer_too_small) {
  havrel_stats stats{};
  stats.loaded = HAVREL_FILE_THRT | HAVREL_FILE_OVERLAY | HAVREL_FILE_PREV;
  char text[512];
  size_t full = 0;
  ASSERT_TRUE(db_text(stats, text, sizeof text, &full));
  size_t length = 0;
  EXPECT_TRUE(db_text(stats, text, full + 1, &length));
  EXPECT_EQ(length, full);
  EXPECT_FALSE(db_text(stats, text, full, &length));
}

}  // namespace
