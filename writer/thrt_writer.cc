// Lays out a threat file: header, /16 index, records, ranges, hash slots,
// bloom filter, feed names and the string pool, in that order, every table
// 8-byte aligned. The file is emitted front to back through a buffer, the
// CRC32C computed on the way and patched into the header at the end, so a
// file is never held in memory whole: write() streams it into the
// temporary file, bytes() into a vector.
//
// Texts, tags and labels go into the pool as they are added, so building a
// file copies each text once more at the end and nothing else. The hash
// table is filled by linear probing in the order the texts were added.
#include "writer/thrt_writer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "format/address.h"
#include "format/crc32c.h"
#include "format/layout.h"
#include "writer/atomic_file.h"
#include "writer/huge_pages.h"
#include "writer/unplaceable.h"

namespace {

using namespace thrt_layout;

std::string ipv4_text(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
           (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

// Eight hex groups without leading zeros or zero compression, for messages: the loopback address
// prints as "0:0:0:0:0:0:0:1".
std::string ipv6_text(const ipv6_address& a) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < 16; i += 2) {
    snprintf(buf, sizeof buf, i == 0 ? "%x" : ":%x", (a[i] << 8) | a[i + 1]);
    s += buf;
  }
  return s;
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
uint64_t round_up8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// Smallest power of two not below v: 0 and 1 give 1, 5 gives 8.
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
  // Checked after the length test, so a value that is too long is reported as such even if it also
  // holds a 0 byte.
  if (text.find('\0') != std::string_view::npos) return "invalid argument";
  return nullptr;
}

// A lookup never searches the texts for an address: it belongs in a range.
bool is_address(std::string_view text) {
  // Either address form counts, IPv4 or IPv6; the parsed address itself is discarded.
  uint32_t v4;
  uint8_t v6[16];
  return address_form(text.data(), text.size(), &v4, v6) != value_form::text;
}

}  // namespace

uint32_t thrt_writer::add_feed(std::string_view name) {
  // Only the first problem of any add call is kept, and prepare() reports it, so the add calls
  // themselves never fail.
  if (add_error_.empty()) {
    if (feeds_.size() >= max_feeds) {
      add_error_ = "more than 64 feeds";
    } else if (name.size() >= feed_name::size ||
               name.find('\0') != std::string_view::npos) {
      add_error_ = "feed name \"" + std::string(name) +
                   "\": longer than 63 bytes or holds a 0 byte";
    }
  }
  // The name is stored even when refused, so the returned index still equals the feed's position.
  feeds_.emplace_back(name);
  return static_cast<uint32_t>(feeds_.size() - 1);
}

// Returns the offset the text starts at. Texts get a 0 byte after them; tags and labels do not,
// since their records keep a length.
uint64_t thrt_writer::append_pool(std::string_view text, bool terminate) {
  const uint64_t offset = pool_.size();
  pool_.append(text);
  if (terminate) pool_.push_back('\0');
  return offset;
}

// Packs the fixed fields into one word, then folds in the feeds and the hashes of tags and labels
// by multiply and xor; the final shift brings high bits down, because add_record takes the slot
// from the low bits.
uint64_t thrt_writer::record_hash(const thrt_record& r, std::string_view tags,
                                  std::string_view labels) {
  uint64_t h = uint64_t{r.confidence} | uint64_t{r.part_flags} << 8 |
               uint64_t{r.tlp} << 16 | uint64_t{r.restricted_confidence} << 24 |
               uint64_t{r.categories} << 32;
  h = h * 0x9E3779B97F4A7C15ull ^ r.feeds;
  h = h * 0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>{}(tags);
  h = h * 0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>{}(labels);
  return h ^ (h >> 29);
}

// Lengths are compared before the pool texts, so substrings are compared only when they can be
// equal; full equality makes hash collisions harmless.
bool thrt_writer::same_record(const stored_record& s, const thrt_record& r,
                              std::string_view tags,
                              std::string_view labels) const {
  return s.confidence == r.confidence && s.part_flags == r.part_flags &&
         s.tlp == r.tlp && s.restricted_confidence == r.restricted_confidence &&
         s.categories == r.categories && s.feeds == r.feeds &&
         s.tags_len == tags.size() && s.labels_len == labels.size() &&
         std::string_view(pool_).substr(s.tags_offset, s.tags_len) == tags &&
         std::string_view(pool_).substr(s.labels_offset, s.labels_len) ==
             labels;
}

// Returns the index of an identical earlier record if there is one, so equal records share one
// entry in the file; record_slots_ holds index + 1, with 0 marking an empty slot.
uint32_t thrt_writer::add_record(const thrt_record& r, std::string_view tags,
                                 std::string_view labels) {
  // Keeps the table at most half full. Example: at 1024 slots the 512th record fits (1024 ≤ 1024),
  // and the 513th (1026 > 1024) grows it to 2048 before probing.
  if (2 * (records_.size() + 1) > record_slots_.size()) {
    std::vector<uint32_t> next(
        record_slots_.empty() ? 1024 : record_slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    const std::string_view pool(pool_);
    for (uint32_t id : record_slots_) {
      if (id == 0) continue;
      const stored_record& s = records_[id - 1];
      thrt_record view;  // the fixed fields, for record_hash
      view.confidence = s.confidence;
      view.part_flags = s.part_flags;
      view.tlp = s.tlp;
      view.restricted_confidence = s.restricted_confidence;
      view.categories = s.categories;
      view.feeds = s.feeds;
      // Every record is reinserted under the new mask; nothing is ever removed, so the first empty
      // slot ends each probe.
      size_t at = record_hash(view, pool.substr(s.tags_offset, s.tags_len),
                              pool.substr(s.labels_offset, s.labels_len)) &
                  mask;
      while (next[at] != 0) at = (at + 1) & mask;
      next[at] = id;
    }
    record_slots_.swap(next);
  }
  const size_t mask = record_slots_.size() - 1;
  size_t at = record_hash(r, tags, labels) & mask;
  for (; record_slots_[at] != 0; at = (at + 1) & mask) {
    const uint32_t id = record_slots_[at] - 1;
    // A match returns before anything is appended to the pool, so a repeated record costs no pool
    // bytes.
    if (same_record(records_[id], r, tags, labels)) return id;
  }
  stored_record s{};
  s.confidence = r.confidence;
  s.part_flags = r.part_flags;
  s.tlp = r.tlp;
  s.restricted_confidence = r.restricted_confidence;
  s.categories = r.categories;
  s.feeds = r.feeds;
  s.tags_len = static_cast<uint32_t>(tags.size());
  s.labels_len = static_cast<uint32_t>(labels.size());
  // Offsets past 4 GiB do not fit the record; prepare() refuses such a pool.
  if (!tags.empty()) s.tags_offset = append_pool(tags, false);
  // Empty tags or labels keep offset and length 0 and add nothing to the pool.
  if (!labels.empty()) s.labels_offset = append_pool(labels, false);
  records_.push_back(s);
  // The slot the probe above found empty takes the new index plus one.
  record_slots_[at] = static_cast<uint32_t>(records_.size());
  return static_cast<uint32_t>(records_.size() - 1);
}

void thrt_writer::reserve_texts(size_t texts, uint64_t bytes) {
  // emit() reads the texts in the order of the hash table, at random.
  reserve_on_huge_pages(&texts_, texts_.size() + texts);
  // Each text also gets a terminating 0 byte, hence the extra `texts` bytes.
  pool_.reserve(pool_.size() + bytes + texts);
}

// An inverted range is still stored; only the first error of any add is kept, for prepare() to
// report.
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

// Refused texts are still stored, so text indices stay aligned with the order of the calls;
// prepare() reports the refusal.
void thrt_writer::add_text(std::string_view text, uint32_t record) {
  if (add_error_.empty()) {
    if (const char* why = argument_refusal(text)) {
      add_error_ =
          "text value \"" + std::string(text.substr(0, 64)) + "\": " + why;
    } else if (is_address(text)) {
      // argument_refusal has already bounded the length here, so the message can quote the whole
      // text.
      add_error_ = "text value \"" + std::string(text) +
                   "\" is an address; add it as a range";
    }
  }
  // The CRC32C of the text gives its home slot (through the mask), the key stored in its slot and
  // its bloom bits.
  const uint32_t key = crc32c(text.data(), text.size());
  const uint64_t offset = append_pool(text, true);
  texts_.push_back({key, static_cast<uint32_t>(text.size()), offset, record});
}

// Fills `table` with text index + 1 in the order the texts were added. Returns false with *error
// set for a text added twice, and false with *error untouched when, without `failed`, a text is
// out of reach; with `failed` such texts are collected and placing goes on.
bool thrt_writer::place_texts(uint32_t slots, std::vector<uint32_t>* table,
                              std::string* error, const std::vector<bool>* skip,
                              std::vector<uint32_t>* failed) const {
  assign_on_huge_pages(table, slots, 0u);  // text index + 1; 0 = empty
  const uint32_t mask = slots - 1;
  uint32_t* t = table->data();
  bool all = true;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (skip != nullptr && (*skip)[i]) continue;
    const text_entry& e = texts_[i];
    uint32_t s = e.key & mask;
    uint32_t step = 0;
    bool placed = true;
    // Probing meets a duplicate before an empty slot when the earlier copy was placed: equal texts
    // have equal keys, hence the same home slot, and the earlier copy lies on the later one's
    // path.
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
      // `step` counts slots past home; a text is given up on at slot::max_probes.
      if (++step >= slot::max_probes) {
        placed = false;
        break;
      }
      s = (s + 1) & mask;
    }
    if (placed) {
      t[s] = static_cast<uint32_t>(i + 1);
      continue;
    }
    if (failed == nullptr) return false;
    failed->push_back(static_cast<uint32_t>(i));
    all = false;
  }
  return all;
}

// Marks in *skip the texts that a table of `slots` slots cannot hold within
// 128 probes of their home slot; false with *error when a text is found
// twice.
bool thrt_writer::find_unplaceable(uint32_t slots, std::vector<bool>* skip,
                                   std::string* error) const {
  const uint32_t mask = slots - 1;
  std::vector<uint32_t> table;
  return mark_unplaceable(
      texts_.size(), slot::max_probes,
      [&](uint32_t i) { return texts_[i].key & mask; },
      [&](const std::vector<bool>& leave_out, std::vector<uint32_t>* failed) {
        // The callback answers 1 when everything was placed, 0 when some texts failed, and -1 for
        // a duplicate, whose message it copies to *error.
        std::string dup;
        if (place_texts(slots, &table, &dup, &leave_out, failed)) return 1;
        if (dup.empty()) return 0;
        *error = dup;
        return -1;
      },
      skip);
}

// Sorts the ranges and checks their records and that none overlap.
bool thrt_writer::sorted_ranges(thrt_plan* plan, std::string* error) const {
  // The added ranges are copied into the plan and sorted there, leaving the writer unchanged, as a
  // const method must.
  const uint32_t record_count = static_cast<uint32_t>(records_.size());
  plan->ipv4 = ipv4_;
  std::sort(plan->ipv4.begin(), plan->ipv4.end(),
            [](const thrt_plan::ipv4_range& a, const thrt_plan::ipv4_range& b) {
              return a.first < b.first;
            });
  plan->ipv6 = ipv6_;
  std::sort(plan->ipv6.begin(), plan->ipv6.end(),
            [](const thrt_plan::ipv6_range& a, const thrt_plan::ipv6_range& b) {
              return a.first < b.first;
            });
  // Counts above INT32_MAX are refused before they are cast to u32 for the header.
  if (plan->ipv4.size() > INT32_MAX || plan->ipv6.size() > INT32_MAX) {
    *error = "too many ranges";
    return false;
  }
  const std::vector<thrt_plan::ipv4_range>& a = plan->ipv4;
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
  const std::vector<thrt_plan::ipv6_range>& b = plan->ipv6;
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
// most 70 % full where every text lies within a lookup's reach, doubling at
// most twice; what even the largest of those cannot hold is unplaceable.
bool thrt_writer::hash_table(std::vector<uint32_t>* table, uint64_t* slots,
                             std::vector<uint32_t>* unplaceable,
                             std::string* error) const {
  std::string dup;
  // A forced count gets one try and no doubling.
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
  // table costs 23 to 46 bytes per text. Random keys essentially never need
  // a doubling; forged ones are not worth more than two.
  const uint64_t first = next_power_of_two(
      std::max<uint64_t>(1, texts_.size() + (texts_.size() * 3 + 6) / 7));
  // The first size is n + ceil(3n / 7) slots rounded up to a power of two, so at most 70 % full:
  // 1000 texts give 1000 + 429 = 1429, hence 2048; no texts give one slot.
  if (first > max_slots) {
    *error = "too many text values";
    return false;
  }
  // Three sizes are tried: first, twice it and four times it, never above max_slots.
  const uint64_t largest = std::min(max_slots, first * 4);
  for (uint64_t n = first; n <= largest; n *= 2) {
    if (place_texts(static_cast<uint32_t>(n), table, &dup)) {
      *slots = n;
      return true;
    }
    // A duplicate would fail at every size, so it ends the search at once.
    if (!dup.empty()) {
      *error = dup;
      return false;
    }
  }
  std::vector<bool> skip;
  // Unplaceable texts are looked for in the largest table only, the one a file with left-out texts
  // is written with.
  if (!find_unplaceable(static_cast<uint32_t>(largest), &skip, error)) {
    return false;
  }
  std::vector<uint32_t> left;
  for (size_t i = 0; i < skip.size(); ++i) {
    if (skip[i]) left.push_back(static_cast<uint32_t>(i));
  }
  const size_t count = left.size();
  if (unplaceable != nullptr) *unplaceable = std::move(left);
  // By default unplaceable texts refuse the file; with leave_out_unplaceable_ they are dropped and
  // the rest placed again in the largest table.
  if (!leave_out_unplaceable_) {
    *error = std::to_string(count) +
             " text values cannot be placed within 128 slots of their home " +
             "slot: their keys collide";
    return false;
  }
  *slots = largest;
  return place_texts(static_cast<uint32_t>(largest), table, error, &skip,
                     nullptr);
}

// About 16 bits per text unless forced; 0 texts give no filter.
bool thrt_writer::bloom_size(uint64_t* bits, std::string* error) const {
  // A forced size may be 0 (no filter) or a power of two of at least 64. Otherwise 1000 texts give
  // 16000 bits, rounded to 16384 (2048 bytes), capped at 2^31 bits.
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

// Lays the sections out back to back in emission order; emit() must write them in exactly this
// order and these sizes, which its final size check verifies.
void thrt_writer::plan_offsets(thrt_plan* p) const {
  p->records_offset = header_size + v4_index::bytes;
  p->ipv4_offset = p->records_offset + records_.size() * rec::size;
  p->ipv6_offset = p->ipv4_offset + p->ipv4.size() * range4::size;
  p->slots_offset = p->ipv6_offset + p->ipv6.size() * range6::size;
  p->bloom_offset = p->slots_offset + p->slots * slot::size;
  // Only the feed names are padded to 8 bytes; emit() writes the gap as zeros.
  p->feeds_offset = round_up8(p->bloom_offset + p->bloom_bits / 8);
  p->pool_offset = p->feeds_offset + feeds_.size() * feed_name::size;
  // An empty pool still takes one 0 byte, which emit() writes.
  p->file_size = p->pool_offset + std::max<uint64_t>(1, pool_.size());
}

// Every check that can refuse a file runs here, before any byte is emitted, so a refused file
// never reaches the sink; *plan is reset first so nothing of an earlier plan survives.
bool thrt_writer::prepare(thrt_plan* plan, std::string* error,
                          std::vector<uint32_t>* unplaceable) const {
  std::string problem;
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  *plan = thrt_plan{};
  if (unplaceable != nullptr) unplaceable->clear();
  // Errors recorded by the add calls come first, since later checks could trip on the very values
  // they describe.
  if (!add_error_.empty()) return fail(add_error_);
  if (records_.size() > UINT32_MAX - 1) return fail("too many records");
  if (!sorted_ranges(plan, &problem)) return fail(problem);
  for (const text_entry& e : texts_) {
    if (e.record >= records_.size()) {
      return fail("text value \"" + pool_.substr(e.pool_offset, e.length) +
                  "\": no record " + std::to_string(e.record));
    }
  }
  if (!hash_table(&plan->table, &plan->slots, unplaceable, &problem)) {
    return fail(problem);
  }
  if (!bloom_size(&plan->bloom_bits, &problem)) return fail(problem);
  // Checked after placing; record offsets and slot text offsets are written as u32.
  if (pool_.size() > UINT32_MAX) return fail("string pool above 4 GiB");
  // Counts filled slots, which is fewer than the added texts when unplaceable ones were left out.
  plan->texts_placed = static_cast<uint64_t>(
      plan->table.size() -
      std::count(plan->table.begin(), plan->table.end(), 0u));
  plan_offsets(plan);
  return true;
}

namespace {

// Buffers a file's bytes on their way to a sink and keeps its CRC32C: every
// byte but the four of the checksum itself.
class emitter {
 public:
  // The header must be the first thing put, since the first flush has to hold the checksum field.
  emitter(const thrt_sink& sink, std::string* error)
      : sink_(sink), error_(error) {
    buf_.reserve(buffer_bytes);
  }
  // Room for `n` bytes at the end of the buffer, zeroed.
  uint8_t* room(size_t n) {
    // Flushes when the request would not fit, so bytes reach the sink in order; a pointer from
    // room() stays valid only until the next call that may flush.
    if (buf_.size() + n > buffer_bytes && !flush()) return nullptr;
    const size_t at = buf_.size();
    buf_.resize(at + n, 0);
    return buf_.data() + at;
  }
  bool put(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      // Copies in slices no larger than the buffer, so each room() call fits after a flush.
      const size_t step = std::min(n, buffer_bytes);
      uint8_t* r = room(step);
      if (r == nullptr) return false;
      memcpy(r, p, step);
      p += step;
      n -= step;
    }
    return true;
  }
  // room() zero-fills, so taking room is enough to write zeros.
  bool zeros(uint64_t n) {
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, 4096));
      if (room(step) == nullptr) return false;
      n -= step;
    }
    return true;
  }
  bool ok() const { return !failed_; }
  // The file offset the next byte will land at.
  uint64_t offset() const { return done_ + buf_.size(); }
  // Flushes the rest and patches the checksum in.
  bool finish() {
    if (!flush()) return false;
    uint8_t b[4];
    store_u32le(b, crc_);
    // The checksum goes in after every other byte has reached the sink, at its fixed place in the
    // header.
    return sink_.patch(off_crc32c, b, sizeof b, error_);
  }

 private:
  static constexpr size_t buffer_bytes = 1 << 20;

  bool flush() {
    // Once the sink has refused, failed_ makes every later room(), put() and zeros() fail too.
    if (failed_) return false;
    if (buf_.empty()) return true;
    const uint8_t* p = buf_.data();
    size_t n = buf_.size();
    // The checksum skips its own four bytes, which the header's first
    // flush holds.
    if (done_ == 0) {
      // Bytes [0, off_crc32c) and [off_after_crc32c, n) of the first flush feed the checksum; the
      // zeros between them are the field itself and are skipped.
      crc_ = crc32c(p, off_crc32c);
      crc_ = crc32c_extend(crc_, p + off_after_crc32c, n - off_after_crc32c);
    } else {
      crc_ = crc32c_extend(crc_, p, n);
    }
    if (!sink_.put(p, n, error_)) {
      failed_ = true;
      return false;
    }
    done_ += n;
    buf_.clear();
    return true;
  }

  const thrt_sink& sink_;
  std::string* error_;
  std::vector<uint8_t> buf_;
  // Bytes already handed to the sink.
  uint64_t done_ = 0;
  uint32_t crc_ = 0;
  bool failed_ = false;
};

}  // namespace

bool thrt_writer::emit(const thrt_plan& p, const thrt_sink& sink,
                       std::string* error) const {
  emitter out(sink, error);
  // Header; the checksum is patched in at the end.
  {
    // Unless set, one bit per feed: 3 feeds give 0b111, and 64 feeds give all ones, where a shift
    // by 64 would be undefined.
    const uint64_t feed_mask = feed_mask_set_ ? feed_mask_
                               : feeds_.size() >= 64
                                   ? ~uint64_t{0}
                                   : (uint64_t{1} << feeds_.size()) - 1;
    uint8_t* f = out.room(header_size);
    if (f == nullptr) return false;
    store_u32le(f + off_magic, magic);
    store_u32le(f + off_version, version);
    store_u64le(f + off_file_size, p.file_size);
    store_u32le(f + off_record_count, static_cast<uint32_t>(records_.size()));
    store_u32le(f + off_ipv4_range_count, static_cast<uint32_t>(p.ipv4.size()));
    store_u32le(f + off_ipv6_range_count, static_cast<uint32_t>(p.ipv6.size()));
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
  // The /16 index: the sorted ranges that touch a /16 are consecutive, so
  // each run is a start and a count; a range spanning several /16s is
  // shared.
  {
    std::vector<uint32_t> run_start(v4_index::entries, 0);
    std::vector<uint32_t> run_count(v4_index::entries, 0);
    for (size_t i = 0; i < p.ipv4.size(); ++i) {
      // k is 32-bit, so a range reaching the last /16 ends the loop at 0x10000 rather than
      // wrapping.
      for (uint32_t k = p.ipv4[i].first >> 16; k <= (p.ipv4[i].last >> 16);
           ++k) {
        if (run_count[k]++ == 0) run_start[k] = static_cast<uint32_t>(i);
      }
    }
    for (size_t k = 0; k < v4_index::entries; ++k) {
      uint8_t* e = out.room(v4_index::entry_size);
      if (e == nullptr) return false;
      store_u64le(e, v4_index::entry(run_start[k], run_count[k]));
    }
  }
  // Records go out in index order, so the record numbers in ranges and slots address them
  // directly.
  for (const stored_record& s : records_) {
    uint8_t* r = out.room(rec::size);
    if (r == nullptr) return false;
    r[rec::confidence] = s.confidence;
    r[rec::part_flags] = s.part_flags;
    r[rec::tlp] = s.tlp;
    r[rec::restricted_confidence] = s.restricted_confidence;
    store_u16le(r + rec::categories, s.categories);
    store_u64le(r + rec::feeds, s.feeds);
    // prepare() refused pools above UINT32_MAX bytes, so these casts keep every offset.
    store_u32le(r + rec::tags_offset, static_cast<uint32_t>(s.tags_offset));
    store_u32le(r + rec::tags_len, s.tags_len);
    store_u32le(r + rec::labels_offset, static_cast<uint32_t>(s.labels_offset));
    store_u32le(r + rec::labels_len, s.labels_len);
  }
  for (const thrt_plan::ipv4_range& v : p.ipv4) {
    uint8_t* at = out.room(range4::size);
    if (at == nullptr) return false;
    store_u32le(at + range4::first, v.first);
    store_u32le(at + range4::last, v.last);
    store_u32le(at + range4::record, v.record);
  }
  for (const thrt_plan::ipv6_range& v : p.ipv6) {
    uint8_t* at = out.room(range6::size);
    if (at == nullptr) return false;
    memcpy(at + range6::first, v.first.data(), 16);
    memcpy(at + range6::last, v.last.data(), 16);
    store_u32le(at + range6::record, v.record);
  }
  // The hash slots, and the three bloom bits of every text placed.
  std::vector<uint8_t> bloom(static_cast<size_t>(p.bloom_bits / 8), 0);
  // bloom_bits is 0 or a power of two, so this is a mask; with no filter it is never used.
  const uint32_t bloom_m = static_cast<uint32_t>(p.bloom_bits - 1);
  // The filter is built while walking the slots, so only texts actually placed set bits; left-out
  // texts are absent from both.
  for (uint64_t s = 0; s < p.slots; ++s) {
    uint8_t* e = out.room(slot::size);
    if (e == nullptr) return false;
    // An empty slot is told apart by its record field; its key and offset stay 0.
    if (p.table[s] == 0) {
      store_u32le(e + slot::record, slot::empty_record);
      continue;
    }
    const text_entry& t = texts_[p.table[s] - 1];
    store_u64le(e + slot::key, t.key);
    store_u32le(e + slot::text_offset, static_cast<uint32_t>(t.pool_offset));
    store_u32le(e + slot::record, t.record);
    if (p.bloom_bits != 0) {
      const uint32_t k = t.key;
      // d is odd and the filter has at least 64 bits, so k, k + d and k + 2d fall on three
      // different bits.
      const uint32_t d = bloom_mix(k) | 1;
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t bit = (k + j * d) & bloom_m;
        bloom[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  if (!out.put(bloom.data(), bloom.size())) return false;
  // The filter's memory is released before the pool goes out.
  std::vector<uint8_t>().swap(bloom);
  // Pads up to feeds_offset, the gap round_up8 left in plan_offsets.
  if (!out.zeros(p.feeds_offset - out.offset())) return false;
  for (const std::string& name : feeds_) {
    uint8_t* f = out.room(feed_name::size);
    if (f == nullptr) return false;
    // add_feed kept names below feed_name::size, so each field ends with at least one 0 byte.
    memcpy(f, name.data(), std::min(name.size(), feed_name::size));
  }
  if (pool_.empty()) {
    if (!out.zeros(1)) return false;
  } else if (!out.put(pool_.data(), pool_.size())) {
    return false;
  }
  // Catches any drift between plan_offsets and what was written.
  if (out.offset() != p.file_size) {
    if (error != nullptr) *error = "internal error: file size mismatch";
    return false;
  }
  return out.finish();
}

bool thrt_writer::bytes(std::vector<uint8_t>* out, std::string* error,
                        std::vector<uint32_t>* unplaceable) const {
  out->clear();
  thrt_plan plan;
  if (!prepare(&plan, error, unplaceable)) return false;
  // With the full size reserved, put never reallocates, and patch can write into the front of the
  // vector.
  out->reserve(plan.file_size);
  thrt_sink sink;
  sink.put = [&](const uint8_t* data, size_t size, std::string*) {
    out->insert(out->end(), data, data + size);
    return true;
  };
  sink.patch = [&](uint64_t offset, const uint8_t* data, size_t size,
                   std::string*) {
    memcpy(out->data() + offset, data, size);
    return true;
  };
  return emit(plan, sink, error);
}

thrt_sink thrt_fd_sink(int fd, const std::string& name) {
  thrt_sink sink;
  // Retries after EINTR and after short writes until every byte is out; errors name the temporary
  // file.
  sink.put = [fd, name](const uint8_t* data, size_t size, std::string* error) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (error != nullptr) *error = name + ": " + strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  sink.patch = [fd, name](uint64_t offset, const uint8_t* data, size_t size,
                          std::string* error) {
    // pwrite leaves the descriptor's offset alone; a short write counts as failure.
    if (pwrite(fd, data, size, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(size)) {
      if (error != nullptr) *error = name + ": " + strerror(errno);
      return false;
    }
    return true;
  };
  return sink;
}

bool thrt_writer::write(const std::string& path, std::string* error) const {
  thrt_plan plan;
  // Preparing before write_file_atomic means a refused file never creates a temporary file.
  if (!prepare(&plan, error)) return false;
  // Only `written` counts as success: written_not_durable gives false although the new file is
  // already in place.
  return write_file_atomic(
             path,
             [&](int fd, const std::string& temp, std::string* e) {
               return emit(plan, thrt_fd_sink(fd, temp), e);
             },
             atomic_options{}, error) == atomic_outcome::written;
}
