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

#include "format/crc32c.h"
#include "reader/havrel.h"
#include "format/layout.h"
#include "writer/atomic_file.h"

namespace {

using namespace thrt_layout;

void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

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

enum class place_result { ok, too_far, duplicate };

}  // namespace

uint32_t thrt_writer::add_feed(std::string_view name) {
  if (add_error_.empty()) {
    if (feeds_.size() >= max_feeds) {
      add_error_ = "more than 64 feeds";
    } else if (name.size() >= feed_name_size ||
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
  if (!r.tags.empty())
    s.tags_offset = static_cast<uint32_t>(append_pool(r.tags, false));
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
  havrel_value v;
  const int status = havrel_parse_value(text.data(), text.size(), &v);
  if (add_error_.empty()) {
    if (status != HAVREL_OK) {
      add_error_ = "text value \"" + std::string(text.substr(0, 64)) +
                   "\": " + havrel_strerror(status);
    } else if (v.kind != HAVREL_KIND_TEXT) {
      add_error_ = "text value \"" + std::string(text) +
                   "\" is an address; add it as a range";
    }
  }
  const uint32_t key = status == HAVREL_OK && v.key_valid != 0
                           ? static_cast<uint32_t>(v.key)
                           : crc32c(text.data(), text.size());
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
      if (++step >= max_probes) return false;
      s = (s + 1) & mask;
    }
    t[s] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

bool thrt_writer::bytes(std::vector<uint8_t>* out, std::string* error) const {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  out->clear();
  if (!add_error_.empty()) return fail(add_error_);
  if (records_.size() > UINT32_MAX - 1) return fail("too many records");
  const uint32_t record_count = static_cast<uint32_t>(records_.size());

  // Ranges: sorted, records known, no overlaps.
  std::vector<ipv4_range> v4 = ipv4_;
  std::sort(v4.begin(), v4.end(), [](const ipv4_range& a, const ipv4_range& b) {
    return a.first < b.first;
  });
  std::vector<ipv6_range> v6 = ipv6_;
  std::sort(v6.begin(), v6.end(), [](const ipv6_range& a, const ipv6_range& b) {
    return a.first < b.first;
  });
  if (v4.size() > INT32_MAX || v6.size() > INT32_MAX) {
    return fail("too many ranges");
  }
  for (size_t i = 0; i < v4.size(); ++i) {
    if (v4[i].record >= record_count) {
      return fail("IPv4 range " + ipv4_text(v4[i].first) + ": no record " +
                  std::to_string(v4[i].record));
    }
    if (i > 0 && v4[i].first <= v4[i - 1].last) {
      return fail("IPv4 ranges " + ipv4_text(v4[i - 1].first) + " - " +
                  ipv4_text(v4[i - 1].last) + " and " + ipv4_text(v4[i].first) +
                  " - " + ipv4_text(v4[i].last) + " overlap");
    }
  }
  for (size_t i = 0; i < v6.size(); ++i) {
    if (v6[i].record >= record_count) {
      return fail("IPv6 range " + ipv6_text(v6[i].first) + ": no record " +
                  std::to_string(v6[i].record));
    }
    if (i > 0 && v6[i].first <= v6[i - 1].last) {
      return fail("IPv6 ranges " + ipv6_text(v6[i - 1].first) + " and " +
                  ipv6_text(v6[i].first) + " overlap");
    }
  }
  for (const text_entry& e : texts_) {
    if (e.record >= record_count) {
      return fail("text value \"" + pool_.substr(e.pool_offset, e.length) +
                  "\": no record " + std::to_string(e.record));
    }
  }

  // Hash table.
  std::vector<uint32_t> table;
  uint64_t slots;
  if (forced_slots_ != 0) {
    if ((forced_slots_ & (forced_slots_ - 1)) != 0 ||
        forced_slots_ > max_slots) {
      return fail("hash slot count " + std::to_string(forced_slots_) +
                  " is not a power of two up to 2^30");
    }
    slots = forced_slots_;
    std::string dup;
    if (!place_texts(forced_slots_, &table, &dup)) {
      if (!dup.empty()) return fail(dup);
      return fail("hash slot count " + std::to_string(forced_slots_) +
                  " leaves a text 128 or more slots from its home slot");
    }
  } else {
    // A table at most 70 % full: linear probing stays short (under 2.2
    // slots on average for a hit, and misses rarely get past the bloom
    // filter), and the table costs 23 to 46 bytes per text. A table where
    // some text would lie out of reach is doubled.
    slots = next_power_of_two(
        std::max<uint64_t>(1, texts_.size() + (texts_.size() * 3 + 6) / 7));
    for (;;) {
      if (slots > max_slots) return fail("too many text values");
      std::string dup;
      if (place_texts(static_cast<uint32_t>(slots), &table, &dup)) break;
      if (!dup.empty()) return fail(dup);
      slots *= 2;
    }
  }

  uint64_t bloom_bits;
  if (bloom_bits_set_) {
    bloom_bits = bloom_bits_;
    if (bloom_bits != 0 &&
        (bloom_bits < 64 || (bloom_bits & (bloom_bits - 1)) != 0)) {
      return fail("bloom filter of " + std::to_string(bloom_bits) +
                  " bits, not a power of two of at least 64");
    }
  } else if (texts_.empty()) {
    bloom_bits = 0;
  } else {
    bloom_bits = std::min<uint64_t>(
        uint64_t{1} << 31,
        next_power_of_two(std::max<uint64_t>(64, 16 * texts_.size())));
  }

  // Layout.
  const uint64_t pool_bytes = std::max<uint64_t>(1, pool_.size());
  if (pool_bytes > UINT32_MAX) return fail("string pool above 4 GiB");
  const uint64_t index_offset = header_size;
  const uint64_t records_offset = index_offset + index_bytes;
  const uint64_t ipv4_offset =
      records_offset + uint64_t{record_count} * record_size;
  const uint64_t ipv6_offset = ipv4_offset + v4.size() * ipv4_range_size;
  const uint64_t slots_offset = ipv6_offset + v6.size() * ipv6_range_size;
  const uint64_t bloom_offset = slots_offset + slots * slot_size;
  const uint64_t feeds_offset = round_up8(bloom_offset + bloom_bits / 8);
  const uint64_t pool_offset = feeds_offset + feeds_.size() * feed_name_size;
  const uint64_t file_size = pool_offset + pool_bytes;

  out->assign(file_size, 0);
  uint8_t* f = out->data();
  const uint64_t feed_mask = feed_mask_set_ ? feed_mask_
                             : feeds_.size() >= 64
                                 ? ~uint64_t{0}
                                 : (uint64_t{1} << feeds_.size()) - 1;
  put_u32(f + off_magic, magic);
  put_u32(f + off_version, version);
  put_u64(f + off_file_size, file_size);
  put_u32(f + off_record_count, record_count);
  put_u32(f + off_ipv4_range_count, static_cast<uint32_t>(v4.size()));
  put_u32(f + off_ipv6_range_count, static_cast<uint32_t>(v6.size()));
  put_u32(f + off_hash_slot_count, static_cast<uint32_t>(slots));
  put_u32(f + off_bloom_bits, static_cast<uint32_t>(bloom_bits));
  put_u32(f + off_crc_offset, off_crc32c);
  put_u32(f + off_feed_count, static_cast<uint32_t>(feeds_.size()));
  put_u64(f + off_records, records_offset);
  put_u64(f + off_ipv4_ranges, ipv4_offset);
  put_u64(f + off_ipv6_ranges, ipv6_offset);
  put_u64(f + off_hash_slots, slots_offset);
  put_u64(f + off_pool, pool_offset);
  put_u64(f + off_ipv4_index, index_offset);
  put_u64(f + off_bloom, bloom_offset);
  put_u64(f + off_feeds, feeds_offset);
  put_u64(f + off_feed_mask, feed_mask);
  // The second range tables stay empty; their offsets only need to be
  // aligned and inside the file.
  put_u64(f + off_ipv4_extra, pool_offset);
  put_u64(f + off_ipv6_extra, pool_offset);

  // /16 index: the sorted ranges that touch a /16 are consecutive, so each
  // run is a start and a count; a range spanning several /16s is shared.
  uint8_t* index = f + index_offset;
  std::vector<uint32_t> run_start(index_entries, 0);
  std::vector<uint32_t> run_count(index_entries, 0);
  for (size_t i = 0; i < v4.size(); ++i) {
    for (uint32_t p = v4[i].first >> 16; p <= (v4[i].last >> 16); ++p) {
      if (run_count[p]++ == 0) run_start[p] = static_cast<uint32_t>(i);
    }
  }
  for (size_t p = 0; p < index_entries; ++p) {
    put_u64(index + p * 8, uint64_t{run_count[p]} << 32 | run_start[p]);
  }

  for (uint32_t i = 0; i < record_count; ++i) {
    const stored_record& s = records_[i];
    uint8_t* r = f + records_offset + uint64_t{i} * record_size;
    r[0] = s.fields.confidence;
    r[1] = s.fields.part_flags;
    r[2] = s.fields.tlp;
    r[3] = s.fields.restricted_confidence;
    put_u16(r + 4, s.fields.categories);
    put_u64(r + 8, s.fields.feeds);
    put_u32(r + 16, s.tags_offset);
    put_u32(r + 20, static_cast<uint32_t>(s.fields.tags.size()));
    put_u32(r + 24, s.labels_offset);
    put_u32(r + 28, static_cast<uint32_t>(s.fields.labels.size()));
  }
  for (size_t i = 0; i < v4.size(); ++i) {
    uint8_t* r = f + ipv4_offset + i * ipv4_range_size;
    put_u32(r, v4[i].first);
    put_u32(r + 4, v4[i].last);
    put_u32(r + 8, v4[i].record);
  }
  for (size_t i = 0; i < v6.size(); ++i) {
    uint8_t* r = f + ipv6_offset + i * ipv6_range_size;
    memcpy(r, v6[i].first.data(), 16);
    memcpy(r + 16, v6[i].last.data(), 16);
    put_u32(r + 32, v6[i].record);
  }
  uint8_t* bloom = f + bloom_offset;
  const uint32_t bloom_m = static_cast<uint32_t>(bloom_bits - 1);
  for (uint64_t s = 0; s < slots; ++s) {
    uint8_t* slot = f + slots_offset + s * slot_size;
    if (table[s] == 0) {
      put_u32(slot + 12, empty_slot);
      continue;
    }
    const text_entry& e = texts_[table[s] - 1];
    put_u64(slot, e.key);
    put_u32(slot + 8, static_cast<uint32_t>(e.pool_offset));
    put_u32(slot + 12, e.record);
    if (bloom_bits != 0) {
      const uint32_t k = e.key;
      const uint32_t d = bloom_mix(k) | 1;
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t bit = (k + j * d) & bloom_m;
        bloom[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  for (size_t i = 0; i < feeds_.size(); ++i) {
    memcpy(f + feeds_offset + i * feed_name_size, feeds_[i].data(),
           feeds_[i].size());
  }
  if (!pool_.empty()) memcpy(f + pool_offset, pool_.data(), pool_.size());

  const uint32_t crc = crc32c_extend(crc32c(f, off_crc32c), f + off_crc_offset,
                                     file_size - off_crc_offset);
  put_u32(f + off_crc32c, crc);
  return true;
}

bool thrt_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> file;
  if (!bytes(&file, error)) return false;
  return write_file_atomic(path, file.data(), file.size(), error);
}
