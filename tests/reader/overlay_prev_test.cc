// Loading overlay and prevalence files: the smallest valid files laid out by
// hand, one broken thing at a time with its status and message, the overlay
// count limit and slot table, and the prevalence lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "format/siphash.h"
#include "reader/internal.h"
#include "tests/reader/load_ways.h"
#include "tests/reader/lookup_files.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"

namespace {

using namespace lookup_files;

// Result of one load or validation: the status it returned and, only when that status is not
// HAVREL_OK, the message it wrote, so cases compare a single string.
struct load_outcome {
  int status;
  std::string msg;
};

// Loads a file as a private copy unless told otherwise; `keep` receives the
// object (else it is destroyed).
load_outcome load_overlay(const std::string& path, overlay_file** keep,
                          file_memory memory = file_memory::copy) {
  char msg[512] = "untouched";
  // A non-null dummy pointer, so the failure check below proves the loader itself stores nullptr
  // rather than leaving the out-pointer alone.
  overlay_file* f = reinterpret_cast<overlay_file*>(1);
  int status = overlay_load(path.c_str(), memory, msg, sizeof msg, &f);
  if (status != HAVREL_OK) {
    EXPECT_EQ(f, nullptr);
  } else {
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      // A freshly loaded object is expected to hold no references yet.
      EXPECT_EQ(f->refs.load(), 0);
    }
  }
  // Preset so that a failing loader which writes no message is caught by the message comparison as
  // "untouched" instead of passing as empty text.
  if (keep != nullptr) {
    *keep = f;
  } else if (status == HAVREL_OK) {
    overlay_destroy(f);
  }
  return {status, status == HAVREL_OK ? std::string() : std::string(msg)};
}

// Same contract as load_overlay for prevalence files, though a successful load is not checked here
// for a non-null pointer or a reference count.
load_outcome load_prev(const std::string& path, prev_file** keep,
                       file_memory memory = file_memory::copy) {
  char msg[512] = "untouched";
  prev_file* f = reinterpret_cast<prev_file*>(1);
  int status = prev_load(path.c_str(), memory, msg, sizeof msg, &f);
  if (status != HAVREL_OK) {
    EXPECT_EQ(f, nullptr);
  }
  if (keep != nullptr) {
    *keep = f;
  } else if (status == HAVREL_OK) {
    prev_destroy(f);
  }
  return {status, status == HAVREL_OK ? std::string() : std::string(msg)};
}

// Validates `b` the given way, through a file written at `path` unless the
// way is an image.
load_outcome check_overlay(load_way way, const std::string& path,
                           const bytes& b) {
  // Every way except image goes through the real loader on the file at `path`; image validates the
  // bytes in memory and never opens the file.
  if (way != load_way::image) {
    return load_overlay(path, nullptr, memory_of(way));
  }
  char msg[512] = "untouched";
  overlay_index ix;
  // The path is passed only to prefix the message, so an image failure reads "path: ..." just like
  // a file load and one expected text serves every way.
  const int status = overlay_validate(b, path.c_str(), msg, sizeof msg, &ix);
  return {status, status == HAVREL_OK ? std::string() : std::string(msg)};
}

// Prevalence counterpart of check_overlay; the image way fills a prev_tables instead of an
// overlay_index.
load_outcome check_prev(load_way way, const std::string& path, const bytes& b) {
  if (way != load_way::image) {
    return load_prev(path, nullptr, memory_of(way));
  }
  char msg[512] = "untouched";
  prev_tables tables;
  const int status = prev_validate(b, path.c_str(), msg, sizeof msg, &tables);
  return {status, status == HAVREL_OK ? std::string() : std::string(msg)};
}

// Each fixture runs once per load_way; the instantiations at the end of the file choose which ways
// each one gets.
class Overlay : public testing::TestWithParam<load_way> {};
class OverlayPath : public testing::TestWithParam<load_way> {};
class Prev : public testing::TestWithParam<load_way> {};
class PrevPath : public testing::TestWithParam<load_way> {};

// ---------------------------------------------------------------- overlay

TEST(OverlayFile, SmallestFileLaidOutByHandLoadsAndMatchesTheWriter) {
  // 37 bytes: a 32-byte header, a pool holding only its leading 0 byte, and a 4-byte CRC32C
  // trailer.
  bytes b(37, 0);
  put_u32(b, 0, 0x4F564C59);  // bytes 59 4C 56 4F
  // The word at 4 is the format version, 2; the word at 8 is the entry count, 0 here.
  put_u32(b, 4, 2);
  put_u32(b, 8, 0);
  // 32: the pool's single 0 byte; 33..36: CRC32C of bytes 0..32.
  put_u32(b, 33, crc32c(b.data(), 33));
  ASSERT_EQ(b[0], 0x59);
  ASSERT_EQ(b[3], 0x4F);

  // An empty writer must produce exactly these hand-laid bytes.
  overlay_writer w;
  bytes written;
  ASSERT_TRUE(w.bytes(&written, nullptr));
  EXPECT_EQ(written, b);

  scratch_dir dir;
  overlay_file* f = nullptr;
  ASSERT_EQ(load_overlay(dir.put("min.ovl", b), &f).status, HAVREL_OK);
  // Even with no entries the slot table has 4 slots, each holding 0xFFFFFFFF, the empty-slot
  // marker.
  EXPECT_EQ(f->slot_count, 4u);
  EXPECT_EQ(f->pool_size, 1u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(f->slots[i], 0xFFFFFFFFu);
  struct stat st;
  ASSERT_EQ(stat(dir.file("min.ovl").c_str(), &st), 0);
  // The stamp records the loaded file's inode and size as reported by stat.
  EXPECT_EQ(f->stamp.ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(f->stamp.size, 37u);
  overlay_destroy(f);
}

// Two entries: a list entry and a tag entry with tags. Layout: header 0..31,
// entry 0 at 32, entry 1 at 72, pool at 112: 0, "evil.example" 0 (pool 1),
// "tagged.example" 0 (pool 14), "[\"a\"]" 0 (pool 29), then the trailer.
bytes two_entry_overlay() {
  // Entries at 32 and 72 give 40 bytes per entry; the pool is 1 + 13 + 15 + 6 = 35 bytes, so the
  // file is 112 + 35 + 4 = 151 bytes.
  overlay_writer w;
  w.list("evil.example", 80, 1, 3);
  w.tag("tagged.example", 2, "[\"a\"]");
  bytes b;
  EXPECT_TRUE(w.bytes(&b, nullptr));
  return b;
}

TEST(OverlayFile, WriterLayoutIsTheDocumentedOne) {
  bytes b = two_entry_overlay();
  ASSERT_EQ(b.size(), 112u + 35u + 4u);
  EXPECT_EQ(get_u32(b, 8), 2u);
  // The low half of key_hash is the CRC32C of the key bytes alone, without the terminating 0.
  EXPECT_EQ(get_u32(b, 32), crc32c("evil.example", 12));
  EXPECT_EQ(get_u32(b, 36), 0u);  // high half of key_hash
  // key_offset is 1 because pool byte 0 is the leading 0; key_len 12 excludes the terminator.
  EXPECT_EQ(get_u32(b, 40), 1u);  // key_offset
  EXPECT_EQ(get_u32(b, 44), 12u);
  // Entry byte 16 is the op, '+' for a list entry and 'T' for a tag entry; bytes 50..52 carry the
  // list call's 80, 1 and 3.
  EXPECT_EQ(b[48], '+');
  EXPECT_EQ(b[50], 80);
  EXPECT_EQ(b[51], 1);
  EXPECT_EQ(b[52], 3);
  EXPECT_EQ(b[72 + 16], 'T');
  // tags_offset 29 and tags_len 5 point at the JSON text in the pool.
  EXPECT_EQ(get_u32(b, 72 + 24), 29u);
  EXPECT_EQ(get_u32(b, 72 + 28), 5u);
  EXPECT_EQ(b[112], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[112 + 29]), 5),
            "[\"a\"]");
}

TEST_P(Overlay, EachBrokenRuleGivesItsStatusAndMessage) {
  using namespace overlay_layout;
  // Every layout fault shares this one message; only the version and checksum faults have their
  // own.
  const std::string layout = "overlay: file layout invalid";
  struct mutation_case {
    const char* name;
    std::function<void(bytes&)> mutate;
    // When set, the trailer is recomputed after the mutation so only the intended rule is broken;
    // cases without it show which checks run before the checksum.
    bool fix_crc;
    int status;
    std::string msg;
  };
  // With the 32-byte header and 40-byte entries these are 32, 72 and 112, the offsets in
  // two_entry_overlay's layout comment.
  const size_t e0 = header_size, e1 = e0 + entry::size, pool = e1 + entry::size;
  // Order shown by the cases: size, then version and the count limit, all ahead of the checksum;
  // the checksum comes before any entry or pool check, so a bad op with a stale trailer reports
  // the checksum.
  const mutation_case cases[] = {
      {"36 bytes", [](bytes& b) { b.resize(36); }, false, HAVREL_E_LAYOUT,
       layout},
      {"magic", [](bytes& b) { b[0] ^= 1; }, true, HAVREL_E_LAYOUT, layout},
      {"version 3 beats a bad checksum",
       [](bytes& b) { put_u32(b, off_version, 3); }, false, HAVREL_E_VERSION,
       "overlay: unsupported format version"},
      {"count 16777217, small file",
       [](bytes& b) { put_u32(b, off_count, 16777217); }, true, HAVREL_E_LAYOUT,
       layout},
      {"count 16777217 beats a bad checksum",
       [](bytes& b) { put_u32(b, off_count, 16777217); }, false,
       HAVREL_E_LAYOUT, layout},
      {"no room for the pool", [](bytes& b) { put_u32(b, off_count, 4); }, true,
       HAVREL_E_LAYOUT, layout},
      {"trailer", [](bytes& b) { b[b.size() - 1] ^= 0x80; }, false,
       HAVREL_E_CHECKSUM, "overlay: checksum mismatch"},
      {"a pool byte changed", [=](bytes& b) { b[pool + 30] = 'x'; }, false,
       HAVREL_E_CHECKSUM, "overlay: checksum mismatch"},
      {"bad entry and bad checksum", [=](bytes& b) { b[e0 + entry::op] = 'x'; },
       false, HAVREL_E_CHECKSUM, "overlay: checksum mismatch"},
      {"pool first byte", [=](bytes& b) { b[pool] = 1; }, true, HAVREL_E_LAYOUT,
       layout},
      {"op", [=](bytes& b) { b[e1 + entry::op] = 'x'; }, true, HAVREL_E_LAYOUT,
       layout},
      {"key_len 0", [=](bytes& b) { put_u32(b, e0 + entry::key_len, 0); }, true,
       HAVREL_E_LAYOUT, layout},
      {"key_offset at pool end",
       [=](bytes& b) { put_u32(b, e0 + entry::key_offset, 35); }, true,
       HAVREL_E_LAYOUT, layout},
      {"key runs to the pool end, no terminator",
       [=](bytes& b) { put_u32(b, e1 + entry::tags_len, 6); }, true,
       HAVREL_E_LAYOUT, layout},
      {"key_offset + key_len wraps",
       [=](bytes& b) {
         // 2 + 0xFFFFFFFF is 4294967297, which wraps to 1 in 32 bits, inside the 35-byte pool, yet
         // the case expects a layout error.
         put_u32(b, e0 + entry::key_offset, 2);
         put_u32(b, e0 + entry::key_len, 0xFFFFFFFF);
       },
       true, HAVREL_E_LAYOUT, layout},
      {"key not followed by 0", [=](bytes& b) { b[pool + 13] = 'x'; }, true,
       HAVREL_E_LAYOUT, layout},
      {"key holds a 0 byte",
       [=](bytes& b) {
         // "evil.example\0tagged.example": ends on a 0, hash fixed up, so
         // only the no-0-byte rule is broken.
         put_u32(b, e0 + entry::key_len, 27);
         // The 27 bytes from pool offset 1 are "evil.example", its 0 and "tagged.example", and
         // pool byte 28 is that second key's own 0; put_u64 also clears the high half of key_hash.
         put_u64(b, e0, crc32c(&b[pool + 1], 27));
       },
       true, HAVREL_E_LAYOUT, layout},
      {"key_hash high half", [=](bytes& b) { b[e0 + entry::key_hash + 4] = 1; },
       true, HAVREL_E_LAYOUT, layout},
      {"key_hash wrong", [=](bytes& b) { b[e1] ^= 1; }, true, HAVREL_E_LAYOUT,
       layout},
      {"tags past the pool",
       [=](bytes& b) { put_u32(b, e1 + entry::tags_offset, 1000); }, true,
       HAVREL_E_LAYOUT, layout},
      {"tags not followed by 0",
       [=](bytes& b) { put_u32(b, e1 + entry::tags_len, 4); }, true,
       HAVREL_E_LAYOUT, layout},
      {"tags hold a 0 byte", [=](bytes& b) { b[pool + 31] = 0; }, true,
       HAVREL_E_LAYOUT, layout},
      {"tags ignored when tags_len is 0",
       [=](bytes& b) {
         // An out-of-range tags_offset is accepted because an empty tag string is never read.
         put_u32(b, e0 + entry::tags_offset, 0xFFFFFFF0);
         put_u32(b, e0 + entry::tags_len, 0);
       },
       true, HAVREL_OK, ""},
      {"ignored header and entry bytes",
       [=](bytes& b) {
         // Header words 12, 16 and 24 and entry bytes 22 and 32 mean
         // nothing.
         put_u32(b, 12, 7);
         // All-ones values would trip any check against these bytes, yet the load still succeeds;
         // entry 1's bytes 32..39 are the last 8 of its 40.
         put_u64(b, 16, ~0ull);
         put_u64(b, 24, ~0ull);
         put_u16(b, e0 + 22, 0xFFFF);
         put_u64(b, e1 + 32, ~0ull);
       },
       true, HAVREL_OK, ""},
  };
  scratch_dir dir;
  for (const mutation_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh two-entry file so mutations never accumulate.
    bytes b = two_entry_overlay();
    c.mutate(b);
    if (c.fix_crc) fix_overlay_crc(b);
    // The file is written even for the image way, where only its path reaches the message.
    std::string path = dir.put("m.ovl", b);
    load_outcome got = check_overlay(GetParam(), path, b);
    EXPECT_EQ(got.status, c.status);
    // Every failure message is the path, ": ", then the fixed text.
    EXPECT_EQ(got.msg, c.status == HAVREL_OK ? "" : path + ": " + c.msg);
  }
}

// Only a real path can be missing, a directory or unreadable, so this fixture runs over the ways
// that load from a file.
TEST_P(OverlayPath, Problems) {
  const file_memory memory = memory_of(GetParam());
  scratch_dir dir;
  std::string missing = dir.file("absent.ovl");
  load_outcome got = load_overlay(missing, nullptr, memory);
  EXPECT_EQ(got.status, HAVREL_E_MISSING);
  // A missing file has its own status and reports the system's ENOENT text instead of an overlay
  // message.
  EXPECT_EQ(got.msg, missing + ": " + strerror(ENOENT));

  std::string sub = dir.file("sub");
  // Opening a directory fails as an open error, not as missing.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  got = load_overlay(sub, nullptr, memory);
  EXPECT_EQ(got.status, HAVREL_E_OPEN);
  EXPECT_EQ(got.msg, sub + ": overlay: cannot open or map file");

  // A file below 37 bytes fails on its size, even when empty.
  got = load_overlay(dir.put("empty.ovl", {}), nullptr, memory);
  EXPECT_EQ(got.status, HAVREL_E_LAYOUT);
  EXPECT_EQ(got.msg, dir.file("empty.ovl") + ": overlay: file layout invalid");

  // Root reads files regardless of mode bits, so the unreadable-file case runs only for other
  // users.
  if (geteuid() != 0) {
    std::string locked = dir.put("locked.ovl", two_entry_overlay());
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    got = load_overlay(locked, nullptr, memory);
    EXPECT_EQ(got.status, HAVREL_E_OPEN);
    EXPECT_EQ(got.msg, locked + ": overlay: cannot open or map file");
  }
}

// A sparse file of the exact size for `count` entries and a one-byte pool:
// all zero, so its trailer is wrong. The count check comes before the
// checksum, so a count inside the limit reports the checksum and one above
// reports the layout; this pins the limit without writing 640 MB.
TEST_P(OverlayPath, CountLimitIsSixteenMebiEntries) {
  scratch_dir dir;
  struct limit_case {
    uint32_t count;
    int status;
  };
  for (const limit_case& c : {limit_case{16777216, HAVREL_E_CHECKSUM},
                              limit_case{16777217, HAVREL_E_LAYOUT}}) {
    SCOPED_TRACE(c.count);
    std::string path = dir.file("big.ovl");
    // Removes the previous round's file so the new header and truncate start from scratch.
    unlink(path.c_str());
    using namespace overlay_layout;
    bytes header(header_size, 0);
    put_u32(header, off_magic, magic);
    put_u32(header, off_version, version);
    put_u32(header, off_count, c.count);
    dir.put("big.ovl", header);
    // truncate extends the file with zeros without writing them: min_size plus entry::size per
    // entry, 671088640 entry bytes for 16777216 entries, so the size check passes and the count
    // check decides.
    ASSERT_EQ(truncate(path.c_str(),
                       static_cast<off_t>(min_size + entry::size * c.count)),
              0);
    EXPECT_EQ(load_overlay(path, nullptr, memory_of(GetParam())).status,
              c.status);
  }
}

TEST(OverlayFile, SlotTableSizeAndFileOrder) {
  struct size_case {
    size_t count;
    uint32_t slots;
  };
  // Slot count is the smallest power of two at least twice the entry count, never below 4: 3
  // entries need 6, giving 8; 5 need 10, giving 16; 300 need 600, giving 1024.
  const size_case cases[] = {{0, 4}, {1, 4},  {2, 4},  {3, 8},
                             {4, 8}, {5, 16}, {9, 32}, {300, 1024}};
  scratch_dir dir;
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.count);
    overlay_writer w;
    for (size_t i = 0; i < c.count; ++i) {
      std::string key = "v";
      key += std::to_string(i);  // appended: see numbered() in test_files.h
      w.list(key, 1, 1, 0);
    }
    ASSERT_TRUE(w.write(dir.file("s.ovl"), nullptr));
    overlay_file* f = nullptr;
    ASSERT_EQ(load_overlay(dir.file("s.ovl"), &f).status, HAVREL_OK);
    // The pointer converts implicitly, so overlay_file derives from overlay_index and the slot
    // table is read through that base.
    const overlay_index* ix = f;
    EXPECT_EQ(ix->slot_count, c.slots);
    // Every entry sits on its own probe path, and at least half the slots
    // stay empty.
    size_t used = 0;
    for (uint32_t s = 0; s < ix->slot_count; ++s) {
      // Non-empty slots hold entry indices; 0xFFFFFFFF marks an empty slot.
      if (ix->slots[s] != 0xFFFFFFFFu) ++used;
    }
    EXPECT_EQ(used, c.count);
    EXPECT_LE(2 * used, ix->slot_count);
    overlay_destroy(f);
  }

  // Same key twice: the earlier entry comes first on the probe path.
  overlay_writer w;
  // allow and remove each add one entry with key "dup", indices 0 and 1 in call order.
  w.allow("dup");
  w.remove("dup");
  ASSERT_TRUE(w.write(dir.file("dup.ovl"), nullptr));
  overlay_file* f = nullptr;
  ASSERT_EQ(load_overlay(dir.file("dup.ovl"), &f).status, HAVREL_OK);
  // Two entries give a 4-slot table, so the home slot is the key's CRC32C masked to its low two
  // bits; probing moves to the next slot, wrapping at 4.
  uint32_t home = crc32c("dup", 3) & 3;
  EXPECT_EQ(f->slots[home], 0u);
  EXPECT_EQ(f->slots[(home + 1) & 3], 1u);
  overlay_destroy(f);
}

TEST(OverlayFile, WriterRefusesWhatNoReaderAccepts) {
  overlay_writer w;
  // A key with an embedded 0 byte breaks the reader's "key holds a 0 byte" rule, so the writer
  // refuses it and reports why.
  w.list(std::string_view("a\0b", 3), 1, 1, 0);
  bytes b;
  std::string error;
  EXPECT_FALSE(w.bytes(&b, &error));
  EXPECT_FALSE(error.empty());
  overlay_writer empty_key;
  // An empty key would break the key_len 0 rule; with a null error pointer the writer still just
  // returns false.
  empty_key.remove("");
  EXPECT_FALSE(empty_key.bytes(&b, nullptr));
}

// ------------------------------------------------------------- prevalence

TEST(PrevFile, SmallestFileLaidOutByHandLoads) {
  // 96 bytes: an 80-byte header and one 16-byte slot with its hash at 80, count at 88, edges at 92
  // and sources at 94.
  bytes b(96, 0);
  put_u32(b, 0, 0x50524556);  // bytes 56 45 52 50
  // Prevalence files are version 3, unlike overlay files at version 2.
  put_u32(b, 4, 3);
  put_u32(b, 16, 1);   // one slot
  put_u32(b, 20, 1);   // one value
  put_u64(b, 32, 80);  // table offset
  put_u32(b, 40, 1);   // answers lookups
  put_u32(b, 44, 9);   // reporting edges
  // Words 48 and 56 hold the two SipHash key halves used to hash looked-up values.
  put_u64(b, 48, 0x0706050403020100ull);
  put_u64(b, 56, 0x0f0e0d0c0b0a0908ull);
  uint64_t h = siphash13(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, "x", 1);
  // A hash of 0 is stored as 1, since an all-zero slot reads as empty.
  put_u64(b, 80, h == 0 ? 1 : h);
  put_u32(b, 88, 12345);
  put_u16(b, 92, 7);
  put_u16(b, 94, 3);
  ASSERT_EQ(b[0], 0x56);

  // Given the same key, value, edges and a forced single slot, the writer must reproduce the
  // hand-laid bytes.
  prev_writer w(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  w.add("x", {12345, 7, 3});
  w.set_reporting_edges(9);
  w.set_slot_count(1);
  bytes written;
  ASSERT_TRUE(w.bytes(&written, nullptr));
  EXPECT_EQ(written, b);

  scratch_dir dir;
  prev_file* f = nullptr;
  ASSERT_EQ(load_prev(dir.put("min.prev", b), &f).status, HAVREL_OK);
  EXPECT_EQ(f->slot_count, 1u);
  EXPECT_EQ(f->bytes.size(), 96u);
  // A zeroed snapshot with only the prevalence file set is enough for havrel_prevalence.
  havrel_snapshot snap{};
  snap.prev = f;
  havrel_prevalence_result r;
  // 1 means the lookup ran; the count, not the return value, tells found from absent.
  EXPECT_EQ(havrel_prevalence(&snap, "x", 1, &r), 1);
  EXPECT_EQ(r.count, 12345u);
  EXPECT_EQ(r.edges, 7);
  EXPECT_EQ(r.sources, 3);
  // A different hash in the only slot: absent after the probes run out.
  EXPECT_EQ(havrel_prevalence(&snap, "y", 1, &r), 1);
  EXPECT_EQ(r.count, 0u);
  // The reporting-edges word at 44 is returned as stored.
  EXPECT_EQ(havrel_prev_reporting_edges(&snap), 9u);
  prev_destroy(f);
}

bytes small_prev() {
  prev_writer w(1, 2);
  w.add("a", {1, 1, 1});
  // Four slots make the file 144 bytes, the size the table cases below are measured against.
  w.set_slot_count(4);
  bytes b;
  EXPECT_TRUE(w.bytes(&b, nullptr));
  return b;  // 80 + 64 bytes
}

TEST_P(Prev, EachBrokenRuleGivesItsStatusAndMessage) {
  struct mutation_case {
    const char* name;
    std::function<void(bytes&)> mutate;
    int status;
    std::string msg;
  };
  using namespace prev_layout;
  // Every table-placement fault shares this message; like the others it carries no "prev:" prefix.
  const std::string table = "a table lies outside the file";
  // With 4 slots of 16 bytes in a 144-byte file: 0 and 3 are refused as slot counts, 8 would need
  // 208 bytes, offset 72 overlaps the header, 84 + 64 and 96 + 64 run past 144, and 2^64 - 8 + 64
  // would wrap in 64 bits.
  const mutation_case cases[] = {
      {"79 bytes", [](bytes& b) { b.resize(79); }, HAVREL_E_LAYOUT,
       "not a .prev file"},
      {"magic", [](bytes& b) { b[3] ^= 1; }, HAVREL_E_LAYOUT,
       "not a .prev file"},
      {"version 2", [](bytes& b) { put_u32(b, off_version, 2); },
       HAVREL_E_VERSION, ".prev version 2, this library reads 3"},
      {"slot count 0", [](bytes& b) { put_u32(b, off_slot_count, 0); },
       HAVREL_E_LAYOUT, table},
      {"slot count 3", [](bytes& b) { put_u32(b, off_slot_count, 3); },
       HAVREL_E_LAYOUT, table},
      {"slot count 8, room for 4",
       [](bytes& b) { put_u32(b, off_slot_count, 8); }, HAVREL_E_LAYOUT, table},
      {"table offset 72", [](bytes& b) { put_u64(b, off_table, 72); },
       HAVREL_E_LAYOUT, table},
      {"table offset 84", [](bytes& b) { put_u64(b, off_table, 84); },
       HAVREL_E_LAYOUT, table},
      {"table offset 96, one slot short",
       [](bytes& b) { put_u64(b, off_table, 96); }, HAVREL_E_LAYOUT, table},
      {"table offset beyond the file",
       [](bytes& b) { put_u64(b, off_table, 1ull << 62); }, HAVREL_E_LAYOUT,
       table},
      {"table offset near 2^64",
       [](bytes& b) { put_u64(b, off_table, ~uint64_t{7}); }, HAVREL_E_LAYOUT,
       table},
      {"80 bytes, table at 80",
       [](bytes& b) {
         // An 80-byte file has room for the header alone, so even one slot at offset 80 lies
         // outside it.
         b.resize(80);
         put_u32(b, off_slot_count, 1);
       },
       HAVREL_E_LAYOUT, table},
      {"entries word and edges are not checked",
       [](bytes& b) {
         // No case recomputes any checksum, and changing these two header words still loads.
         put_u32(b, off_entries, 0xFFFFFFFF);
         put_u32(b, off_reporting_edges, 0xFFFFFFFF);
       },
       HAVREL_OK, ""},
  };
  scratch_dir dir;
  for (const mutation_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes b = small_prev();
    c.mutate(b);
    // The file is written for every way; the image way uses the path only in the message.
    std::string path = dir.put("m.prev", b);
    load_outcome got = check_prev(GetParam(), path, b);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.msg, c.status == HAVREL_OK ? "" : path + ": " + c.msg);
  }
}

// An empty prevalence file reports an open error, whereas an empty overlay file reports a layout
// error; both messages here are havrel_strerror text.
TEST_P(PrevPath, MissingOrEmpty) {
  scratch_dir dir;
  const file_memory memory = memory_of(GetParam());
  std::string missing = dir.file("absent.prev");
  load_outcome got = load_prev(missing, nullptr, memory);
  EXPECT_EQ(got.status, HAVREL_E_MISSING);
  EXPECT_EQ(got.msg, missing + ": " + havrel_strerror(HAVREL_E_MISSING));
  std::string empty = dir.put("empty.prev", {});
  got = load_prev(empty, nullptr, memory);
  EXPECT_EQ(got.status, HAVREL_E_OPEN);
  EXPECT_EQ(got.msg, empty + ": " + havrel_strerror(HAVREL_E_OPEN));
}

// A table of `slots` slots laid out by hand: `stored` lists (slot, hash,
// count); everything else empty.
struct stored_slot {
  uint32_t slot;
  uint64_t hash;
  uint32_t count;
};
bytes hand_prev(uint32_t slots, uint32_t enabled,
                const std::vector<stored_slot>& stored) {
  using namespace prev_layout;
  // size_t{slots} widens before the multiply, so the size is computed in size_t.
  bytes b(header_size + slot::size * size_t{slots}, 0);
  put_u32(b, off_magic, magic);
  put_u32(b, off_version, version);
  put_u32(b, off_slot_count, slots);
  // The table starts right after the header.
  put_u64(b, off_table, header_size);
  // Lookups answer only when this word allows it; the lookup test hashes its value with the same
  // 11 and 22 written below.
  put_u32(b, off_enabled, enabled);
  put_u32(b, off_reporting_edges, 5);
  put_u64(b, off_k0, 11);
  put_u64(b, off_k1, 22);
  for (const stored_slot& s : stored) {
    // Each slot is 16 bytes on from the header end: slot 3 sits at header_size + 48.
    const size_t at = header_size + slot::size * size_t{s.slot};
    put_u64(b, at + slot::hash, s.hash);
    put_u32(b, at + slot::count, s.count);
  }
  return b;
}

TEST(PrevFile, LookupProbesAtMost64Slots) {
  const std::string value = "probe.example";
  const uint64_t h = siphash13(11, 22, value.data(), value.size());
  ASSERT_NE(h, 0u);
  const uint32_t slots = 256;
  // The home slot comes from the low 32 bits of the hash masked to 256 slots, that is, its low 8
  // bits.
  const uint32_t home = static_cast<uint32_t>(h) & (slots - 1);
  // Other hashes fill the slots from home on; the value sits `distance`
  // slots after its home (wrapping).
  for (uint32_t distance : {0u, 1u, 63u, 64u, 100u}) {
    SCOPED_TRACE(distance);
    std::vector<stored_slot> stored;
    // Fillers occupy home .. home + distance - 1; each flips bit 32 + d % 30 of h, so it differs
    // from h in the high half, and XORs d into the low bits.
    for (uint32_t d = 0; d < distance; ++d) {
      stored.push_back(
          {(home + d) & (slots - 1), h ^ (0x100000000ull << d % 30) ^ d, 1});
    }
    // The value itself sits at home + distance with count 77, wrapping past slot 255.
    stored.push_back({(home + distance) & (slots - 1), h, 77});
    scratch_dir dir;
    prev_file* f = nullptr;
    ASSERT_EQ(
        load_prev(dir.put("p.prev", hand_prev(slots, 1, stored)), &f).status,
        HAVREL_OK);
    havrel_snapshot snap{};
    snap.prev = f;
    // Preset to 9s so a miss is seen to reset the count to 0.
    havrel_prevalence_result r{9, 9, 9};
    EXPECT_EQ(havrel_prevalence(&snap, value.data(), value.size(), &r), 1);
    // Lookup checks home and the 63 slots after it, 64 in all: distance 63 is the last slot
    // reached, 64 is just beyond.
    EXPECT_EQ(r.count, distance < 64 ? 77u : 0u);
    prev_destroy(f);
  }
}

TEST(PrevFile, ArgumentsAndDisabledFiles) {
  prev_writer w(5, 6);
  // 4096 bytes is the longest value a lookup accepts; 4097 is refused below.
  const std::string long_value(4096, 'q');
  w.add("known", {10, 2, 3});
  w.add(long_value, {4096, 0, 1});
  w.set_reporting_edges(42);
  scratch_dir dir;
  ASSERT_TRUE(w.write(dir.file("on.prev"), nullptr));
  // off.prev differs from on.prev only in the word at 40 being 0.
  w.set_enabled_word(0);
  ASSERT_TRUE(w.write(dir.file("off.prev"), nullptr));
  prev_file* on = nullptr;
  prev_file* off = nullptr;
  ASSERT_EQ(load_prev(dir.file("on.prev"), &on).status, HAVREL_OK);
  ASSERT_EQ(load_prev(dir.file("off.prev"), &off).status, HAVREL_OK);
  havrel_snapshot snap_on{};
  snap_on.prev = on;
  havrel_snapshot snap_off{};
  snap_off.prev = off;
  havrel_snapshot no_prev{};

  // A null result pointer is an argument error, -1.
  EXPECT_EQ(havrel_prevalence(&snap_on, "known", 5, nullptr), -1);
  const std::string too_long(4097, 'q');
  struct arg_case {
    const char* name;
    const havrel_snapshot* snap;
    const char* value;
    size_t length;
    int ret;
    uint32_t count;
  };
  // Null, empty or 0-holding values return -1 and an over-long one -2, checked before the
  // snapshot: with no snapshot a bad value still gives -1 while a good one gives 0, as do a
  // missing prevalence file and a disabled one.
  const arg_case cases[] = {
      {"hit", &snap_on, "known", 5, 1, 10},
      {"absent", &snap_on, "unknown", 7, 1, 0},
      {"exact bytes only", &snap_on, "Known", 5, 1, 0},
      {"4096 bytes", &snap_on, long_value.data(), 4096, 1, 4096},
      {"4097 bytes", &snap_on, too_long.data(), 4097, -2, 0},
      {"null value", &snap_on, nullptr, 5, -1, 0},
      {"empty", &snap_on, "known", 0, -1, 0},
      {"holds a 0 byte", &snap_on, "kn\0wn", 5, -1, 0},
      {"arguments before the snapshot", nullptr, "kn\0wn", 5, -1, 0},
      {"no snapshot", nullptr, "known", 5, 0, 0},
      {"no prevalence file", &no_prev, "known", 5, 0, 0},
      {"word at 40 is 0", &snap_off, "known", 5, 0, 0},
  };
  for (const arg_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to 99s so every case, errors included, must clear the result.
    havrel_prevalence_result r{99, 99, 99};
    EXPECT_EQ(havrel_prevalence(c.snap, c.value, c.length, &r), c.ret);
    EXPECT_EQ(r.count, c.count);
    // Whenever count is 0, edges and sources are 0 too.
    if (c.count == 0) {
      EXPECT_EQ(r.edges, 0);
      EXPECT_EQ(r.sources, 0);
    }
  }
  EXPECT_EQ(havrel_prev_reporting_edges(&snap_on), 42u);
  // Disabled, missing or null all report 0 reporting edges, not the stored 42.
  EXPECT_EQ(havrel_prev_reporting_edges(&snap_off), 0u);
  EXPECT_EQ(havrel_prev_reporting_edges(&no_prev), 0u);
  EXPECT_EQ(havrel_prev_reporting_edges(nullptr), 0u);
  prev_destroy(on);
  prev_destroy(off);
}

TEST(PrevFile, WriterKeepsManyValuesFindable) {
  // With no key given, lookups rely on the key the writer stores in the file.
  prev_writer w;  // random key
  const uint32_t n = 50000;
  for (uint32_t i = 0; i < n; ++i) {
    w.add("value-" + std::to_string(i),
          {static_cast<uint32_t>(i + 1), static_cast<uint16_t>(i),
           static_cast<uint16_t>(i >> 3)});
  }
  scratch_dir dir;
  ASSERT_TRUE(w.write(dir.file("many.prev"), nullptr));
  prev_file* f = nullptr;
  ASSERT_EQ(load_prev(dir.file("many.prev"), &f).status, HAVREL_OK);
  havrel_snapshot snap{};
  snap.prev = f;
  for (uint32_t i = 0; i < n; ++i) {
    std::string v = "value-" + std::to_string(i);
    havrel_prevalence_result r;
    ASSERT_EQ(havrel_prevalence(&snap, v.data(), v.size(), &r), 1);
    // count is i + 1 so no stored value has count 0, the count lookups give for absent.
    ASSERT_EQ(r.count, i + 1) << v;
    ASSERT_EQ(r.edges, static_cast<uint16_t>(i));
  }
  havrel_prevalence_result r;
  EXPECT_EQ(havrel_prevalence(&snap, "value-x", 7, &r), 1);
  EXPECT_EQ(r.count, 0u);
  prev_destroy(f);

  // A fixed table that cannot keep a value within reach is refused.
  prev_writer crowded(1, 1);
  // 65 hashes with one home in 256 slots; they spread in larger tables.
  for (uint64_t i = 0; i < 65; ++i) {
    // Each hash is 2^40 + 256 * i with low 8 bits 0, so all 65 share home slot 0 of 256, one more
    // than the 64 slots a lookup reaches.
    crowded.add_hash((uint64_t{1} << 40) | (i << 8), {});
  }
  crowded.set_slot_count(256);
  bytes b;
  std::string error;
  EXPECT_FALSE(crowded.bytes(&b, &error));
  EXPECT_FALSE(error.empty());
  // With 0 the writer is no longer held to 256 slots and the same hashes are written.
  crowded.set_slot_count(0);
  EXPECT_TRUE(crowded.bytes(&b, nullptr));
}

// The rule suites take every_load_way, including the image way that check_overlay and check_prev
// validate in memory; the path suites call the loaders directly and take file_load_ways.
INSTANTIATE_TEST_SUITE_P(, Overlay, every_load_way(), load_way_name);
INSTANTIATE_TEST_SUITE_P(, OverlayPath, file_load_ways(), load_way_name);
INSTANTIATE_TEST_SUITE_P(, Prev, every_load_way(), load_way_name);
INSTANTIATE_TEST_SUITE_P(, PrevPath, file_load_ways(), load_way_name);

}  // namespace
