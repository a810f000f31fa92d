// The three file layouts, the single source for the reader, the writers, the
// tools, the tests and the fuzzers: magics, versions, header fields and their
// offsets, entry sizes, and little-endian load and store. Every file is
// little-endian and read field by field through these helpers.
#ifndef ZAVOZER_FORMAT_LAYOUT_H
#define ZAVOZER_FORMAT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Little-endian reads and writes of file bytes (never cast a file image to a
// struct).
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

// Threat file: header layout.
namespace thrt_layout {
constexpr uint32_t magic = 0x54485254;
constexpr uint32_t version = 5;
constexpr size_t header_size = 152;
constexpr size_t index_entries = 65536;
constexpr size_t index_bytes = index_entries * 8;
constexpr size_t record_size = 32;
constexpr size_t ipv4_range_size = 16;
constexpr size_t ipv6_range_size = 40;
constexpr size_t slot_size = 16;
constexpr size_t feed_name_size = 64;
constexpr uint32_t max_feeds = 64;
constexpr uint32_t empty_slot = 0xFFFFFFFFu;
constexpr uint32_t max_probes = 128;
// Header field offsets.
constexpr size_t off_magic = 0;
constexpr size_t off_version = 4;
constexpr size_t off_file_size = 8;
constexpr size_t off_record_count = 16;
constexpr size_t off_ipv4_range_count = 20;
constexpr size_t off_ipv6_range_count = 24;
constexpr size_t off_hash_slot_count = 28;
constexpr size_t off_bloom_bits = 32;
constexpr size_t off_crc32c = 36;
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

// Overlay file.
namespace overlay_layout {
constexpr uint32_t magic = 0x4F564C59;
constexpr uint32_t version = 2;
constexpr size_t header_size = 32;
constexpr size_t entry_size = 40;
constexpr uint32_t max_count = 16777216;
constexpr uint32_t empty_slot = 0xFFFFFFFFu;
}  // namespace overlay_layout

// Prevalence file.
namespace prev_layout {
constexpr uint32_t magic = 0x50524556;
constexpr uint32_t version = 3;
constexpr size_t header_size = 80;
constexpr size_t slot_size = 16;
constexpr uint32_t max_probes = 64;
constexpr size_t off_slot_count = 16;
constexpr size_t off_entries = 20;
constexpr size_t off_table = 32;
constexpr size_t off_enabled = 40;
constexpr size_t off_reporting_edges = 44;
constexpr size_t off_k0 = 48;
constexpr size_t off_k1 = 56;
}  // namespace prev_layout

#endif  // ZAVOZER_FORMAT_LAYOUT_H
