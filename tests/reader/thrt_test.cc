// Threat-file validation: a writer-made file broken one field at a time,
// each break with its status and message, including breaks that meet so
// that the earlier check must win; and the smallest valid file laid out by
// hand from the format table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "reader/internal.h"
#include "tests/reader/load_ways.h"
#include "tests/support/test_files.h"
#include "writer/thrt_writer.h"

namespace {

using namespace thrt_layout;

// Every validation case starts from a copy of this writer-made image, which fills each table the
// checks visit: two feed names, two IPv4 ranges, one IPv6 range and two text keys. The IPv4 ranges
// and texts take records by value, while the IPv6 range takes the index that add_record returns.
// EXPECT is used rather than ASSERT because gtest's ASSERT macros need a void function.
std::vector<uint8_t> base_file() {
  thrt_writer w;
  w.add_feed("alpha");
  w.add_feed("beta");
  thrt_record bad;
  bad.confidence = 90;
  bad.part_flags = 1;
  bad.tlp = 4;
  bad.feeds = 3;
  bad.tags = "[\"botnet\"]";
  bad.labels = "[\"c2\"]";
  thrt_record restricted;
  restricted.part_flags = 2;
  restricted.restricted_confidence = 40;
  w.add_ipv4(0x0A000000, 0x0A0000FF, bad);
  w.add_ipv4(0xC0000200, 0xC00002FF, restricted);
  // The brace initializer zeroes the remaining bytes, and hi differs only in the last byte, so the
  // range covers 256 addresses.
  ipv6_address lo{0x20, 0x01, 0x0d, 0xb8};
  ipv6_address hi = lo;
  hi[15] = 0xFF;
  w.add_ipv6(lo, hi, w.add_record(bad));
  w.add_text("evil.example", bad);
  w.add_text("d41d8cd98f00b204e9800998ecf8427e", restricted);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(w.bytes(&out, &error)) << error;
  return out;
}

// On success the message is cleared, so only failure texts are ever compared.
struct load_outcome {
  int status;
  std::string msg;
};

// With load_way::image the bytes are validated in memory. With any other way they are written to
// t.thrt and loaded through the file path with that way's memory mode. Both branches report under
// the same path, so one expected message serves every way.
load_outcome load_image(load_way way, const temp_dir& dir,
                        const std::vector<uint8_t>& b) {
  const std::string path = dir.file("t.thrt");
  char msg[512] = "untouched";
  int status;
  if (way == load_way::image) {
    thrt_tables tables;
    status = thrt_validate(b, path.c_str(), msg, sizeof msg, &tables);
  } else {
    write_file(path, b);
    thrt_file* f = nullptr;
    status = thrt_load(path.c_str(), memory_of(way), msg, sizeof msg, &f);
    // A loaded file must come back exactly when the status is HAVREL_OK.
    EXPECT_EQ(f != nullptr, status == HAVREL_OK);
    thrt_destroy(f);
  }
  // The "untouched" prefill is dropped on success, so a loader that writes nothing on success
  // still matches an empty message.
  return {status, status == HAVREL_OK ? "" : msg};
}

using mutation = std::function<void(std::vector<uint8_t>*)>;

struct validation_case {
  const char* name;
  mutation change;
  bool fix_crc;  // recompute the checksum after the change
  int status;
  // Expected message after "<path>: "; empty for a successful load.
  std::function<std::string(const std::vector<uint8_t>&)> message;
};

// Wraps a fixed message as a message function that ignores the image.
std::function<std::string(const std::vector<uint8_t>&)> text(std::string s) {
  return [s](const std::vector<uint8_t>&) { return s; };
}

constexpr const char* not_thrt = "not a .thrt file";
constexpr const char* table = "a table lies outside the file";
constexpr const char* entry = "an entry points outside its table";

// Offset of entry i of the table whose offset word lies at `field`.
size_t at(const std::vector<uint8_t>& b, size_t field, size_t i, size_t size) {
  // Reads the table's 64-bit offset from the header word at `field` and adds i whole entries. For
  // example, an offset word of 4096 with 40-byte entries puts entry 2 at 4176.
  return static_cast<size_t>(get_u64(b, field)) + i * size;
}

// The pool runs from its offset to the end of the file. A text offset equal to this size therefore
// points one past the pool's last byte.
uint64_t pool_size(const std::vector<uint8_t>& b) {
  return b.size() - get_u64(b, off_pool);
}

// The first non-empty hash slot.
size_t used_slot(const std::vector<uint8_t>& b) {
  const uint32_t slots = get_u32(b, off_hash_slot_count);
  for (uint32_t i = 0; i < slots; ++i) {
    const size_t s = at(b, off_hash_slots, i, slot::size);
    // Slots whose record word holds slot::empty_record are skipped.
    if (get_u32(b, s + slot::record) != slot::empty_record) return s;
  }
  // Returning 0 lets the case still run while the failure is recorded.
  ADD_FAILURE() << "no used slot";
  return 0;
}

// The index entry of 10.0/16, which holds the first IPv4 range.
size_t index_entry_10_0(const std::vector<uint8_t>& b) {
  // The index holds one entry per top 16 bits of an IPv4 address, so 10.0/16 is entry 0x0A00,
  // which is 2560.
  return at(b, off_ipv4_index, 0x0A00, v4_index::entry_size);
}

std::string crc_message(const std::vector<uint8_t>& b) {
  // CRC32C covers the bytes before the checksum word, then resumes at the first byte after it.
  // Computed on the broken image, this yields the checksum message the loader is expected to
  // print.
  const uint32_t crc =
      crc32c_extend(crc32c(b.data(), off_crc32c), b.data() + off_after_crc32c,
                    b.size() - off_after_crc32c);
  char buf[80];
  snprintf(buf, sizeof buf, "CRC32C 0x%08x, header says 0x%08x", crc,
           get_u32(b, off_crc32c));
  return buf;
}

// Each test runs once per load way given at instantiation.
class ThrtValidation : public testing::TestWithParam<load_way> {};

TEST_P(ThrtValidation, EveryCheckInOrder) {
  temp_dir dir;
  const std::vector<uint8_t> base = base_file();
  // The image must be larger than the header plus the IPv4 index, so that the size tricks below
  // leave real data in place.
  ASSERT_GT(base.size(), header_size + v4_index::bytes);
  // Both counts are captured by the lambdas: record_count is the first out-of-range record index,
  // and ipv4_count the first out-of-range range index.
  const uint32_t records = get_u32(base, off_record_count);
  const uint32_t ipv4_count = get_u32(base, off_ipv4_range_count);

  // Each case changes a fresh copy, optionally rewrites the checksum, then expects a status and
  // message. An "X beats Y" case breaks two fields at once, and the message shows that check X
  // runs before check Y.
  const std::vector<validation_case> cases = {
      {"unchanged", [](auto*) {}, false, HAVREL_OK, text("")},
      // Header identity.
      {"151 bytes", [](auto* b) { b->resize(151); }, false, HAVREL_E_LAYOUT,
       text(not_thrt)},
      {"bad magic", [](auto* b) { patch_u8(b, 3, 0x55); }, true,
       HAVREL_E_LAYOUT, text(not_thrt)},
      {"bad magic beats version",
       [](auto* b) {
         // A zeroed magic byte together with a wrong version must still give the magic message.
         patch_u8(b, 0, 0);
         patch_u32(b, off_version, 4);
       },
       true, HAVREL_E_LAYOUT, text(not_thrt)},
      {"version 4", [](auto* b) { patch_u32(b, off_version, 4); }, true,
       HAVREL_E_VERSION,
       text(".thrt version 4, this library reads 5; rebuild it")},
      {"version beats bloom",
       [](auto* b) {
         // Version 6 is rejected before the invalid bloom size of 3 is looked at.
         patch_u32(b, off_version, 6);
         patch_u32(b, off_bloom_bits, 3);
       },
       true, HAVREL_E_VERSION,
       text(".thrt version 6, this library reads 5; rebuild it")},
      // Bloom size.
      {"bloom 32", [](auto* b) { patch_u32(b, off_bloom_bits, 32); }, true,
       HAVREL_E_LAYOUT, text("bloom filter of 32 bits, not a power of two")},
      {"bloom 1", [](auto* b) { patch_u32(b, off_bloom_bits, 1); }, true,
       HAVREL_E_LAYOUT, text("bloom filter of 1 bits, not a power of two")},
      {"bloom 96", [](auto* b) { patch_u32(b, off_bloom_bits, 96); }, true,
       HAVREL_E_LAYOUT, text("bloom filter of 96 bits, not a power of two")},
      {"bloom 0 loads", [](auto* b) { patch_u32(b, off_bloom_bits, 0); }, true,
       HAVREL_OK, text("")},
      {"bloom 64 loads", [](auto* b) { patch_u32(b, off_bloom_bits, 64); },
       true, HAVREL_OK, text("")},
      {"bloom beats size",
       [](auto* b) {
         // A bad bloom size outranks an impossible file size.
         patch_u32(b, off_bloom_bits, 96);
         patch_u64(b, off_file_size, 7);
       },
       true, HAVREL_E_LAYOUT,
       text("bloom filter of 96 bits, not a power of two")},
      // Size.
      {"file_size one more",
       [](auto* b) { patch_u64(b, off_file_size, b->size() + 1); }, true,
       HAVREL_E_LAYOUT,
       [](const auto& b) {
         // The message gives the real size first, then the header's value. For an image of N bytes
         // it reads "size N, header says N+1".
         return "size " + std::to_string(b.size()) + ", header says " +
                std::to_string(b.size() + 1);
       }},
      {"size beats tables",
       [](auto* b) {
         // A slot count of 0 is itself a table fault, yet the size message wins, so the size check
         // comes before the table checks.
         patch_u64(b, off_file_size, 1);
         patch_u32(b, off_hash_slot_count, 0);
       },
       true, HAVREL_E_LAYOUT,
       [](const auto& b) {
         return "size " + std::to_string(b.size()) + ", header says 1";
       }},
      // Table checks.
      {"hash_slot_count 0",
       [](auto* b) { patch_u32(b, off_hash_slot_count, 0); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"hash_slot_count 3",
       [](auto* b) { patch_u32(b, off_hash_slot_count, 3); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"hash_slot_count negative",
       [](auto* b) { patch_u32(b, off_hash_slot_count, 0x80000000u); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv4 count negative",
       [](auto* b) { patch_u32(b, off_ipv4_range_count, 0xFFFFFFFFu); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv6 count negative",
       [](auto* b) { patch_u32(b, off_ipv6_range_count, 0x80000000u); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"65 feeds", [](auto* b) { patch_u32(b, off_feed_count, 65); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"crc_offset 0", [](auto* b) { patch_u32(b, off_crc_offset, 0); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"records misaligned",
       [](auto* b) { patch_u64(b, off_records, get_u64(*b, off_records) + 4); },
       true, HAVREL_E_LAYOUT, text(table)},
      {"hash slots misaligned",
       [](auto* b) {
         // One byte past an aligned offset is enough to fail alignment.
         patch_u64(b, off_hash_slots, get_u64(*b, off_hash_slots) + 1);
       },
       true, HAVREL_E_LAYOUT, text(table)},
      {"record_count wraps",
       [](auto* b) { patch_u32(b, off_record_count, 0xFFFFFFFFu); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv4 ranges run past the end",
       [](auto* b) { patch_u32(b, off_ipv4_range_count, 0x7FFFFFFF); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv6 table offset far beyond",
       [](auto* b) { patch_u64(b, off_ipv6_ranges, 0xFFFFFFFFFFFFFFF8ull); },
       true, HAVREL_E_LAYOUT, text(table)},
      {"hash slots run past the end",
       [](auto* b) { patch_u32(b, off_hash_slot_count, 1u << 30); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"index one byte short",
       [](auto* b) {
         // The index now ends one byte past the end of the file.
         patch_u64(b, off_ipv4_index, b->size() - v4_index::bytes + 1);
       },
       true, HAVREL_E_LAYOUT, text(table)},
      {"index exactly at the end loads",
       [](auto* b) {
         // The index moves onto the tail of the file: room is exact. The
         // bytes there are not a valid index, so zero them first.
         const size_t off = b->size() - v4_index::bytes;
         // The code copies the image's current index, a valid one, onto the tail. That way the
         // entry checks pass and only the room check is exercised. With an old size S, the index
         // moves to offset S and the new size is S plus the index size, so the index ends exactly
         // at the end.
         std::vector<uint8_t> idx(
             b->begin() + get_u64(*b, off_ipv4_index),
             b->begin() + get_u64(*b, off_ipv4_index) + v4_index::bytes);
         b->insert(b->end(), idx.begin(), idx.end());
         // Without the new size, the size check would fail first.
         patch_u64(b, off_file_size, b->size());
         patch_u64(b, off_ipv4_index, off + v4_index::bytes);
       },
       true, HAVREL_OK, text("")},
      {"bloom beyond the end",
       [](auto* b) { patch_u64(b, off_bloom, b->size() - 7); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"feeds beyond the end",
       [](auto* b) { patch_u64(b, off_feeds, b->size() - 64); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv4 extra count past the end",
       [](auto* b) { patch_u32(b, off_ipv4_extra_count, 0xFFFFFFFFu); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv6 extra offset beyond the end",
       [](auto* b) { patch_u64(b, off_ipv6_extra, b->size() + 8); }, true,
       HAVREL_E_LAYOUT, text(table)},
      {"ipv4 extra misaligned",
       [](auto* b) { patch_u64(b, off_ipv4_extra, 4); }, true, HAVREL_E_LAYOUT,
       text(table)},
      {"ipv6 extra misaligned",
       [](auto* b) { patch_u64(b, off_ipv6_extra, 12); }, true, HAVREL_E_LAYOUT,
       text(table)},
      {"pool at the end", [](auto* b) { patch_u64(b, off_pool, b->size()); },
       true, HAVREL_E_LAYOUT, text(table)},
      // Checksum.
      {"flipped pool byte", [](auto* b) { (*b)[b->size() - 1] ^= 1; }, false,
       HAVREL_E_CHECKSUM, crc_message},
      {"reserved word is covered",
       [](auto* b) { patch_u64(b, off_reserved, 1); }, false, HAVREL_E_CHECKSUM,
       crc_message},
      {"table beats checksum", [](auto* b) { patch_u32(b, off_crc_offset, 0); },
       false, HAVREL_E_LAYOUT, text(table)},
      {"checksum beats entry",
       [](auto* b) {
         // The checksum is left stale on purpose. Record 1000 lies far past the few records, yet
         // the checksum message wins, so the checksum is checked before any entry.
         patch_u32(b, at(*b, off_ipv4_ranges, 0, range4::size) + range4::record,
                   1000);
       },
       false, HAVREL_E_CHECKSUM, crc_message},
      // Entry checks.
      {"ipv4 record out of range",
       [records](auto* b) {
         // Record index equal to record_count is the first value out of range.
         patch_u32(b, at(*b, off_ipv4_ranges, 1, range4::size) + range4::record,
                   records);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"ipv4 first above last",
       [](auto* b) {
         const size_t r = at(*b, off_ipv4_ranges, 0, range4::size);
         // first becomes last + 1, the smallest inversion.
         patch_u32(b, r + range4::first, get_u32(*b, r + range4::last) + 1);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"ipv6 record out of range",
       [records](auto* b) {
         patch_u32(b, at(*b, off_ipv6_ranges, 0, range6::size) + range6::record,
                   records);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"ipv6 first above last loads",
       [](auto* b) {
         // The first address byte becomes 0xFF, above the last address's first byte, and the file
         // still loads: IPv6 range order is not checked.
         patch_u8(b, at(*b, off_ipv6_ranges, 0, range6::size) + range6::first,
                  0xFF);
       },
       true, HAVREL_OK, text("")},
      {"index start at the range count",
       [ipv4_count](auto* b) {
         // The index entry is built as (start, count). A start equal to the range count names no
         // range.
         patch_u64(b, index_entry_10_0(*b), v4_index::entry(ipv4_count, 1));
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"index run past the ranges",
       [ipv4_count](auto* b) {
         // Starting at 1 and spanning all ranges ends one past the table.
         patch_u64(b, index_entry_10_0(*b), v4_index::entry(1, ipv4_count));
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"index run wraps",
       [](auto* b) {
         // In 32 bits, 1 + 0xFFFFFFFF wraps to 0, so this case catches an end computed without
         // widening.
         patch_u64(b, index_entry_10_0(*b), v4_index::entry(1, 0xFFFFFFFF));
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"empty index entry keeps any start",
       [](auto* b) {
         // An entry with count 0 may hold any start.
         patch_u64(b, at(*b, off_ipv4_index, 7, v4_index::entry_size),
                   v4_index::entry(0xFFFFFFFF, 0));
       },
       true, HAVREL_OK, text("")},
      {"slot record out of range",
       [records](auto* b) {
         patch_u32(b, used_slot(*b) + slot::record, records);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"slot text at the pool end",
       [](auto* b) {
         // The text would begin one past the pool.
         patch_u32(b, used_slot(*b) + slot::text_offset,
                   static_cast<uint32_t>(pool_size(*b)));
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"empty slot fields are not read",
       [](auto* b) {
         // Only the first empty slot is changed; its text offset is far past the pool, yet the
         // file loads because empty slots' fields are not read.
         const uint32_t slots = get_u32(*b, off_hash_slot_count);
         for (uint32_t i = 0; i < slots; ++i) {
           const size_t s = at(*b, off_hash_slots, i, slot::size);
           if (get_u32(*b, s + slot::record) == slot::empty_record) {
             patch_u32(b, s + slot::text_offset, 0xFFFFFFF0u);
             break;
           }
         }
       },
       true, HAVREL_OK, text("")},
      {"tags offset at the pool end",
       [](auto* b) {
         const size_t r = at(*b, off_records, 0, rec::size);
         patch_u32(b, r + rec::tags_offset,
                   static_cast<uint32_t>(pool_size(*b)));
         // A length of 1 at the pool's end needs a byte that does not exist.
         patch_u32(b, r + rec::tags_len, 1);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"tags run past the pool",
       [](auto* b) {
         const size_t r = at(*b, off_records, 0, rec::size);
         patch_u32(b, r + rec::tags_offset, 1);
         // Starting at 1 with the pool's whole size ends one byte past it.
         patch_u32(b, r + rec::tags_len, static_cast<uint32_t>(pool_size(*b)));
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"labels length wraps",
       [](auto* b) {
         const size_t r = at(*b, off_records, 0, rec::size);
         patch_u32(b, r + rec::labels_offset, 2);
         // 2 + 0xFFFFFFFF wraps to 1 in 32 bits.
         patch_u32(b, r + rec::labels_len, 0xFFFFFFFFu);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"no tags, any offset",
       [](auto* b) {
         const size_t r = at(*b, off_records, 1, rec::size);
         patch_u32(b, r + rec::tags_offset, 0xFFFFFFFFu);
         // A zero length makes the offset irrelevant.
         patch_u32(b, r + rec::tags_len, 0);
       },
       true, HAVREL_OK, text("")},
      {"tags ending exactly at the pool end load",
       [](auto* b) {
         const size_t r = at(*b, off_records, 0, rec::size);
         patch_u32(b, r + rec::tags_offset, 0);
         // A run covering the pool exactly, from 0 to its end, is in bounds.
         patch_u32(b, r + rec::tags_len, static_cast<uint32_t>(pool_size(*b)));
       },
       true, HAVREL_OK, text("")},
      {"second ipv4 table entry first above last",
       [](auto* b) {
         // The header's first eight bytes read as a range: magic above 5.
         patch_u64(b, off_ipv4_extra, 0);
         // A count of 1 checks only that one aliased entry.
         patch_u32(b, off_ipv4_extra_count, 1);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"second ipv4 table entry valid",
       [](auto* b) {
         // The extra table may alias the main IPv4 ranges. Two of its valid entries pass.
         patch_u64(b, off_ipv4_extra, get_u64(*b, off_ipv4_ranges));
         patch_u32(b, off_ipv4_extra_count, 2);
       },
       true, HAVREL_OK, text("")},
      {"second ipv6 table record out of range",
       [](auto* b) {
         // At offset 8 the record word falls on crc_offset (36).
         patch_u64(b, off_ipv6_extra, 8);
         patch_u32(b, off_ipv6_extra_count, 1);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"feed name without NUL",
       [](auto* b) {
         const size_t f = at(*b, off_feeds, 1, feed_name::size);
         // Every byte of feed 1's fixed-size name is filled, leaving no terminator.
         memset(b->data() + f, 'x', feed_name::size);
       },
       true, HAVREL_E_LAYOUT, text(entry)},
      {"feed name of 63 bytes loads",
       [](auto* b) {
         const size_t f = at(*b, off_feeds, 1, feed_name::size);
         // The final byte keeps what the writer put there, so a name of size - 1 bytes with its
         // terminator fits.
         memset(b->data() + f, 'x', feed_name::size - 1);
       },
       true, HAVREL_OK, text("")},
  };

  const std::string path = dir.file("t.thrt");
  for (const validation_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps changes from accumulating.
    std::vector<uint8_t> b = base;
    c.change(&b);
    // Files too short to hold the checksum word are left as they are.
    if (c.fix_crc && b.size() >= 40) fix_thrt_crc(&b);
    const load_outcome got = load_image(GetParam(), dir, b);
    EXPECT_EQ(got.status, c.status);
    if (c.status != HAVREL_OK) {
      // The message function receives the changed image, so crc_message reflects the broken bytes.
      EXPECT_EQ(got.msg, path + ": " + c.message(b));
    }
  }
}

// Breaks the given 32-bit word of an entry and expects the entry message.
void expect_entry_fault(load_way way, const temp_dir& dir,
                        const std::vector<uint8_t>& b, size_t word,
                        uint32_t bad) {
  std::vector<uint8_t> broken = b;
  patch_u32(&broken, word, bad);
  // The checksum is rewritten so that the entry check, not the checksum check, reports the fault.
  fix_thrt_crc(&broken);
  const load_outcome got = load_image(way, dir, broken);
  ASSERT_EQ(got.status, HAVREL_E_LAYOUT);
  EXPECT_EQ(got.msg, dir.file("t.thrt") + ": " + entry);
}

// The checks visit every entry, including those that lie across the
// boundaries at which the load reads the file piecewise (every chunk of
// load_chunk_bytes is a whole number of 4 KiB pages), and every lane of the
// hash-slot check that works on several slots at once: break, one at a
// time, the entries at and after every 4 KiB boundary of a large table of
// 40-byte entries (which straddle the boundaries at varying positions) and
// of a large hash table, and every field of every slot of small tables.
TEST_P(ThrtValidation, EntriesAcrossReadBoundaries) {
  // Chunk boundaries then fall on 4 KiB boundaries, so covering every 4 KiB boundary covers every
  // chunk boundary.
  static_assert(load_chunk_bytes % 4096 == 0);
  const load_way way = GetParam();
  thrt_writer w;
  // Every entry below uses this one record, so record 7 is out of range.
  const uint32_t record = w.add_record(thrt_record{});
  for (uint32_t i = 0; i < 20000; ++i) {
    // Bytes 4 and 5 carry i, giving 20000 distinct single-address ranges.
    ipv6_address a{0x20,
                   0x01,
                   0x0d,
                   0xb8,
                   static_cast<uint8_t>(i >> 8),
                   static_cast<uint8_t>(i)};
    w.add_ipv6(a, a, record);
  }
  // Enough texts for a hash table of 65536 slots, 256 pages.
  for (uint32_t i = 0; i < 40000; ++i) {
    w.add_text(numbered("t", i), record);
  }
  std::vector<uint8_t> b;
  std::string error;
  ASSERT_TRUE(w.bytes(&b, &error)) << error;

  temp_dir dir;
  struct big_table {
    size_t offset_field;
    size_t count_field;
    size_t entry_size;
    size_t record_word;
  };
  const big_table tables[] = {
      {off_ipv6_ranges, off_ipv6_range_count, range6::size, range6::record},
      {off_hash_slots, off_hash_slot_count, slot::size, slot::record},
  };
  for (const big_table& t : tables) {
    // This local `at` hides the helper function `at` for the rest of the loop.
    const uint64_t at = get_u64(b, t.offset_field);
    const uint64_t count = get_u32(b, t.count_field);
    int checked = 0;
    // The first boundary is the first multiple of 4096 at or after the table start; for a start of
    // 5000 it is 8192.
    for (uint64_t boundary = (at + 4095) / 4096 * 4096;
         boundary < at + count * t.entry_size; boundary += 4096) {
      // This is the entry holding the boundary byte. With a start of 5000, 40-byte entries and
      // boundary 8192, (8192 - 5000) / 40 = 79, and entry 79 spans 8160 to 8200.
      const uint64_t first = (boundary - at) / t.entry_size;
      for (uint64_t i : {first, first + 1}) {
        if (i >= count) continue;
        SCOPED_TRACE(i);
        expect_entry_fault(way, dir, b, at + i * t.entry_size + t.record_word,
                           7);
        ++checked;
      }
    }
    // More than 300 faults means well over a hundred boundaries were crossed.
    EXPECT_GT(checked, 300);
  }

  // Small tables, every slot used: each record and each text offset.
  for (uint32_t slots : {1u, 2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(slots);
    thrt_writer small;
    // With as many texts as slots, every slot is used, so every lane of the slot check meets a
    // filled slot.
    small.set_hash_slots(slots);
    for (uint32_t i = 0; i < slots; ++i) {
      small.add_text(numbered("s", i), thrt_record{});
    }
    // b is overwritten with each small image.
    ASSERT_TRUE(small.bytes(&b, &error)) << error;
    const uint64_t at = get_u64(b, off_hash_slots);
    const uint32_t pool =
        static_cast<uint32_t>(b.size() - get_u64(b, off_pool));
    for (uint32_t i = 0; i < slots; ++i) {
      const uint64_t s = at + i * slot::size;
      expect_entry_fault(way, dir, b, s + slot::record, 1);
      expect_entry_fault(way, dir, b, s + slot::text_offset, pool);
      // A text offset with the top bit set must also be rejected, besides the one just past the
      // pool.
      expect_entry_fault(way, dir, b, s + slot::text_offset, 0x80000000u);
    }
  }
}

class ThrtOpen : public testing::TestWithParam<load_way> {};

TEST_P(ThrtOpen, Failures) {
  temp_dir dir;
  struct open_case {
    const char* name;
    std::string path;
    int status;
    const char* text;
  };
  // An empty file and a directory both exist but cannot be opened or mapped, unlike a missing
  // path.
  write_file(dir.file("empty"), {});
  mkdir(dir.file("sub").c_str(), 0755);
  const std::vector<open_case> cases = {
      {"missing", dir.file("none"), HAVREL_E_MISSING, "file missing"},
      {"empty", dir.file("empty"), HAVREL_E_OPEN, "cannot open or map file"},
      {"directory", dir.file("sub"), HAVREL_E_OPEN, "cannot open or map file"},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    char msg[256] = "";
    // A non-null preset proves that a failed load sets the output to null.
    thrt_file* f = reinterpret_cast<thrt_file*>(1);
    EXPECT_EQ(
        thrt_load(c.path.c_str(), memory_of(GetParam()), msg, sizeof msg, &f),
        c.status);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(std::string(msg), c.path + ": " + c.text);
  }
}

// Validation runs for every load way, including the in-memory image; open failures only for ways
// that read a file.
INSTANTIATE_TEST_SUITE_P(, ThrtValidation, every_load_way(), load_way_name);
INSTANTIATE_TEST_SUITE_P(, ThrtOpen, file_load_ways(), load_way_name);

// A file that shrinks after it was opened ends the copy with an open
// failure that says where the bytes ran out.
TEST(LoadSource, FileShrinkingWhileReadIsAnOpenFailure) {
  temp_dir dir;
  const std::string path = dir.file("shrinks");
  // The file holds three chunks of sevens.
  write_file(path, std::vector<uint8_t>(3 * load_chunk_bytes, 7));
  load_source src;
  struct stat st;
  ASSERT_EQ(src.open(path.c_str(), &st), HAVREL_OK);
  ASSERT_EQ(src.attach(file_memory::copy), HAVREL_OK);
  char msg[256] = "";
  // After the first chunk is copied, its last byte is readable.
  ASSERT_EQ(src.ensure(load_chunk_bytes, path.c_str(), msg, sizeof msg),
            HAVREL_OK);
  EXPECT_EQ(src.data()[load_chunk_bytes - 1], 7);
  // The file is cut to one chunk plus 5000 bytes, inside the second chunk.
  ASSERT_EQ(truncate(path.c_str(), 5000 + load_chunk_bytes), 0);
  // Asking for the whole original size then meets the shortened file. The message names the byte
  // where the bytes ran out and the size seen at open.
  EXPECT_EQ(src.ensure(src.size(), path.c_str(), msg, sizeof msg),
            HAVREL_E_OPEN);
  EXPECT_EQ(std::string(msg),
            path + ": the file ended at byte " +
                std::to_string(5000 + load_chunk_bytes) + " of " +
                std::to_string(3 * load_chunk_bytes) + " while it was read");
}

TEST(ThrtMessages, AreTruncatedAndDroppable) {
  temp_dir dir;
  std::vector<uint8_t> b = base_file();
  // Version 4 gives a failing load with a known message.
  patch_u32(&b, off_version, 4);
  fix_thrt_crc(&b);
  const std::string path = dir.file("t.thrt");
  write_file(path, b);
  thrt_file* f = nullptr;
  char small[8];
  memset(small, 'z', sizeof small);
  const file_memory copy = file_memory::copy;
  EXPECT_EQ(thrt_load(path.c_str(), copy, small, sizeof small, &f),
            HAVREL_E_VERSION);
  // An 8-byte buffer keeps 7 characters of the path and its terminator.
  EXPECT_EQ(std::string(small), path.substr(0, 7));
  // A null buffer with a nonzero size still yields the status.
  EXPECT_EQ(thrt_load(path.c_str(), copy, nullptr, 100, &f), HAVREL_E_VERSION);
  char untouched[4] = "abc";
  // A size of 0 leaves the buffer untouched.
  EXPECT_EQ(thrt_load(path.c_str(), copy, untouched, 0, &f), HAVREL_E_VERSION);
  EXPECT_STREQ(untouched, "abc");
}

// The smallest valid file, from the format table alone: header, one empty
// hash slot, the 65536-entry index, a one-byte pool; every count 0.
std::vector<uint8_t> smallest_by_hand() {
  // The slot table starts right after the 152-byte header, and its one slot fills bytes 152 to
  // 168. The index follows with 65536 entries of 8 bytes, then the one-byte pool.
  const size_t slots_at = 152;
  const size_t index_at = 168;
  const size_t pool_at = index_at + 524288;
  std::vector<uint8_t> b(pool_at + 1, 0);
  const uint8_t magic_bytes[4] = {0x54, 0x52, 0x48, 0x54};
  memcpy(b.data(), magic_bytes, 4);
  // Format version 5.
  patch_u32(&b, 4, 5);
  // file_size is the whole image.
  patch_u64(&b, 8, b.size());
  patch_u32(&b, 28, 1);   // hash_slot_count
  patch_u32(&b, 40, 36);  // crc_offset
  // The tables with count 0 all point at 152, an aligned offset inside the file, where they take
  // no room.
  patch_u64(&b, 56, slots_at);
  patch_u64(&b, 64, slots_at);
  patch_u64(&b, 72, slots_at);
  patch_u64(&b, 80, slots_at);
  patch_u64(&b, 88, pool_at);
  patch_u64(&b, 96, index_at);
  patch_u64(&b, 128, slots_at);
  patch_u64(&b, 136, slots_at);
  // This marks the only slot empty; with record_count 0, any real record index would be out of
  // range.
  patch_u32(&b, slots_at + 12, 0xFFFFFFFFu);
  // The checksum covers bytes 0 to 36 and then 40 to the end, skipping its own word.
  patch_u32(&b, 36,
            crc32c_extend(crc32c(b.data(), 36), b.data() + 40, b.size() - 40));
  return b;
}

TEST(ThrtFile, SmallestValidFileByHand) {
  temp_dir dir;
  const std::vector<uint8_t> hand = smallest_by_hand();
  // 152 + 16 + 524288 + 1 = 524457.
  ASSERT_EQ(hand.size(), 524457u);
  EXPECT_EQ(load_image(load_way::copy, dir, hand).status, HAVREL_OK);

  // The writer's empty file has the same size and the same header words
  // that do not depend on where it puts its tables.
  thrt_writer w;
  std::vector<uint8_t> made;
  std::string error;
  ASSERT_TRUE(w.bytes(&made, &error)) << error;
  ASSERT_EQ(made.size(), hand.size());
  // Only words that do not give table positions are compared; the offset words depend on where
  // each writer places its tables.
  for (size_t off : {size_t{0}, size_t{4}, size_t{8}, size_t{16}, size_t{20},
                     size_t{24}, size_t{28}, size_t{32}, size_t{40}, size_t{44},
                     size_t{144}, size_t{148}}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(get_u32(made, off), get_u32(hand, off));
  }
  EXPECT_EQ(load_image(load_way::copy, dir, made).status, HAVREL_OK);

  // Through the handle: it loads, and reports its counts.
  const std::string path = dir.file("small.thrt");
  write_file(path, hand);
  // Only the threat path is given, so only the threat file loads.
  havrel_options o{sizeof o, path.c_str(), nullptr, nullptr, 0};
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);
  havrel_reader* r = havrel_reader_new(db);
  const havrel_snapshot* s = havrel_reader_enter(r);
  havrel_stats st;
  havrel_get_stats(s, &st);
  EXPECT_EQ(st.loaded, HAVREL_FILE_THRT);
  EXPECT_EQ(st.thrt_format, 5u);
  EXPECT_EQ(st.thrt_hash_slots, 1u);
  EXPECT_EQ(st.thrt_ipv4_ranges, 0u);
  EXPECT_EQ(st.thrt_feeds, 0u);
  // With no feeds, even index 0 has no name.
  EXPECT_EQ(havrel_feed_name(s, 0), nullptr);
  havrel_result res;
  // Neither lookup hits, since the file has no ranges and its only slot is empty.
  EXPECT_EQ(havrel_lookup(s, 0, "10.0.0.1", 8, &res), 0);
  EXPECT_EQ(havrel_lookup(s, 0, "x.example", 9, &res), 0);
  havrel_reader_leave(r);
  havrel_close(db);
}

TEST(ThrtFile, FeedNames) {
  temp_dir dir;
  const std::string path = dir.file("t.thrt");
  write_file(path, base_file());
  havrel_options o{sizeof o, path.c_str(), nullptr, nullptr, 0};
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);
  havrel_reader* r = havrel_reader_new(db);
  const havrel_snapshot* s = havrel_reader_enter(r);
  EXPECT_STREQ(havrel_feed_name(s, 0), "alpha");
  EXPECT_STREQ(havrel_feed_name(s, 1), "beta");
  EXPECT_EQ(havrel_feed_name(s, 2), nullptr);  // index == feed_count
  EXPECT_EQ(havrel_feed_name(s, 0xFFFFFFFFu), nullptr);
  // A null snapshot also yields null.
  EXPECT_EQ(havrel_feed_name(nullptr, 0), nullptr);
  havrel_reader_leave(r);
  havrel_close(db);
}

}  // namespace
