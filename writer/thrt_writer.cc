// Lays out a threat file: header, /16 index, records, ranges, hash slots,
// bloom filter, feed names and the string pool, in that order, every table
// 8-byte aligned; the CRC32C is computed last over the finished bytes.
//
// Texts, tags and labels go into the pool as they are added, so building a
// file copies each text once more at the end and nothing else. The hash
// table is filled by linear probing in the order the texts were added.
#include "writer/thrt_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "format/address.h"
#include "format/crc32c.h"
#include "format/layout.h"
#include "writer/atomic_file.h"

namespace {

using namespace thrt_layout;

std::string ipv4_text(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
           (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

std::string ipv6_text(const ipv6_address& a) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < 16; i += 2) {
    snprintf(buf, sizeof buf, i == 0 ? "%x" : ":%x", (a[i] << 8) | a[i + 1]);
    s += buf;
  }
  return s;
}

uint64_t round_up8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

uint64_t next_power_of_two(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// Most slots a table may have: the header holds the count as a positive i32.
constexpr uint64_t max_slots = uint64_t{1} << 30;

// Why the reader would refuse a value outright, or nullptr.
const char* argument_refusal(std::string_view text) {
  if (text.empty()) return "invalid argument";
  if (text.size() > max_value_bytes) return "value too long";
  if (text.find('\0') != std::string_view::npos) return "invalid argument";
  return nullptr;
}

// A lookup never searches the texts for an address: it belongs in a range.
bool is_address(std::string_view text) {
  uint32_t v4;
  uint8_t v6[16];
  return address_form(text.data(), text.size(), &v4, v6) != value_form::text;
}

}  // namespace

uint32_t thrt_writer::add_feed(std::string_view name) {
  if (add_error_.empty()) {
    if (feeds_.size() >= max_feeds) {
      add_error_ = "more than 64 feeds";
    } else if (name.size() >= feed_name::size ||
               name.find('\0') != std::string_view::npos) {
      add_error_ = "feed name \"" + std::string(name) +
                   "\": longer than 63 bytes or holds a 0 byte";
    }
  }
  feeds_.emplace_back(name);
  return static_cast<uint32_t>(feeds_.size() - 1);
}

uint64_t thrt_writer::append_pool(std::string_view text, bool terminate) {
  const uint64_t offset = pool_.size();
  pool_.append(text);
  if (terminate) pool_.push_back('\0');
  return offset;
}

uint32_t thrt_writer::add_record(const thrt_record& r) {
  std::string id;
  id.reserve(24 + r.tags.size() + r.labels.size());
  const uint8_t fixed[6] = {r.confidence,
                            r.part_flags,
                            r.tlp,
                            r.restricted_confidence,
                            static_cast<uint8_t>(r.categories),
                            static_cast<uint8_t>(r.categories >> 8)};
  id.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
  id.append(reinterpret_cast<const char*>(&r.feeds), sizeof r.feeds);
  const uint64_t tags_len = r.tags.size();
  id.append(reinterpret_cast<const char*>(&tags_len), sizeof tags_len);
  id += r.tags;
  id += r.labels;
  auto [it, inserted] = record_ids_.try_emplace(
      std::move(id), static_cast<uint32_t>(records_.size()));
  if (!inserted) return it->second;
  stored_record s{r, 0, 0};
  // Offsets past 4 GiB do not fit the record; bytes() refuses such a pool.
  if (!r.tags.empty()) {
    s.tags_offset = static_cast<uint32_t>(append_pool(r.tags, false));
  }
  if (!r.labels.empty()) {
    s.labels_offset = static_cast<uint32_t>(append_pool(r.labels, false));
  }
  records_.push_back(std::move(s));
  return it->second;
}

void thrt_writer::add_ipv4(uint32_t first, uint32_t last, uint32_t record) {
  if (first > last && add_error_.empty()) {
    add_error_ = "IPv4 range " + ipv4_text(first) + " - " + ipv4_text(last) +
                 ": first above last";
  }
  ipv4_.push_back({first, last, record});
}

void thrt_writer::add_ipv6(const ipv6_address& first, const ipv6_address& last,
                           uint32_t record) {
  if (first > last && add_error_.empty()) {
    add_error_ = "IPv6 range " + ipv6_text(first) + " - " + ipv6_text(last) +
                 ": first above last";
  }
  ipv6_.push_back({first, last, record});
}

void thrt_writer::add_text(std::string_view text, uint32_t record) {
  if (add_error_.empty()) {
    if (const char* why = argument_refusal(text)) {
      add_error_ =
          "text value \"" + std::string(text.substr(0, 64)) + "\": " + why;
    } else if (is_address(text)) {
      add_error_ = "text value \"" + std::string(text) +
                   "\" is an address; add it as a range";
    }
  }
  const uint32_t key = crc32c(text.data(), text.size());
  const uint64_t offset = append_pool(text, true);
  texts_.push_back({key, static_cast<uint32_t>(text.size()), offset, record});
}

bool thrt_writer::place_texts(uint32_t slots, std::vector<uint32_t>* table,
                              std::string* error) const {
  table->assign(slots, 0);  // text index + 1; 0 = empty
  const uint32_t mask = slots - 1;
  uint32_t* t = table->data();
  for (size_t i = 0; i < texts_.size(); ++i) {
    const text_entry& e = texts_[i];
    uint32_t s = e.key & mask;
    uint32_t step = 0;
    while (t[s] != 0) {
      const text_entry& o = texts_[t[s] - 1];
      if (o.key == e.key && o.length == e.length &&
          memcmp(pool_.data() + o.pool_offset, pool_.data() + e.pool_offset,
                 e.length) == 0) {
        *error = "text value \"" +
                 pool_.substr(e.pool_offset, std::min<uint32_t>(e.length, 64)) +
                 "\" added twice";
        return false;
      }
      if (++step >= slot::max_probes) return false;
      s = (s + 1) & mask;
    }
    t[s] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

// Sorts the ranges and checks their records and that none overlap.
bool thrt_writer::sorted_ranges(std::vector<ipv4_range>* v4,
                                std::vector<ipv6_range>* v6,
                                std::string* error) const {
  const uint32_t record_count = static_cast<uint32_t>(records_.size());
  *v4 = ipv4_;
  std::sort(v4->begin(), v4->end(),
            [](const ipv4_range& a, const ipv4_range& b) {
              return a.first < b.first;
            });
  *v6 = ipv6_;
  std::sort(v6->begin(), v6->end(),
            [](const ipv6_range& a, const ipv6_range& b) {
              return a.first < b.first;
            });
  if (v4->size() > INT32_MAX || v6->size() > INT32_MAX) {
    *error = "too many ranges";
    return false;
  }
  const std::vector<ipv4_range>& a = *v4;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].record >= record_count) {
      *error = "IPv4 range " + ipv4_text(a[i].first) + ": no record " +
               std::to_string(a[i].record);
      return false;
    }
    if (i > 0 && a[i].first <= a[i - 1].last) {
      *error = "IPv4 ranges " + ipv4_text(a[i - 1].first) + " - " +
               ipv4_text(a[i - 1].last) + " and " + ipv4_text(a[i].first) +
               " - " + ipv4_text(a[i].last) + " overlap";
      return false;
    }
  }
  const std::vector<ipv6_range>& b = *v6;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i].record >= record_count) {
      *error = "IPv6 range " + ipv6_text(b[i].first) + ": no record " +
               std::to_string(b[i].record);
      return false;
    }
    if (i > 0 && b[i].first <= b[i - 1].last) {
      *error = "IPv6 ranges " + ipv6_text(b[i - 1].first) + " and " +
               ipv6_text(b[i].first) + " overlap";
      return false;
    }
  }
  return true;
}

// Places every text: in the forced slot count, or in the smallest table at
// most 70 % full where every text lies within a lookup's reach.
bool thrt_writer::hash_table(std::vector<uint32_t>* table, uint64_t* slots,
                             std::string* error) const {
  std::string dup;
  if (forced_slots_ != 0) {
    if ((forced_slots_ & (forced_slots_ - 1)) != 0 ||
        forced_slots_ > max_slots) {
      *error = "hash slot count " + std::to_string(forced_slots_) +
               " is not a power of two up to 2^30";
      return false;
    }
    *slots = forced_slots_;
    if (place_texts(forced_slots_, table, &dup)) return true;
    *error = !dup.empty() ? dup
                          : "hash slot count " + std::to_string(forced_slots_) +
                                " leaves a text 128 or more slots from its " +
                                "home slot";
    return false;
  }
  // At most 70 % full, linear probing stays short (under 2.2 slots on
  // average for a hit, and misses rarely get past the bloom filter), and the
  // table costs 23 to 46 bytes per text. A table where some text would lie
  // out of reach is doubled.
  uint64_t n = next_power_of_two(
      std::max<uint64_t>(1, texts_.size() + (texts_.size() * 3 + 6) / 7));
  for (; n <= max_slots; n *= 2) {
    if (place_texts(static_cast<uint32_t>(n), table, &dup)) {
      *slots = n;
      return true;
    }
    if (!dup.empty()) {
      *error = dup;
      return false;
    }
  }
  *error = "too many text values";
  return false;
}

// About 16 bits per text unless forced; 0 texts give no filter.
bool thrt_writer::bloom_size(uint64_t* bits, std::string* error) const {
  if (bloom_bits_set_) {
    *bits = bloom_bits_;
    if (*bits != 0 && (*bits < 64 || (*bits & (*bits - 1)) != 0)) {
      *error = "bloom filter of " + std::to_string(*bits) +
               " bits, not a power of two of at least 64";
      return false;
    }
  } else if (texts_.empty()) {
    *bits = 0;
  } else {
    *bits = std::min<uint64_t>(
        uint64_t{1} << 31,
        next_power_of_two(std::max<uint64_t>(64, 16 * texts_.size())));
  }
  return true;
}

thrt_writer::file_plan thrt_writer::plan(size_t ipv4_count, size_t ipv6_count,
                                         uint64_t slots,
                                         uint64_t bloom_bits) const {
  file_plan p{};
  p.slots = slots;
  p.bloom_bits = bloom_bits;
  p.records_offset = header_size + v4_index::bytes;
  p.ipv4_offset = p.records_offset + records_.size() * rec::size;
  p.ipv6_offset = p.ipv4_offset + ipv4_count * range4::size;
  p.slots_offset = p.ipv6_offset + ipv6_count * range6::size;
  p.bloom_offset = p.slots_offset + slots * slot::size;
  p.feeds_offset = round_up8(p.bloom_offset + bloom_bits / 8);
  p.pool_offset = p.feeds_offset + feeds_.size() * feed_name::size;
  p.file_size = p.pool_offset + std::max<uint64_t>(1, pool_.size());
  return p;
}

void thrt_writer::write_header(uint8_t* f, const file_plan& p,
                               size_t ipv4_count, size_t ipv6_count) const {
  const uint64_t feed_mask = feed_mask_set_ ? feed_mask_
                             : feeds_.size() >= 64
                                 ? ~uint64_t{0}
                                 : (uint64_t{1} << feeds_.size()) - 1;
  store_u32le(f + off_magic, magic);
  store_u32le(f + off_version, version);
  store_u64le(f + off_file_size, p.file_size);
  store_u32le(f + off_record_count, static_cast<uint32_t>(records_.size()));
  store_u32le(f + off_ipv4_range_count, static_cast<uint32_t>(ipv4_count));
  store_u32le(f + off_ipv6_range_count, static_cast<uint32_t>(ipv6_count));
  store_u32le(f + off_hash_slot_count, static_cast<uint32_t>(p.slots));
  store_u32le(f + off_bloom_bits, static_cast<uint32_t>(p.bloom_bits));
  store_u32le(f + off_crc_offset, off_crc32c);
  store_u32le(f + off_feed_count, static_cast<uint32_t>(feeds_.size()));
  store_u64le(f + off_records, p.records_offset);
  store_u64le(f + off_ipv4_ranges, p.ipv4_offset);
  store_u64le(f + off_ipv6_ranges, p.ipv6_offset);
  store_u64le(f + off_hash_slots, p.slots_offset);
  store_u64le(f + off_pool, p.pool_offset);
  store_u64le(f + off_ipv4_index, header_size);
  store_u64le(f + off_bloom, p.bloom_offset);
  store_u64le(f + off_feeds, p.feeds_offset);
  store_u64le(f + off_feed_mask, feed_mask);
  // The second range tables stay empty; their offsets only need to be
  // aligned and inside the file.
  store_u64le(f + off_ipv4_extra, p.pool_offset);
  store_u64le(f + off_ipv6_extra, p.pool_offset);
}

void thrt_writer::write_records(uint8_t* f, const file_plan& p) const {
  for (size_t i = 0; i < records_.size(); ++i) {
    const stored_record& s = records_[i];
    uint8_t* r = f + p.records_offset + i * rec::size;
    r[rec::confidence] = s.fields.confidence;
    r[rec::part_flags] = s.fields.part_flags;
    r[rec::tlp] = s.fields.tlp;
    r[rec::restricted_confidence] = s.fields.restricted_confidence;
    store_u16le(r + rec::categories, s.fields.categories);
    store_u64le(r + rec::feeds, s.fields.feeds);
    store_u32le(r + rec::tags_offset, s.tags_offset);
    store_u32le(r + rec::tags_len, static_cast<uint32_t>(s.fields.tags.size()));
    store_u32le(r + rec::labels_offset, s.labels_offset);
    store_u32le(r + rec::labels_len,
                static_cast<uint32_t>(s.fields.labels.size()));
  }
}

// The hash slots, and the three bloom bits of every text placed.
void thrt_writer::write_slots(uint8_t* f, const file_plan& p,
                              const std::vector<uint32_t>& table) const {
  uint8_t* bloom = f + p.bloom_offset;
  const uint32_t bloom_m = static_cast<uint32_t>(p.bloom_bits - 1);
  for (uint64_t s = 0; s < p.slots; ++s) {
    uint8_t* e = f + p.slots_offset + s * slot::size;
    if (table[s] == 0) {
      store_u32le(e + slot::record, slot::empty_record);
      continue;
    }
    const text_entry& t = texts_[table[s] - 1];
    store_u64le(e + slot::key, t.key);
    store_u32le(e + slot::text_offset, static_cast<uint32_t>(t.pool_offset));
    store_u32le(e + slot::record, t.record);
    if (p.bloom_bits != 0) {
      const uint32_t k = t.key;
      const uint32_t d = bloom_mix(k) | 1;
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t bit = (k + j * d) & bloom_m;
        bloom[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
}

namespace {

// The /16 index: the sorted ranges that touch a /16 are consecutive, so each
// run is a start and a count; a range spanning several /16s is shared.
template <typename range>
void write_index(uint8_t* index, const std::vector<range>& v4) {
  std::vector<uint32_t> run_start(v4_index::entries, 0);
  std::vector<uint32_t> run_count(v4_index::entries, 0);
  for (size_t i = 0; i < v4.size(); ++i) {
    for (uint32_t p = v4[i].first >> 16; p <= (v4[i].last >> 16); ++p) {
      if (run_count[p]++ == 0) run_start[p] = static_cast<uint32_t>(i);
    }
  }
  for (size_t p = 0; p < v4_index::entries; ++p) {
    store_u64le(index + p * v4_index::entry_size,
                v4_index::entry(run_start[p], run_count[p]));
  }
}

template <typename range>
void write_ipv4(uint8_t* at, const std::vector<range>& v4) {
  for (size_t i = 0; i < v4.size(); ++i, at += range4::size) {
    store_u32le(at + range4::first, v4[i].first);
    store_u32le(at + range4::last, v4[i].last);
    store_u32le(at + range4::record, v4[i].record);
  }
}

template <typename range>
void write_ipv6(uint8_t* at, const std::vector<range>& v6) {
  for (size_t i = 0; i < v6.size(); ++i, at += range6::size) {
    memcpy(at + range6::first, v6[i].first.data(), 16);
    memcpy(at + range6::last, v6[i].last.data(), 16);
    store_u32le(at + range6::record, v6[i].record);
  }
}

}  // namespace

bool thrt_writer::bytes(std::vector<uint8_t>* out, std::string* error) const {
  std::string problem;
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  out->clear();
  if (!add_error_.empty()) return fail(add_error_);
  if (records_.size() > UINT32_MAX - 1) return fail("too many records");
  std::vector<ipv4_range> v4;
  std::vector<ipv6_range> v6;
  if (!sorted_ranges(&v4, &v6, &problem)) return fail(problem);
  for (const text_entry& e : texts_) {
    if (e.record >= records_.size()) {
      return fail("text value \"" + pool_.substr(e.pool_offset, e.length) +
                  "\": no record " + std::to_string(e.record));
    }
  }
  std::vector<uint32_t> table;
  uint64_t slots;
  if (!hash_table(&table, &slots, &problem)) return fail(problem);
  uint64_t bloom_bits;
  if (!bloom_size(&bloom_bits, &problem)) return fail(problem);
  if (pool_.size() > UINT32_MAX) return fail("string pool above 4 GiB");

  const file_plan p = plan(v4.size(), v6.size(), slots, bloom_bits);
  out->assign(p.file_size, 0);
  uint8_t* f = out->data();
  write_header(f, p, v4.size(), v6.size());
  write_index(f + header_size, v4);
  write_records(f, p);
  write_ipv4(f + p.ipv4_offset, v4);
  write_ipv6(f + p.ipv6_offset, v6);
  write_slots(f, p, table);
  for (size_t i = 0; i < feeds_.size(); ++i) {
    memcpy(f + p.feeds_offset + i * feed_name::size, feeds_[i].data(),
           feeds_[i].size());
  }
  if (!pool_.empty()) memcpy(f + p.pool_offset, pool_.data(), pool_.size());

  const uint32_t crc =
      crc32c_extend(crc32c(f, off_crc32c), f + off_after_crc32c,
                    p.file_size - off_after_crc32c);
  store_u32le(f + off_crc32c, crc);
  return true;
}

bool thrt_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> file;
  if (!bytes(&file, error)) return false;
  return write_file_atomic(path, file.data(), file.size(), error);
}
