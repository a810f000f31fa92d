// The three file layouts, the single source for the reader, the writers, the
// tools, the tests and the fuzzers: magics, versions, header fields and their
// offsets, entry sizes and entry field offsets, and little-endian load and
// store. Every file is little-endian and read field by field through these
// helpers; nothing casts a file image to a struct.
//
// Header fields are `off_<field>` in the file's namespace; the fields of an
// entry are in a namespace named after the entry (`rec::tags_len`,
// `slot::record`), next to the entry's `size`. A byte offset in any reader,
// writer, tool, test or fuzzer is spelled with these names.
#ifndef ZAVOZER_FORMAT_LAYOUT_H
#define ZAVOZER_FORMAT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

inline uint16_t load_u16le(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32le(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load_u64le(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store_u16le(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void store_u32le(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void store_u64le(uint8_t* p, uint64_t v) { memcpy(p, &v, sizeof v); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the file formats are little-endian and read in place");

// Threat file: a 152-byte header that places every table, then the tables
// in any order, the string pool last.
namespace thrt_layout {
constexpr uint32_t magic = 0x54485254;  // bytes "TRHT"
constexpr uint32_t version = 5;
constexpr size_t header_size = 152;
constexpr uint32_t max_feeds = 64;
// Header field offsets.
constexpr size_t off_magic = 0;
constexpr size_t off_version = 4;
constexpr size_t off_file_size = 8;
constexpr size_t off_record_count = 16;
constexpr size_t off_ipv4_range_count = 20;
constexpr size_t off_ipv6_range_count = 24;
constexpr size_t off_hash_slot_count = 28;
constexpr size_t off_bloom_bits = 32;
constexpr size_t off_crc32c = 36;  // the checksum leaves its own 4 bytes out
constexpr size_t off_after_crc32c = off_crc32c + 4;  // and resumes here
constexpr size_t off_crc_offset = 40;
constexpr size_t off_feed_count = 44;
constexpr size_t off_reserved = 48;
constexpr size_t off_records = 56;
constexpr size_t off_ipv4_ranges = 64;
constexpr size_t off_ipv6_ranges = 72;
constexpr size_t off_hash_slots = 80;
constexpr size_t off_pool = 88;
constexpr size_t off_ipv4_index = 96;
constexpr size_t off_bloom = 104;
constexpr size_t off_feeds = 112;
constexpr size_t off_feed_mask = 120;
constexpr size_t off_ipv4_extra = 128;
constexpr size_t off_ipv6_extra = 136;
constexpr size_t off_ipv4_extra_count = 144;
constexpr size_t off_ipv6_extra_count = 148;

// Record: what a match yields.
namespace rec {
constexpr size_t size = 32;
constexpr size_t confidence = 0;  // u8
constexpr size_t part_flags = 1;  // u8, threat_part | restricted_part
constexpr size_t tlp = 2;         // u8
constexpr size_t restricted_confidence = 3;  // u8
constexpr size_t categories = 4;             // u16
constexpr size_t feeds = 8;                  // u64
constexpr size_t tags_offset = 16;           // u32, pool offset
constexpr size_t tags_len = 20;              // u32, 0 = no tags
constexpr size_t labels_offset = 24;         // u32, pool offset
constexpr size_t labels_len = 28;            // u32, 0 = no labels
constexpr uint8_t threat_part = 1;
constexpr uint8_t restricted_part = 2;
}  // namespace rec

// IPv4 range: u32 addresses, first octet in the most significant byte.
namespace range4 {
constexpr size_t size = 16;
constexpr size_t first = 0;
constexpr size_t last = 4;  // inclusive
constexpr size_t record = 8;
}  // namespace range4

// IPv6 range: 16-byte addresses in network byte order.
namespace range6 {
constexpr size_t size = 40;
constexpr size_t first = 0;
constexpr size_t last = 16;  // inclusive
constexpr size_t record = 32;
}  // namespace range6

// The /16 index: one u64 per value of the first two octets, the first range
// of that /16 in the low half and the number of its ranges in the high half.
namespace v4_index {
constexpr size_t entry_size = 8;
constexpr size_t entries = 65536;
constexpr size_t bytes = entries * entry_size;
inline uint32_t run_start(uint64_t entry) {
  return static_cast<uint32_t>(entry);
}
inline uint32_t run_count(uint64_t entry) {
  return static_cast<uint32_t>(entry >> 32);
}
inline uint64_t entry(uint32_t start, uint32_t count) {
  return uint64_t{count} << 32 | start;
}
}  // namespace v4_index

// Hash slot of a text value.
namespace slot {
constexpr size_t size = 16;
constexpr size_t key = 0;          // u64: CRC32C of the text, high half 0
constexpr size_t text_offset = 8;  // u32: pool offset of the NUL-ended text
constexpr size_t record = 12;      // u32: empty_record marks an empty slot
constexpr uint32_t empty_record = 0xFFFFFFFFu;
// A lookup probes the home slot and the next slots up to this many in all.
constexpr uint32_t max_probes = 128;
}  // namespace slot

// Feed name: NUL-terminated text within its entry.
namespace feed_name {
constexpr size_t size = 64;
}  // namespace feed_name
}  // namespace thrt_layout

// The 32-bit finalizer that spreads a text key over the bloom filter.
inline uint32_t bloom_mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// Overlay file: header, entries, a string pool whose first byte is 0, and
// the CRC32C of everything before it as a 4-byte trailer.
namespace overlay_layout {
constexpr uint32_t magic = 0x4F564C59;  // bytes "YLVO"
constexpr uint32_t version = 2;
constexpr size_t header_size = 32;
constexpr size_t trailer_size = 4;
// Header, no entry, a pool of one byte, the trailer.
constexpr size_t min_size = header_size + 1 + trailer_size;
constexpr uint32_t max_count = 16777216;
constexpr size_t off_magic = 0;
constexpr size_t off_version = 4;
constexpr size_t off_count = 8;

namespace entry {
constexpr size_t size = 40;
constexpr size_t key_hash = 0;      // u64: CRC32C of the key, high half 0
constexpr size_t key_offset = 8;    // u32, pool offset
constexpr size_t key_len = 12;      // u32, at least 1
constexpr size_t op = 16;           // u8: op_list, op_remove or op_tag
constexpr size_t remove = 17;       // u8: remove_value removes, else allows
constexpr size_t confidence = 18;   // u8, op_list
constexpr size_t part_flags = 19;   // u8, op_list and op_tag
constexpr size_t categories = 20;   // u16, op_list
constexpr size_t tags_offset = 24;  // u32, pool offset
constexpr size_t tags_len = 28;     // u32, 0 = no tags
constexpr uint8_t op_list = '+';
constexpr uint8_t op_remove = '-';
constexpr uint8_t op_tag = 'T';
constexpr uint8_t remove_value = 1;
}  // namespace entry
}  // namespace overlay_layout

// Prevalence file: an 80-byte header and a table of slots keyed by
// SipHash-1-3 of the value under the header's key.
namespace prev_layout {
constexpr uint32_t magic = 0x50524556;  // bytes "VERP"
constexpr uint32_t version = 3;
constexpr size_t header_size = 80;
constexpr size_t off_magic = 0;
constexpr size_t off_version = 4;
constexpr size_t off_slot_count = 16;
constexpr size_t off_entries = 20;
constexpr size_t off_table = 32;
constexpr size_t off_enabled = 40;  // 0: the file answers no lookup
constexpr size_t off_reporting_edges = 44;
constexpr size_t off_k0 = 48;
constexpr size_t off_k1 = 56;

namespace slot {
constexpr size_t size = 16;
constexpr size_t hash = 0;      // u64, 0 = empty slot
constexpr size_t count = 8;     // u32
constexpr size_t edges = 12;    // u16
constexpr size_t sources = 14;  // u16
// A value lies within this many slots of its home slot, counting the home.
constexpr uint32_t max_probes = 64;
}  // namespace slot
}  // namespace prev_layout

#endif  // ZAVOZER_FORMAT_LAYOUT_H
