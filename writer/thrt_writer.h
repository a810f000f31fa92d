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
// - The table grows at most twice (four times its first size) to keep that
//   promise. CRC32C is linear, so a feed can forge any number of texts with
//   one key, and no table places 129 of them; doubling on up to 2^30 slots
//   would only cost gigabytes before failing. Texts that still do not fit
//   (every text sharing a home slot, in the largest table, with one that
//   could not be placed) are unplaceable: bytes() refuses them, or leaves
//   them out when set_leave_out_unplaceable(true), and names their indices
//   either way.
// - The bloom filter is sized at about 16 bits per text unless forced; 0
//   texts give no filter.
// - feed_mask defaults to every feed written.
//
// bytes() and write() report the first problem in *error and return false;
// the writer stays usable and unchanged. For files too large to hold twice,
// prepare() decides everything (and counts what the file will hold) and
// emit() hands the bytes out in order, so the file never has to exist in
// memory as a whole.
#ifndef ZAVOZER_WRITER_THRT_WRITER_H
#define ZAVOZER_WRITER_THRT_WRITER_H

#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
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

// Where emit() sends a file: put() receives the bytes in order; patch()
// rewrites bytes already put (the checksum, which covers everything after
// it, is known last). Either returns false to stop, with *error set.
struct thrt_sink {
  std::function<bool(const uint8_t* data, size_t size, std::string* error)> put;
  std::function<bool(uint64_t offset, const uint8_t* data, size_t size,
                     std::string* error)>
      patch;
};

// A sink over a file descriptor: put() writes, patch() uses pwrite. `name`
// goes into error messages.
thrt_sink thrt_fd_sink(int fd, const std::string& name);

// What prepare() decided: sorted ranges, the hash table and the offsets.
struct thrt_plan {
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
  std::vector<ipv4_range> ipv4;
  std::vector<ipv6_range> ipv6;
  std::vector<uint32_t> table;  // text index + 1 per slot; 0 = empty
  uint64_t texts_placed = 0;
  uint64_t records_offset = 0;
  uint64_t ipv4_offset = 0;
  uint64_t ipv6_offset = 0;
  uint64_t slots_offset = 0;
  uint64_t bloom_offset = 0;
  uint64_t feeds_offset = 0;
  uint64_t pool_offset = 0;
  uint64_t file_size = 0;
  uint64_t slots = 0;
  uint64_t bloom_bits = 0;
};

class thrt_writer {
 public:
  // Returns the feed's index. At most 64 feeds of at most 63 bytes without
  // a 0 byte; bytes() refuses anything else.
  uint32_t add_feed(std::string_view name);

  // Returns the index of the record, shared with an identical earlier one.
  uint32_t add_record(const thrt_record& record) {
    return add_record(record, record.tags, record.labels);
  }
  // The same with the tags and labels given apart (those in `record` are
  // not read): no copy of them is made unless the record is new.
  uint32_t add_record(const thrt_record& record, std::string_view tags,
                      std::string_view labels);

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
  // The text added as number `index` (0-based, in the order added).
  std::string_view text_at(size_t index) const {
    return std::string_view(pool_).substr(texts_[index].pool_offset,
                                          texts_[index].length);
  }

  // Writes files without the unplaceable texts instead of refusing them.
  void set_leave_out_unplaceable(bool on) { leave_out_unplaceable_ = on; }
  // Room for `texts` more texts of `bytes` bytes in all, so that adding
  // them never copies what is already there.
  void reserve_texts(size_t texts, uint64_t bytes);

  // The whole file. `unplaceable`, when given, receives the indices (in the
  // order added) of the texts that no allowed table can hold: left out of
  // the file, or the reason it was refused.
  bool bytes(std::vector<uint8_t>* out, std::string* error,
             std::vector<uint32_t>* unplaceable = nullptr) const;
  // bytes(), then an atomic replace of `path`.
  bool write(const std::string& path, std::string* error) const;

  // The decisions of bytes(), without laying the file out; `unplaceable`
  // as for bytes().
  bool prepare(thrt_plan* plan, std::string* error,
               std::vector<uint32_t>* unplaceable = nullptr) const;
  // Lays out a prepared file into `sink`, in order.
  bool emit(const thrt_plan& plan, const thrt_sink& sink,
            std::string* error) const;

 private:
  // A record as stored: its tags and labels live in the pool.
  struct stored_record {
    uint64_t feeds;
    uint64_t tags_offset;
    uint64_t labels_offset;
    uint32_t tags_len;
    uint32_t labels_len;
    uint16_t categories;
    uint8_t confidence;
    uint8_t part_flags;
    uint8_t tlp;
    uint8_t restricted_confidence;
  };
  struct text_entry {
    uint32_t key;
    uint32_t length;
    uint64_t pool_offset;  // of the text in pool_
    uint32_t record;
  };

  uint64_t append_pool(std::string_view text, bool terminate);
  // Places every text not in `skip` (when given). Without `failed` the
  // first text out of reach ends the attempt; with it, such texts are
  // collected there and placing goes on.
  bool place_texts(uint32_t slots, std::vector<uint32_t>* table,
                   std::string* error, const std::vector<bool>* skip = nullptr,
                   std::vector<uint32_t>* failed = nullptr) const;
  bool find_unplaceable(uint32_t slots, std::vector<bool>* skip,
                        std::string* error) const;
  // The steps of prepare(); each returns false with *error on a refusal.
  bool sorted_ranges(thrt_plan* plan, std::string* error) const;
  bool hash_table(std::vector<uint32_t>* table, uint64_t* slots,
                  std::vector<uint32_t>* unplaceable, std::string* error) const;
  bool bloom_size(uint64_t* bits, std::string* error) const;
  void plan_offsets(thrt_plan* plan) const;
  static uint64_t record_hash(const thrt_record& r, std::string_view tags,
                              std::string_view labels);
  bool same_record(const stored_record& s, const thrt_record& r,
                   std::string_view tags, std::string_view labels) const;

  std::vector<std::string> feeds_;
  std::vector<stored_record> records_;
  // Open addressing over records_ (index + 1; 0 = empty), at most half
  // full: identical records are stored once.
  std::vector<uint32_t> record_slots_;
  std::vector<thrt_plan::ipv4_range> ipv4_;
  std::vector<thrt_plan::ipv6_range> ipv6_;
  std::vector<text_entry> texts_;
  std::string pool_;  // tags, labels and value texts, as written to the file
  std::string add_error_;  // the first problem met while adding
  uint64_t feed_mask_ = 0;
  bool feed_mask_set_ = false;
  uint32_t bloom_bits_ = 0;
  bool bloom_bits_set_ = false;
  uint32_t forced_slots_ = 0;
  bool leave_out_unplaceable_ = false;
};

#endif  // ZAVOZER_WRITER_THRT_WRITER_H
