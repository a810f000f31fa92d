// Produces prevalence files: per value a count, an edge count and a source
// count, stored under SipHash-1-3 of the value with the file's own key, in an
// open-addressing table with linear probing.
//
// A reader gives up 64 slots after a value's home slot, so the writer sizes
// the table with at least twice as many slots as values and doubles it, at
// most twice, until every value lies within that reach; with a fixed slot
// count (tests) it fails instead. Under a random key no feed can crowd a
// home slot, but under a key it knows one can: values that even the
// largest table cannot hold (every value sharing a home slot there with one
// that found no slot) are unplaceable, refused or, on request, left out.
#ifndef ZAVOZER_WRITER_PREV_WRITER_H
#define ZAVOZER_WRITER_PREV_WRITER_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct prev_counts {
  uint32_t count = 0;
  uint16_t edges = 0;
  uint16_t sources = 0;
};

class prev_writer {
 public:
  // Keys the table from the system's random source (getrandom); throws
  // std::runtime_error when it cannot.
  prev_writer();
  prev_writer(uint64_t k0, uint64_t k1);

  uint64_t k0() const { return k0_; }
  uint64_t k1() const { return k1_; }
  // The hash a value is stored under (0 becomes 1, as the reader does).
  uint64_t hash_of(std::string_view value) const;

  void add(std::string_view value, prev_counts c) {
    add_hash(hash_of(value), c);
  }
  // Stores a precomputed hash (never 0); lets tests place values at will.
  void add_hash(uint64_t hash, prev_counts c) {
    values_.push_back({hash == 0 ? 1 : hash, c});
  }

  void set_reporting_edges(uint32_t edges) { reporting_edges_ = edges; }
  // The header word at offset 40: 1 by default; 0 makes the file answer no
  // lookups.
  void set_enabled_word(uint32_t word) { enabled_word_ = word; }
  // Forces the slot count (a power of two); 0 chooses it.
  void set_slot_count(uint32_t slots) { fixed_slots_ = slots; }

  // Writes files without the unplaceable values instead of refusing them.
  void set_leave_out_unplaceable(bool on) { leave_out_unplaceable_ = on; }
  size_t size() const { return values_.size(); }

  // `unplaceable`, when given, receives the indices (in the order added) of
  // the values no allowed table can hold.
  bool bytes(std::vector<uint8_t>* out, std::string* error,
             std::vector<uint32_t>* unplaceable = nullptr) const;
  bool write(const std::string& path, std::string* error) const;

 private:
  struct stored_value {
    uint64_t hash;
    prev_counts counts;
  };
  bool place(uint32_t slots, std::vector<uint8_t>* out,
             const std::vector<bool>* skip = nullptr,
             std::vector<uint32_t>* failed = nullptr) const;
  void find_unplaceable(uint32_t slots, std::vector<bool>* skip) const;

  uint64_t k0_;
  uint64_t k1_;
  uint32_t reporting_edges_ = 0;
  uint32_t enabled_word_ = 1;
  uint32_t fixed_slots_ = 0;
  bool leave_out_unplaceable_ = false;
  std::vector<stored_value> values_;
};

#endif  // ZAVOZER_WRITER_PREV_WRITER_H
