// Prevalence file layout: an 80-byte header (magic, version 3, slot count,
// value count, table offset 80, the enabled word at 40, reporting edges, the
// SipHash key at 48 and 56) followed by the slot table of 16-byte slots
// (hash, count, edges, sources); a hash of 0 marks an empty slot.
#include "writer/prev_writer.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <stdexcept>

#include "format/layout.h"
#include "format/siphash.h"
#include "writer/atomic_file.h"
#include "writer/unplaceable.h"

namespace {

using namespace prev_layout;

constexpr uint64_t max_slots = 1ull << 31;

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

// Lays the values out in a table of `slots` slots, leaving out those in
// `skip`. Without `failed`, false as soon as one would land 64 slots or more
// after its home slot; with it, such values are collected there instead.
bool prev_writer::place(uint32_t slots, std::vector<uint8_t>* out,
                        const std::vector<bool>* skip,
                        std::vector<uint32_t>* failed) const {
  uint32_t entries = static_cast<uint32_t>(values_.size());
  if (skip != nullptr) {
    for (bool s : *skip) entries -= s ? 1 : 0;
  }
  out->assign(header_size + slot::size * uint64_t{slots}, 0);
  uint8_t* base = out->data();
  store_u32le(base + off_magic, magic);
  store_u32le(base + off_version, version);
  store_u32le(base + off_slot_count, slots);
  store_u32le(base + off_entries, entries);
  store_u64le(base + off_table, header_size);
  store_u32le(base + off_enabled, enabled_word_);
  store_u32le(base + off_reporting_edges, reporting_edges_);
  store_u64le(base + off_k0, k0_);
  store_u64le(base + off_k1, k1_);
  uint8_t* table = base + header_size;
  const uint32_t mask = slots - 1;
  bool all = true;
  for (size_t n = 0; n < values_.size(); ++n) {
    if (skip != nullptr && (*skip)[n]) continue;
    const stored_value& v = values_[n];
    uint32_t i = static_cast<uint32_t>(v.hash) & mask;
    uint32_t probe = 0;
    bool placed = true;
    while (load_u64le(table + slot::size * uint64_t{i} + slot::hash) != 0) {
      if (++probe == slot::max_probes) {
        placed = false;
        break;
      }
      i = (i + 1) & mask;
    }
    if (!placed) {
      if (failed == nullptr) return false;
      failed->push_back(static_cast<uint32_t>(n));
      all = false;
      continue;
    }
    uint8_t* s = table + slot::size * uint64_t{i};
    store_u64le(s + slot::hash, v.hash);
    store_u32le(s + slot::count, v.counts.count);
    store_u16le(s + slot::edges, v.counts.edges);
    store_u16le(s + slot::sources, v.counts.sources);
  }
  return all;
}

// Marks in *skip the values that a table of `slots` slots cannot hold within
// 64 probes of their home slot.
void prev_writer::find_unplaceable(uint32_t slots,
                                   std::vector<bool>* skip) const {
  const uint32_t mask = slots - 1;
  std::vector<uint8_t> scratch;
  mark_unplaceable(
      values_.size(), slot::max_probes,
      [&](uint32_t i) { return static_cast<uint32_t>(values_[i].hash) & mask; },
      [&](const std::vector<bool>& leave_out, std::vector<uint32_t>* failed) {
        return place(slots, &scratch, &leave_out, failed) ? 1 : 0;
      },
      skip);
}

bool prev_writer::bytes(std::vector<uint8_t>* out, std::string* error,
                        std::vector<uint32_t>* unplaceable) const {
  if (unplaceable != nullptr) unplaceable->clear();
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
  uint64_t first = 1;
  while (first < 2 * uint64_t{values_.size()}) first <<= 1;
  if (first > max_slots) {
    if (error) *error = "prevalence: too many values for one table";
    return false;
  }
  const uint64_t largest = std::min(max_slots, first * 4);
  for (uint64_t slots = first; slots <= largest; slots <<= 1) {
    if (place(static_cast<uint32_t>(slots), out)) return true;
  }
  std::vector<bool> skip;
  find_unplaceable(static_cast<uint32_t>(largest), &skip);
  std::vector<uint32_t> left;
  for (size_t i = 0; i < skip.size(); ++i) {
    if (skip[i]) left.push_back(static_cast<uint32_t>(i));
  }
  const size_t count = left.size();
  if (unplaceable != nullptr) *unplaceable = std::move(left);
  if (!leave_out_unplaceable_) {
    out->clear();
    if (error) {
      *error = "prevalence: " + std::to_string(count) +
               " values cannot be placed within 64 slots of their home slot";
    }
    return false;
  }
  return place(static_cast<uint32_t>(largest), out, &skip, nullptr);
}

bool prev_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> data;
  if (!bytes(&data, error)) return false;
  return write_file_atomic(path, data.data(), data.size(), error);
}
