// Prevalence file layout: an 80-byte header (magic, version 3, slot count,
// value count, table offset 80, the enabled word at 40, reporting edges, the
// SipHash key at 48 and 56) followed by the slot table of 16-byte slots
// (hash, count, edges, sources); a hash of 0 marks an empty slot.
#include "writer/prev_writer.h"

#include <string.h>
#include <sys/random.h>

#include <stdexcept>

#include "format/siphash.h"
#include "writer/atomic_file.h"

namespace {

constexpr uint32_t magic = 0x50524556;
constexpr uint32_t version = 3;
constexpr size_t header_size = 80;
constexpr size_t slot_size = 16;
constexpr uint32_t max_probes = 64;
constexpr uint64_t max_slots = 1ull << 31;

void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
uint64_t get_u64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

}  // namespace

prev_writer::prev_writer() {
  uint64_t key[2];
  uint8_t* p = reinterpret_cast<uint8_t*>(key);
  size_t got = 0;
  for (int attempt = 0; attempt < 100 && got < sizeof key; ++attempt) {
    ssize_t n = getrandom(p + got, sizeof key - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got < sizeof key) {
    throw std::runtime_error("prevalence: no random key from getrandom");
  }
  k0_ = key[0];
  k1_ = key[1];
}

prev_writer::prev_writer(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

uint64_t prev_writer::hash_of(std::string_view value) const {
  uint64_t h = siphash13(k0_, k1_, value.data(), value.size());
  return h == 0 ? 1 : h;
}

// Lays the values out in a table of `slots` slots; false when one of them
// would land 64 slots or more after its home slot.
bool prev_writer::place(uint32_t slots, std::vector<uint8_t>* out) const {
  out->assign(header_size + slot_size * uint64_t{slots}, 0);
  uint8_t* base = out->data();
  put_u32(base, magic);
  put_u32(base + 4, version);
  put_u32(base + 16, slots);
  put_u32(base + 20, static_cast<uint32_t>(values_.size()));
  put_u64(base + 32, header_size);
  put_u32(base + 40, enabled_word_);
  put_u32(base + 44, reporting_edges_);
  put_u64(base + 48, k0_);
  put_u64(base + 56, k1_);
  uint8_t* table = base + header_size;
  const uint32_t mask = slots - 1;
  for (const stored_value& v : values_) {
    uint32_t i = static_cast<uint32_t>(v.hash) & mask;
    uint32_t probe = 0;
    while (get_u64(table + slot_size * uint64_t{i}) != 0) {
      if (++probe == max_probes) return false;
      i = (i + 1) & mask;
    }
    uint8_t* s = table + slot_size * uint64_t{i};
    put_u64(s, v.hash);
    put_u32(s + 8, v.counts.count);
    put_u16(s + 12, v.counts.edges);
    put_u16(s + 14, v.counts.sources);
  }
  return true;
}

bool prev_writer::bytes(std::vector<uint8_t>* out, std::string* error) const {
  if (fixed_slots_ != 0) {
    if ((fixed_slots_ & (fixed_slots_ - 1)) != 0) {
      if (error) *error = "prevalence: slot count is not a power of two";
      return false;
    }
    if (fixed_slots_ < values_.size() || !place(fixed_slots_, out)) {
      out->clear();
      if (error) *error = "prevalence: a value lies 64 slots from its home";
      return false;
    }
    return true;
  }
  uint64_t slots = 1;
  while (slots < 2 * uint64_t{values_.size()}) slots <<= 1;
  for (; slots <= max_slots; slots <<= 1) {
    if (place(static_cast<uint32_t>(slots), out)) return true;
  }
  out->clear();
  if (error) *error = "prevalence: too many values for one table";
  return false;
}

bool prev_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> data;
  if (!bytes(&data, error)) return false;
  return write_file_atomic(path, data.data(), data.size(), error);
}
