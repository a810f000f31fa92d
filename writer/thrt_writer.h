// Produces threat files (.thrt, version 5) that the reader library loads and
// its lookups find.
//
// The caller adds feed names, records, IPv4 and IPv6 ranges and text values;
// bytes() lays the file out and write() replaces a path atomically with it.
//
// - Records: identical records (every field and the tags and labels texts)
//   are stored once; add_record returns the index to use.
// - IPv4 ranges may be added in any order; they are sorted and must not
//   overlap (an overlap is an error: merging is the caller's business). A
//   range that spans several /16s is stored once and shared by the index
//   runs of every /16 it touches.
// - IPv6 ranges likewise, in unsigned 128-bit order.
// - Text values are stored under the CRC32C of their exact bytes in an
//   open-addressing table. A text that parses as an IPv4 or IPv6 address is
//   refused (lookups never search the table for addresses), and so is the
//   same text twice. The slot count is chosen so that every text lies fewer
//   than 128 slots from its home slot, which is as far as a lookup probes;
//   a forced slot count that cannot keep that promise is an error, never a
//   file with an unreachable text.
// - The bloom filter is sized at about 16 bits per text unless forced; 0
//   texts give no filter.
// - feed_mask defaults to every feed written.
//
// bytes() and write() report the first problem in *error and return false;
// the writer stays usable and unchanged.
#ifndef ZAVOZER_WRITER_THRT_WRITER_H
#define ZAVOZER_WRITER_THRT_WRITER_H

#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct thrt_record {
  uint8_t confidence = 0;
  uint8_t part_flags = 0;  // bit 0 threat part, bit 1 restricted part
  uint8_t tlp = 0;         // 1 clear, 2 green, 4 amber, 8 red
  uint8_t restricted_confidence = 0;
  uint16_t categories = 0;
  uint64_t feeds = 0;  // bit i: feed i (order of add_feed)
  std::string tags;    // JSON text; empty = none
  std::string labels;  // JSON text; empty = none
};

using ipv6_address = std::array<uint8_t, 16>;

class thrt_writer {
 public:
  // Returns the feed's index. At most 64 feeds of at most 63 bytes without
  // a 0 byte; bytes() refuses anything else.
  uint32_t add_feed(std::string_view name);

  // Returns the index of the record, shared with an identical earlier one.
  uint32_t add_record(const thrt_record& record);

  // Inclusive ranges; `record` is an index from add_record.
  void add_ipv4(uint32_t first, uint32_t last, uint32_t record);
  void add_ipv6(const ipv6_address& first, const ipv6_address& last,
                uint32_t record);
  // A text value (not empty, no 0 byte, at most 4096 bytes, not an address).
  void add_text(std::string_view text, uint32_t record);

  // Convenience forms that add the record first.
  void add_ipv4(uint32_t first, uint32_t last, const thrt_record& r) {
    add_ipv4(first, last, add_record(r));
  }
  void add_text(std::string_view text, const thrt_record& r) {
    add_text(text, add_record(r));
  }

  // Overrides for tests and special files.
  void set_feed_mask(uint64_t mask) {
    feed_mask_ = mask;
    feed_mask_set_ = true;
  }
  // 0 = no filter; otherwise a power of two of at least 64.
  void set_bloom_bits(uint32_t bits) {
    bloom_bits_ = bits;
    bloom_bits_set_ = true;
  }
  // A power of two; 0 returns to the automatic choice.
  void set_hash_slots(uint32_t slots) { forced_slots_ = slots; }

  size_t record_count() const { return records_.size(); }
  size_t text_count() const { return texts_.size(); }

  // The whole file.
  bool bytes(std::vector<uint8_t>* out, std::string* error) const;
  // bytes(), then an atomic replace of `path`.
  bool write(const std::string& path, std::string* error) const;

 private:
  struct stored_record {
    thrt_record fields;
    uint32_t tags_offset;
    uint32_t labels_offset;
  };
  struct ipv4_range {
    uint32_t first;
    uint32_t last;
    uint32_t record;
  };
  struct ipv6_range {
    ipv6_address first;
    ipv6_address last;
    uint32_t record;
  };
  struct text_entry {
    uint32_t key;
    uint32_t length;
    uint64_t pool_offset;  // of the text in pool_
    uint32_t record;
  };

  // Where each table goes; every offset is 8-byte aligned.
  struct file_plan {
    uint64_t records_offset;
    uint64_t ipv4_offset;
    uint64_t ipv6_offset;
    uint64_t slots_offset;
    uint64_t bloom_offset;
    uint64_t feeds_offset;
    uint64_t pool_offset;
    uint64_t file_size;
    uint64_t slots;
    uint64_t bloom_bits;
  };

  uint64_t append_pool(std::string_view text, bool terminate);
  bool place_texts(uint32_t slots, std::vector<uint32_t>* table,
                   std::string* error) const;
  // The steps of bytes(); each returns false with *error on a refusal.
  bool sorted_ranges(std::vector<ipv4_range>* v4, std::vector<ipv6_range>* v6,
                     std::string* error) const;
  bool hash_table(std::vector<uint32_t>* table, uint64_t* slots,
                  std::string* error) const;
  bool bloom_size(uint64_t* bits, std::string* error) const;
  file_plan plan(size_t ipv4_count, size_t ipv6_count, uint64_t slots,
                 uint64_t bloom_bits) const;
  void write_header(uint8_t* f, const file_plan& p, size_t ipv4_count,
                    size_t ipv6_count) const;
  void write_records(uint8_t* f, const file_plan& p) const;
  void write_slots(uint8_t* f, const file_plan& p,
                   const std::vector<uint32_t>& table) const;

  std::vector<std::string> feeds_;
  std::vector<stored_record> records_;
  std::unordered_map<std::string, uint32_t> record_ids_;
  std::vector<ipv4_range> ipv4_;
  std::vector<ipv6_range> ipv6_;
  std::vector<text_entry> texts_;
  std::string pool_;  // tags, labels and value texts, as written to the file
  std::string add_error_;  // the first problem met while adding
  uint64_t feed_mask_ = 0;
  bool feed_mask_set_ = false;
  uint32_t bloom_bits_ = 0;
  bool bloom_bits_set_ = false;
  uint32_t forced_slots_ = 0;
};

#endif  // ZAVOZER_WRITER_THRT_WRITER_H
