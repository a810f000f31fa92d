// The threat-file writer: what it writes, lookups find (ranges across /16
// boundaries, IPv6, texts with and without a bloom filter, a full hash
// table), and what it refuses, it refuses with a reason.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reader/internal.h"
#include "tests/support/test_files.h"
#include "writer/thrt_writer.h"

namespace {

// Dotted decimal with the first octet taken from the high byte and no leading zeros, a form the
// parser reads as IPv4.
std::string ipv4_text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// All eight groups in lowercase hex, without leading zeros and without "::" shortening, e.g.
// 2001:db8:1:0:ffff:ffff:ffff:ffff for the last address of range 1 below.
std::string ipv6_text(const ipv6_address& a) {
  char buf[64];
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    snprintf(buf, sizeof buf, "%s%x", i == 0 ? "" : ":",
             (a[i] << 8) | a[i + 1]);
    s += buf;
  }
  return s;
}

// Record i is told apart by its feeds word, i + 1.
thrt_record record_no(uint64_t i) {
  // Only part_flags 1 and the feeds word matter to the lookups; confidence just varies from 0 to
  // 99.
  thrt_record r;
  r.part_flags = 1;
  r.confidence = static_cast<uint8_t>(i % 100);
  r.feeds = i + 1;
  return r;
}

// An opened file with one pinned reader.
class opened {
 public:
  // Writes the writer's bytes to w.thrt in the directory and opens the file with only a threat
  // path given. Failures are reported through EXPECT, so a broken build shows the writer's or the
  // library's message rather than stopping here.
  opened(const temp_dir& dir, const thrt_writer& w) {
    path_ = dir.file("w.thrt");
    std::string error;
    EXPECT_TRUE(w.write(path_, &error)) << error;
    havrel_options o{sizeof o, path_.c_str(), nullptr, nullptr, 0};
    char msg[256] = "";
    EXPECT_EQ(havrel_open(&db_, &o, msg, sizeof msg), HAVREL_OK) << msg;
    reader_ = havrel_reader_new(db_);
    snapshot_ = havrel_reader_enter(reader_);
  }
  // The pinned snapshot is left before the handle is closed.
  ~opened() {
    havrel_reader_leave(reader_);
    havrel_close(db_);
  }
  // The feeds word of the record a value hits, or 0 for a miss.
  uint64_t hit(const std::string& value) const {
    // havrel_lookup returns 1 for a hit, and any other status counts as a miss. record_no never
    // gives a feeds word of 0, so 0 cannot be mistaken for a hit.
    havrel_result r;
    int status = havrel_lookup(snapshot_, 0, value.data(), value.size(), &r);
    return status == 1 ? r.feeds : 0;
  }
  const havrel_snapshot* snapshot() const { return snapshot_; }

 private:
  std::string path_;
  havrel_db* db_ = nullptr;
  havrel_reader* reader_ = nullptr;
  const havrel_snapshot* snapshot_ = nullptr;
};

TEST(ThrtWriter, LookupsFindWhatWasWritten) {
  // A fixed seed keeps the generated ranges the same on every run.
  std::mt19937 rng(7);
  thrt_writer w;
  w.set_feed_mask(~uint64_t{0});

  // IPv4: random non-overlapping ranges, small and large, many crossing
  // /16 boundaries, plus one covering many /16s and one at the very top.
  struct v4 {
    uint32_t first, last;
    uint64_t feeds;
  };
  std::vector<v4> ranges;
  uint32_t next = 0x01000000;
  uint64_t id = 0;
  while (ranges.size() < 3000) {
    // Gaps run from 0 to 69999 addresses. About one range in four is up to 299999 long and so may
    // span several /16 blocks of 65536; the others stay under 256.
    const uint32_t gap = rng() % 70000;
    const uint32_t len = rng() % 4 == 0 ? rng() % 300000 : rng() % 256;
    // Stopping here keeps every generated range far below 0xF1000000: the largest possible last is
    // 0xF0000000 + 69999 + 299999.
    if (next > 0xF0000000u) break;
    const uint32_t first = next + gap;
    ranges.push_back({first, first + len, ++id});
    // The next range starts strictly after this one, so ranges never overlap, but a gap of 0 makes
    // two of them adjacent.
    next = first + len + 1;
  }
  // 1024 whole /16 blocks, then the top 256 addresses, where last + 1 would wrap to 0.
  ranges.push_back({0xF1000000u, 0xF4FFFFFFu, ++id});
  ranges.push_back({0xFFFFFF00u, 0xFFFFFFFFu, ++id});
  // Added in reverse: the writer sorts.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    // record_no(feeds - 1) gives a record whose feeds word equals the range's feeds, which is what
    // hit() returns.
    w.add_ipv4(it->first, it->last, w.add_record(record_no(it->feeds - 1)));
  }

  struct v6 {
    ipv6_address first, last;
    uint64_t feeds;
  };
  std::vector<v6> ranges6;
  // Range i is 2001:db8:i:0::/64: bytes 4 and 5 hold i, and bytes 8 to 15 run from 0x00 to 0xFF.
  for (int i = 0; i < 300; ++i) {
    ipv6_address f{0x20,
                   0x01,
                   0x0d,
                   0xb8,
                   static_cast<uint8_t>(i >> 8),
                   static_cast<uint8_t>(i)};
    ipv6_address l = f;
    for (int k = 8; k < 16; ++k) l[k] = 0xFF;
    ranges6.push_back({f, l, ++id});
    w.add_ipv6(f, l, w.add_record(record_no(id - 1)));
  }

  std::vector<std::pair<std::string, uint64_t>> texts;
  for (int i = 0; i < 5000; ++i) {
    texts.push_back({"host" + std::to_string(i) + ".example", ++id});
    w.add_text(texts.back().first, w.add_record(record_no(id - 1)));
  }
  // A text at the 4096-byte value limit.
  texts.push_back({std::string(4096, 'q'), ++id});
  w.add_text(texts.back().first, w.add_record(record_no(id - 1)));

  for (bool bloom : {true, false}) {
    SCOPED_TRACE(bloom ? "bloom" : "no bloom");
    // Each pass writes a copy; setting 0 bloom bits writes the file without a filter, so misses
    // must then be settled by the hash table alone.
    thrt_writer v = w;
    if (!bloom) v.set_bloom_bits(0);
    temp_dir dir;
    opened f(dir, v);
    havrel_stats st;
    havrel_get_stats(f.snapshot(), &st);
    // Adjacent generated ranges carry different records, so none may be joined, and the counts
    // match the inputs one for one.
    EXPECT_EQ(st.thrt_ipv4_ranges, ranges.size());
    EXPECT_EQ(st.thrt_ipv6_ranges, ranges6.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      const v4& r = ranges[i];
      ASSERT_EQ(f.hit(ipv4_text(r.first)), r.feeds) << ipv4_text(r.first);
      ASSERT_EQ(f.hit(ipv4_text(r.last)), r.feeds) << ipv4_text(r.last);
      // first + (last - first) / 2 avoids the overflow that first + last would hit near
      // 0xFFFFFFFF.
      ASSERT_EQ(f.hit(ipv4_text(r.first + (r.last - r.first) / 2)), r.feeds);
      // Every /16 boundary inside the range.
      for (uint64_t b = (uint64_t{r.first} | 0xFFFF) + 1; b <= r.last;
           b += 0x10000) {
        ASSERT_EQ(f.hit(ipv4_text(static_cast<uint32_t>(b))), r.feeds);
        ASSERT_EQ(f.hit(ipv4_text(static_cast<uint32_t>(b - 1))), r.feeds);
      }
      // The address below a range is checked as a miss only when it is not the end of the previous
      // range, which a gap of 0 would make it.
      if (r.first > 0 && (i == 0 || ranges[i - 1].last != r.first - 1)) {
        ASSERT_EQ(f.hit(ipv4_text(r.first - 1)), 0u) << ipv4_text(r.first - 1);
      }
    }
    for (const v6& r : ranges6) {
      ASSERT_EQ(f.hit(ipv6_text(r.first)), r.feeds);
      ASSERT_EQ(f.hit(ipv6_text(r.last)), r.feeds);
    }
    // Only i up to 299 was written, so 2001:db8:ffff:: has no range.
    EXPECT_EQ(f.hit("2001:db8:ffff::1"), 0u);
    for (const auto& t : texts) ASSERT_EQ(f.hit(t.first), t.second) << t.first;
    for (int i = 0; i < 2000; ++i) {
      // Absent texts must miss both when the bloom filter answers and when only the table does.
      EXPECT_EQ(f.hit("absent" + std::to_string(i) + ".example"), 0u);
    }
    // Lookups compare exact bytes: a trailing blank or a change of case misses.
    EXPECT_EQ(f.hit("host1.example "), 0u);
    EXPECT_EQ(f.hit("HOST1.example"), 0u);
  }
}

TEST(ThrtWriter, FullTableAndForcedSlots) {
  // 128 texts in 128 slots: every slot is taken, every text still lies
  // within reach of its home slot, and a miss ends after 128 probes.
  thrt_writer w;
  w.set_feed_mask(~uint64_t{0});
  w.set_hash_slots(128);
  // No bloom filter, so every miss below must walk the hash table.
  w.set_bloom_bits(0);
  for (int i = 0; i < 128; ++i) {
    w.add_text(numbered("t", i), record_no(i));
  }
  {
    temp_dir dir;
    opened f(dir, w);
    for (int i = 0; i < 128; ++i) {
      // Text i was given record_no(i), whose feeds word is i + 1.
      ASSERT_EQ(f.hit(numbered("t", i)), uint64_t(i) + 1);
    }
    EXPECT_EQ(f.hit("t128"), 0u);
  }
  // One more cannot be placed: the writer says so instead of writing a text
  // that no lookup would find.
  w.add_text("t128", record_no(128));
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(w.bytes(&out, &error));
  EXPECT_EQ(error,
            "hash slot count 128 leaves a text 128 or more slots from its home "
            "slot");
  // The automatic choice grows the table instead.
  w.set_hash_slots(0);
  ASSERT_TRUE(w.bytes(&out, &error)) << error;
  // get_u32 reads the slot count straight from the image's header field, which must now exceed
  // 128.
  EXPECT_GT(get_u32(out, thrt_layout::off_hash_slot_count), 128u);
  temp_dir dir;
  opened f(dir, w);
  // Up to and including 128: t128 is now found as well.
  for (int i = 0; i <= 128; ++i) {
    ASSERT_EQ(f.hit(numbered("t", i)), uint64_t(i) + 1);
  }
}

TEST(ThrtWriter, RecordsFeedsAndMask) {
  thrt_writer w;
  // Feed numbers are bit positions in the feeds word, given out from 0 in the order of addition.
  EXPECT_EQ(w.add_feed("one"), 0u);
  EXPECT_EQ(w.add_feed("two"), 1u);
  thrt_record r = record_no(0);
  r.feeds = 0xFF;  // bits beyond the feeds written
  r.tags = "[\"t\"]";
  EXPECT_EQ(w.add_record(r), 0u);
  EXPECT_EQ(w.add_record(r), 0u);  // identical: stored once
  thrt_record other = r;
  other.labels = "[\"l\"]";
  // A difference in labels alone is enough to make a new record.
  EXPECT_EQ(w.add_record(other), 1u);
  w.add_text("a.example", 0);
  w.add_text("b.example", 1);
  temp_dir dir;
  {
    // The handle lives only in this block, so it is closed before w.thrt is written again in the
    // same directory.
    opened f(dir, w);
    EXPECT_EQ(f.hit("a.example"), 0x3u);  // default mask: the two feeds
    EXPECT_STREQ(havrel_feed_name(f.snapshot(), 1), "two");
    havrel_result res;
    ASSERT_EQ(havrel_lookup(f.snapshot(), 0, "b.example", 9, &res), 1);
    EXPECT_EQ(std::string(res.labels, res.labels_len), "[\"l\"]");
    EXPECT_EQ(std::string(res.tags, res.tags_len), "[\"t\"]");
  }
  // An explicit mask keeps only feed 1 of the record's bits: 0xFF & 0x2 = 0x2.
  w.set_feed_mask(0x2);
  opened f(dir, w);
  EXPECT_EQ(f.hit("a.example"), 0x2u);
}

// Each case builds a fresh writer; bytes() must return false, give exactly the expected reason and
// leave out empty.
TEST(ThrtWriter, Refusals) {
  struct refusal {
    const char* name;
    std::function<void(thrt_writer*)> build;
    std::string error;
  };
  // six_a is 2001:: with all other bytes zero, and six_b differs only in its last byte, so the
  // range six_b - six_b lies inside six_a - six_b.
  const ipv6_address six_a{0x20, 0x01};
  ipv6_address six_b = six_a;
  six_b[15] = 9;
  const std::vector<refusal> cases = {
      {"overlapping IPv4",
       [](thrt_writer* w) {
         w->add_ipv4(0x01020300, 0x010203FF, record_no(0));
         w->add_ipv4(0x010203FF, 0x01020400, record_no(1));
       },
       "IPv4 ranges 1.2.3.0 - 1.2.3.255 and 1.2.3.255 - 1.2.4.0 overlap"},
      {"IPv4 first above last",
       [](thrt_writer* w) { w->add_ipv4(2, 1, record_no(0)); },
       "IPv4 range 0.0.0.2 - 0.0.0.1: first above last"},
      {"overlapping IPv6",
       [&](thrt_writer* w) {
         w->add_ipv6(six_a, six_b, w->add_record(record_no(0)));
         w->add_ipv6(six_b, six_b, w->add_record(record_no(0)));
       },
       "IPv6 ranges 2001:0:0:0:0:0:0:0 and 2001:0:0:0:0:0:0:9 overlap"},
      {"IPv4 text",
       [](thrt_writer* w) { w->add_text("1.2.3.4", record_no(0)); },
       "text value \"1.2.3.4\" is an address; add it as a range"},
      {"IPv6 text", [](thrt_writer* w) { w->add_text("::1", record_no(0)); },
       "text value \"::1\" is an address; add it as a range"},
      {"empty text", [](thrt_writer* w) { w->add_text("", record_no(0)); },
       "text value \"\": invalid argument"},
      {"same text twice",
       [](thrt_writer* w) {
         w->add_text("x.example", record_no(0));
         w->add_text("x.example", record_no(1));
       },
       "text value \"x.example\" added twice"},
      {"unknown record", [](thrt_writer* w) { w->add_ipv4(1, 2, 5); },
       "IPv4 range 0.0.0.1: no record 5"},
      {"65 feeds",
       [](thrt_writer* w) {
         for (int i = 0; i < 65; ++i) w->add_feed(numbered("f", i));
       },
       "more than 64 feeds"},
      {"feed name of 64 bytes",
       [](thrt_writer* w) { w->add_feed(std::string(64, 'f')); },
       "feed name \"" + std::string(64, 'f') +
           "\": longer than 63 bytes or holds a 0 byte"},
      {"bloom of 32 bits", [](thrt_writer* w) { w->set_bloom_bits(32); },
       "bloom filter of 32 bits, not a power of two of at least 64"},
      {"slot count 3", [](thrt_writer* w) { w->set_hash_slots(3); },
       "hash slot count 3 is not a power of two up to 2^30"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    thrt_writer w;
    c.build(&w);
    // out starts with one byte, so the check below shows that a refusal clears it.
    std::vector<uint8_t> out{1};
    std::string error;
    EXPECT_FALSE(w.bytes(&out, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(out.empty());
  }
}

// A writer with nothing added still writes a file, so each failure here comes from the file system
// steps alone.
TEST(ThrtWriter, AtomicWriteLeavesNothingBehindOnFailure) {
  temp_dir dir;
  thrt_writer w;
  std::string error;
  // The error names the temporary file, whose name starts with the target path followed by
  // ".tmp.", and which cannot be created in a missing directory.
  EXPECT_FALSE(w.write(dir.file("no/such/dir/x.thrt"), &error));
  EXPECT_NE(error.find("no/such/dir/x.thrt.tmp."), std::string::npos) << error;
  // The rename fails (the target is a non-empty directory): the temporary
  // file written next to it must be gone again.
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
  write_file(dir.file("taken/keep"), {1});
  // Renaming a file over a non-empty directory fails, so this error begins with the target path.
  EXPECT_FALSE(w.write(dir.file("taken"), &error));
  EXPECT_EQ(error.rfind(dir.file("taken") + ": ", 0), 0u) << error;
  ASSERT_EQ(unlink(dir.file("taken/keep").c_str()), 0);
  ASSERT_EQ(rmdir(dir.file("taken").c_str()), 0);
  ASSERT_TRUE(w.write(dir.file("x.thrt"), &error)) << error;
  const std::vector<uint8_t> bytes = read_file(dir.file("x.thrt"));
  EXPECT_EQ(bytes.size(), 524457u);
  // Only the target is in the directory: the temporary file was renamed.
  std::set<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "x.thrt"}));
}

}  // namespace
