// The batch answers exactly as the single lookup: thousands of random values
// (listed and unlisted texts and addresses, overlay keys, values that fail to
// parse) looked up both ways, in batches around the 64-item chunk size,
// through the handle and a pinned snapshot. CMake builds this test twice,
// with and without the batch's prefetch passes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reader/havrel.h"
#include "tests/reader/lookup_files.h"
#include "tests/reader/lookup_fixture.h"

namespace {

using namespace lookup_files;
using namespace lookup_fixture;

// Checks that havrel_lookup_batch gives, item by item, the same status and result as
// havrel_lookup, and the same total of hits. random_values draws a seeded mix of fixture names,
// nearby and random addresses, and long or unparsable inputs. The main test opens the fixture
// files and pins one snapshot through a reader. It runs every batch size once with skip 0 and once
// with skip 1, and expect_same compares every result field. A second test calls the batch with no
// snapshot at all.
void expect_same(const havrel_result& a, const havrel_result& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.record_flags, b.record_flags);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.restricted_confidence, b.restricted_confidence);
  EXPECT_EQ(a.tlp, b.tlp);
  EXPECT_EQ(a.categories, b.categories);
  EXPECT_EQ(a.feeds, b.feeds);
  EXPECT_EQ(a.overlay_flags, b.overlay_flags);
  EXPECT_EQ(a.overlay_confidence, b.overlay_confidence);
  EXPECT_EQ(a.overlay_categories, b.overlay_categories);
  EXPECT_EQ(a.tags, b.tags);
  EXPECT_EQ(a.tags_len, b.tags_len);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.labels_len, b.labels_len);
  EXPECT_EQ(a.overlay_tags, b.overlay_tags);
  EXPECT_EQ(a.overlay_tags_len, b.overlay_tags_len);
}

// Values drawn from everything the fixture holds and around it.
std::vector<std::string> random_values(std::mt19937& rng, size_t n,
                                       const collision& pair) {
  // Fixed inputs include listed and unlisted names, the fixture's colliding pair, addresses in and
  // around private and special ranges, and near-addresses such as a trailing space or a leading
  // zero octet.
  const std::vector<std::string> known = {"evil.example",
                                          "restricted.example",
                                          "tags-only.example",
                                          "nothing.example",
                                          "d41d8cd98f00b204e9800998ecf8427e",
                                          "1.2.3.4 ",
                                          "01.2.3.4",
                                          pair.a,
                                          pair.b,
                                          "unlisted.example",
                                          "new.example",
                                          "notags.example",
                                          "tagged.example",
                                          "dup.example",
                                          "dup2.example",
                                          "198.51.100.7",
                                          "203.0.113.5",
                                          "10.1.2.3",
                                          "192.168.1.1",
                                          "172.16.5.9",
                                          "2001:db8::1",
                                          "::",
                                          "::1",
                                          "fe80::5",
                                          "192.0.2.1",
                                          "::ffff:192.0.2.1",
                                          "0.0.0.0",
                                          "255.255.255.255"};
  std::vector<std::string> out;
  auto pick = [&](uint32_t bound) -> uint32_t {
    return static_cast<uint32_t>(rng() % bound);
  };
  for (size_t i = 0; i < n; ++i) {
    // This is a ten-way draw: cases 0 to 5 each take about a tenth of the values, and the default
    // short text takes the remaining four tenths.
    switch (pick(10)) {
      case 0:
        out.push_back(known[pick(static_cast<uint32_t>(known.size()))]);
        break;
      case 1:
        out.push_back("bulk-" + std::to_string(pick(2400)) + ".example");
        break;
      case 2: {  // IPv4 near the fixture's ranges, or anywhere
        const uint32_t bases[] = {v4("198.51.100.0"), v4("5.5.250.0"),
                                  v4("10.1.0.0"), v4("192.0.2.0"), 0};
        uint32_t a = bases[pick(5)] + pick(0x20000);
        // One time in four the address is instead a full random 32-bit value.
        if (pick(4) == 0) a = static_cast<uint32_t>(rng());
        out.push_back(std::to_string(a >> 24) + "." +
                      std::to_string((a >> 16) & 255) + "." +
                      std::to_string((a >> 8) & 255) + "." +
                      std::to_string(a & 255));
        break;
      }
      case 3: {
        char buf[64];
        // Low parts above ffff print five hex digits, as in 2001:db8:2::1abcd, which is not a
        // well-formed IPv6 group, so this case mixes valid and invalid addresses.
        snprintf(buf, sizeof buf, "2001:db8:%x::%x", pick(3), pick(0x1ffff));
        out.push_back(buf);
        break;
      }
      case 4:  // fails to parse: empty, a 0 byte, too long
        switch (pick(3)) {
          case 0:
            out.push_back("");
            break;
          case 1:
            // The explicit length keeps the embedded 0 byte; built from the literal alone, the
            // string would stop at bad.
            out.push_back(std::string("bad\0value", 9));
            break;
          default:
            // 4097 bytes is the length the second test expects to be refused as too long; case 5
            // sits one byte below it.
            out.push_back(std::string(4097, 'z'));
        }
        break;
      case 5:
        out.push_back(std::string(4096, 'y'));
        break;
      default: {  // random short text
        std::string s;
        size_t len = 1 + pick(20);
        for (size_t j = 0; j < len; ++j) {
          s.push_back(static_cast<char>('a' + pick(26)));
        }
        out.push_back(s);
      }
    }
  }
  return out;
}

TEST(Batch, EqualsSingleLookups) {
  scratch_dir dir;
  files paths = build(dir);
  havrel_options opt{};
  // struct_size tells the library how large the caller's options record is; the other fields stay
  // zeroed by the value initialisation.
  opt.struct_size = sizeof opt;
  opt.thrt_path = paths.thrt.c_str();
  opt.overlay_path = paths.overlay.c_str();
  char msg[512] = "";
  havrel_db* handle = nullptr;
  ASSERT_EQ(havrel_open(&handle, &opt, msg, sizeof msg), HAVREL_OK) << msg;
  havrel_reader* reader = havrel_reader_new(handle);
  ASSERT_NE(reader, nullptr);
  // Every lookup below uses this one pinned snapshot, so batch and single calls see the same data.
  const havrel_snapshot* snap = havrel_reader_enter(reader);
  ASSERT_NE(snap, nullptr);

  // A fixed seed gives the same values on every run, so a failing item can be reproduced.
  std::mt19937 rng(7);
  // Sizes at and around 64 and 128 cross the batch's chunk boundaries; 1000 and 4000 span many
  // chunks.
  const size_t sizes[] = {1, 2, 63, 64, 65, 127, 128, 129, 1000, 4000};
  size_t total_matched = 0;
  // rng is not reseeded, so the skip 1 round gets fresh values rather than repeating the skip 0
  // ones.
  for (int skip = 0; skip <= 1; ++skip) {
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message()
                   << "batch of " << size << " skip " << skip);
      std::vector<std::string> values = random_values(rng, size, paths.pair);
      std::vector<havrel_lookup_item> items;
      for (const std::string& v : values) {
        // An empty value is passed as a null pointer half of the time.
        items.push_back(
            {v.empty() && items.size() % 2 ? nullptr : v.data(), v.size()});
      }
      std::vector<havrel_result> results(size);
      // The sentinel fills make any status or result byte that the batch leaves unwritten differ
      // from what the single lookup produced.
      std::vector<int> statuses(size, 12345);
      memset(results.data(), 0xAB, sizeof(havrel_result) * size);
      uint64_t matched = havrel_lookup_batch(snap, skip, items.data(), size,
                                             results.data(), statuses.data());
      uint64_t want_matched = 0;
      for (size_t i = 0; i < size; ++i) {
        havrel_result single;
        int status =
            havrel_lookup(snap, skip, items[i].value, items[i].length, &single);
        if (status == 1) ++want_matched;
        ASSERT_EQ(statuses[i], status) << "item " << i;
        expect_same(results[i], single);
        // HasFailure stays true for the rest of the test, so the first mismatching item ends it
        // with its index and value instead of flooding the log.
        if (HasFailure()) FAIL() << "item " << i << ": " << values[i];
      }
      EXPECT_EQ(matched, want_matched);
      total_matched += matched;

      // Without a status array the count is the same.
      std::vector<havrel_result> again(size);
      EXPECT_EQ(havrel_lookup_batch(snap, skip, items.data(), size,
                                    again.data(), nullptr),
                matched);
    }
  }
  // This guards against a draw that misses the fixture, which would let the comparisons pass on
  // misses alone.
  EXPECT_GT(total_matched, 500u) << "the values should hit the fixture";

  // Nothing to do: nothing written.
  havrel_result untouched;
  memset(&untouched, 0xAB, sizeof untouched);
  havrel_lookup_item one{"evil.example", 12};
  int status = 777;
  // Null items, null results and a zero count each return 0 and write neither the status nor the
  // result, as the 777 and 0xAB fills show.
  EXPECT_EQ(havrel_lookup_batch(snap, 0, nullptr, 1, &untouched, &status), 0u);
  EXPECT_EQ(havrel_lookup_batch(snap, 0, &one, 1, nullptr, &status), 0u);
  EXPECT_EQ(havrel_lookup_batch(snap, 0, &one, 0, &untouched, &status), 0u);
  EXPECT_EQ(status, 777);
  EXPECT_EQ(untouched.flags, 0xAB);

  havrel_reader_leave(reader);
  havrel_reader_free(reader);
  havrel_close(handle);
}

TEST(Batch, TooLongSecondItemAndNoSnapshot) {
  const std::string too_long(4097, 'x');
  const havrel_lookup_item items[] = {
      {"10.1.2.3", 8}, {too_long.data(), too_long.size()}, {"::1", 3}};
  havrel_result results[3];
  int statuses[3];
  // With no snapshot the batch returns 0 hits yet still parses and fills every item: the too-long
  // second item gets HAVREL_E_TOO_LONG with zeroed kind and flags, and the third is still filled
  // after it.
  EXPECT_EQ(havrel_lookup_batch(nullptr, 0, items, 3, results, statuses), 0u);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(results[0].flags, HAVREL_HIT_PRIVATE);
  EXPECT_EQ(results[0].kind, 1);
  EXPECT_EQ(statuses[1], HAVREL_E_TOO_LONG);
  EXPECT_EQ(results[1].flags, 0);
  EXPECT_EQ(results[1].kind, 0);
  EXPECT_EQ(statuses[2], 0);
  EXPECT_EQ(results[2].kind, 2);
  EXPECT_EQ(results[2].flags, HAVREL_HIT_PRIVATE);
}

}  // namespace
