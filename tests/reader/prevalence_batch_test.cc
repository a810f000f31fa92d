// The prevalence batch answers exactly as the single lookup: random present,
// absent and refused values, chunk edges, a file that answers no lookups,
// and no snapshot at all.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reader/havrel.h"
#include "tests/support/test_files.h"
#include "writer/prev_writer.h"

namespace {

// Returns how many values were found.
size_t expect_batch_equals_single(const havrel_snapshot* snapshot,
                                  const std::vector<std::string>& values) {
  // The items point into `values`, which must outlive the batch call.
  std::vector<havrel_lookup_item> items;
  for (const std::string& v : values) items.push_back({v.data(), v.size()});
  // A null value of length 3 puts an argument error into every batch.
  items[0] = {nullptr, 3};  // a null value among them
  // Preset to 9s and 7 so any result or status the batch leaves unwritten shows as a mismatch.
  std::vector<havrel_prevalence_result> results(items.size(), {9, 9, 9});
  std::vector<int> statuses(items.size(), 7);
  havrel_prevalence_batch(snapshot, items.data(), items.size(), results.data(),
                          statuses.data());
  size_t found = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    havrel_prevalence_result one;
    int status =
        havrel_prevalence(snapshot, items[i].value, items[i].length, &one);
    EXPECT_EQ(statuses[i], status) << i;
    EXPECT_EQ(results[i].count, one.count) << i;
    EXPECT_EQ(results[i].edges, one.edges) << i;
    EXPECT_EQ(results[i].sources, one.sources) << i;
    if (one.count != 0) ++found;
  }
  return found;
}

// v0..v1499 are stored and each probe is v0..v5999 at random, so about a quarter of 3000, some
// 750, should be found.
TEST(PrevalenceBatch, EqualsTheSingleLookup) {
  std::mt19937_64 rng(99);
  prev_writer w(rng(), rng());
  std::vector<std::string> values;
  for (int i = 0; i < 3000; ++i) {
    std::string v = numbered("v", rng() % 6000);
    if (i < 1500) {
      w.add(numbered("v", i),
            {uint32_t(i + 1), uint16_t(i % 7), uint16_t(i % 5)});
    }
    values.push_back(v);
  }
  // Refused values sit at 5, around the first chunk edge at 64 (4097 bytes refused, 4096
  // accepted), and at 130 in the third chunk.
  values[5] = "";
  values[64] = std::string(4097, 'x');
  values[65] = std::string(4096, 'x');
  values[130] = std::string("a\0b", 3);
  temp_dir dir;
  for (uint32_t enabled : {1u, 0u}) {
    SCOPED_TRACE(enabled);
    // The same values are written once answering lookups, then with the enabled word 0.
    w.set_enabled_word(enabled);
    std::string error;
    ASSERT_TRUE(w.write(dir.file("p.prev"), &error)) << error;
    const std::string path = dir.file("p.prev");
    havrel_options options{};
    options.struct_size = sizeof options;
    options.prev_path = path.c_str();
    havrel_db* db = nullptr;
    ASSERT_EQ(havrel_open(&db, &options, nullptr, 0), HAVREL_OK);
    havrel_reader* reader = havrel_reader_new(db);
    const havrel_snapshot* snapshot = havrel_reader_enter(reader);
    size_t found = expect_batch_equals_single(snapshot, values);
    // Enabled, well over 500 values are found; disabled, none are.
    EXPECT_EQ(found > 500, enabled == 1) << found;
    // Sizes around the chunk of 64, and a batch of none.
    for (size_t n : {1, 63, 64, 65, 129}) {
      expect_batch_equals_single(
          snapshot,
          std::vector<std::string>(values.begin(), values.begin() + n));
    }
    // A batch of none passes null arrays.
    havrel_prevalence_batch(snapshot, nullptr, 0, nullptr, nullptr);
    havrel_reader_leave(reader);
    havrel_reader_free(reader);
    havrel_close(db);
  }
  // With no snapshot the batch must still match the single lookup item by item.
  expect_batch_equals_single(nullptr, values);
}

}  // namespace
