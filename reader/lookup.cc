// Looking values up: the overlay first, then the threat file by the value's
// kind (IPv4 through the /16 index, IPv6 by binary search, text through the
// bloom filter and the hash table).
//
// The loaders validated every index, record number and span, so the lookup
// follows them without checks; the one exception is the text comparison,
// which still checks that the stored text and its terminator lie inside the
// pool, because the load only checked where the text starts.
//
// The batch answers exactly as the single lookup does: it runs the same core
// over the same parse records. What it adds are prefetch-only passes over
// each chunk of 64 values, so that the cache misses of the chunk overlap
// instead of following one another. They read nothing that a result depends
// on; building with ZAVOZER_BATCH_PREFETCH=0 removes them and must give the
// same answers (the tests build both).
#include "format/crc32c.h"
#include "reader/internal.h"

#ifndef ZAVOZER_BATCH_PREFETCH
#define ZAVOZER_BATCH_PREFETCH 1
#endif

namespace {

using namespace thrt_layout;
namespace entry = overlay_layout::entry;

constexpr size_t batch_chunk = 64;
constexpr uint8_t hit_mask_matched =
    HAVREL_HIT_LISTED | HAVREL_HIT_ALLOWED | HAVREL_HIT_REMOVED;

bool ipv4_private(uint32_t a) {
  uint8_t o1 = static_cast<uint8_t>(a >> 24);
  uint8_t o2 = static_cast<uint8_t>(a >> 16);
  return o1 == 0 || o1 == 10 || o1 == 127 || (o1 == 100 && (o2 & 0xC0) == 64) ||
         (o1 == 169 && o2 == 254) || (o1 == 172 && (o2 & 0xF0) == 16) ||
         (o1 == 192 && o2 == 168);
}

bool ipv6_private(const uint8_t* a) {
  static const uint8_t zero[15] = {};
  if (memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return a[0] == 0xFC || a[0] == 0xFD;                     // fc00::/7
}

// Binary search of `count` IPv4 range entries; returns the matching entry or
// nullptr.
const uint8_t* search_ipv4(const uint8_t* ranges, uint32_t count, uint32_t a) {
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count) - 1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const uint8_t* e = ranges + range4::size * mid;
    if (a < load_u32le(e + range4::first)) {
      hi = mid - 1;
    } else if (a <= load_u32le(e + range4::last)) {
      return e;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// An IPv6 address as an unsigned 128-bit number: the bytes are in network
// order, so the high half is the first eight bytes read big-endian. Two
// integer compares instead of memcmp calls: the search is compute bound.
struct u128 {
  uint64_t hi;
  uint64_t lo;
};

inline u128 load_be128(const uint8_t* p) {
  return {__builtin_bswap64(load_u64le(p)),
          __builtin_bswap64(load_u64le(p + 8))};
}

inline bool less(const u128& a, const u128& b) {
  return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

const uint8_t* search_ipv6(const uint8_t* ranges, uint32_t count,
                           const uint8_t* address) {
  const u128 a = load_be128(address);
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count) - 1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const uint8_t* e = ranges + range6::size * mid;
    if (less(a, load_be128(e + range6::first))) {
      hi = mid - 1;
    } else if (!less(load_be128(e + range6::last), a)) {
      return e;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

inline bool bloom_bit(const thrt_file* t, uint32_t bit) {
  bit &= t->bloom_mask;
  return (t->bloom[bit >> 3] >> (bit & 7)) & 1;
}

// The three bloom bits of key k are all set (true when there is no filter).
bool bloom_maybe(const thrt_file* t, uint32_t k) {
  if (t->bloom == nullptr) return true;
  if (!bloom_bit(t, k)) return false;
  uint32_t d = bloom_mix(k) | 1;
  return bloom_bit(t, k + d) && bloom_bit(t, k + 2 * d);
}

// The record number of a text, or empty_slot.
uint32_t search_text(const thrt_file* t, const char* value, size_t length,
                     uint64_t key) {
  if (!bloom_maybe(t, static_cast<uint32_t>(key))) return slot::empty_record;
  const uint32_t mask = t->hash_slot_count - 1;
  uint32_t i = static_cast<uint32_t>(key) & mask;
  for (uint32_t probe = 0; probe < slot::max_probes; ++probe) {
    const uint8_t* s = t->slots + slot::size * uint64_t{i};
    uint32_t record = load_u32le(s + slot::record);
    if (record == slot::empty_record) break;
    if (load_u64le(s + slot::key) == key) {
      uint32_t text_offset = load_u32le(s + slot::text_offset);
      // text_offset < pool_size was checked at load; the end was not.
      if (length < t->pool_size - text_offset &&
          t->pool[text_offset + length] == 0 &&
          memcmp(t->pool + text_offset, value, length) == 0) {
        return record;
      }
    }
    i = (i + 1) & mask;
  }
  return slot::empty_record;
}

// Probes the overlay; returns the matching entry or nullptr.
const uint8_t* search_overlay(const overlay_index* ix, const char* value,
                              size_t length, uint64_t key) {
  const uint32_t mask = ix->slot_count - 1;
  uint32_t s = static_cast<uint32_t>(key) & mask;
  while (ix->slots[s] != overlay_empty_slot) {
    const uint8_t* e = ix->entries + entry::size * uint64_t{ix->slots[s]};
    if (load_u64le(e + entry::key_hash) == key &&
        load_u32le(e + entry::key_len) == length &&
        memcmp(ix->pool + load_u32le(e + entry::key_offset), value, length) ==
            0) {
      return e;
    }
    s = (s + 1) & mask;
  }
  return nullptr;
}

void fill_from_record(const thrt_file* t, uint32_t record, bool withheld,
                      havrel_result* out) {
  const uint8_t* r = t->records + rec::size * uint64_t{record};
  const uint8_t part_flags = r[rec::part_flags];
  out->flags |= HAVREL_HIT_RECORD;
  uint32_t tags_len = load_u32le(r + rec::tags_len);
  if (tags_len != 0) {
    out->tags = reinterpret_cast<const char*>(t->pool +
                                              load_u32le(r + rec::tags_offset));
    out->tags_len = tags_len;
  }
  if (withheld) {
    if (part_flags & (rec::threat_part | rec::restricted_part)) {
      out->flags |= HAVREL_HIT_SUPPRESSED;
    }
    return;
  }
  uint32_t labels_len = load_u32le(r + rec::labels_len);
  if (labels_len != 0) {
    out->labels = reinterpret_cast<const char*>(
        t->pool + load_u32le(r + rec::labels_offset));
    out->labels_len = labels_len;
  }
  out->record_flags = part_flags;
  if (part_flags & rec::threat_part) {
    out->flags |= HAVREL_HIT_LISTED;
    out->confidence = r[rec::confidence];
    out->tlp = r[rec::tlp];
    out->categories = load_u16le(r + rec::categories);
    out->feeds = load_u64le(r + rec::feeds) & t->feed_mask;
  }
  if (part_flags & rec::restricted_part) {
    out->flags |= HAVREL_HIT_LISTED;
    out->restricted_confidence = r[rec::restricted_confidence];
  }
}

int outcome(const havrel_result* out) {
  return (out->flags & hit_mask_matched) != 0 || out->tags != nullptr ||
                 out->labels != nullptr || out->overlay_tags != nullptr
             ? 1
             : 0;
}

#if ZAVOZER_BATCH_PREFETCH
inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

inline const uint8_t* home_slot(const thrt_file* t, uint32_t k) {
  return t->slots + slot::size * uint64_t{k & (t->hash_slot_count - 1)};
}

// Pass 1, right after a text value parsed: its first bloom byte, or without
// a filter its home slot.
void warm_first(const thrt_file* t, uint32_t k) {
  if (t->bloom != nullptr) {
    prefetch(t->bloom + ((k & t->bloom_mask) >> 3));
  } else {
    prefetch(home_slot(t, k));
  }
}

// Passes 2 and 3 over one parsed chunk.
void warm_rest(const thrt_file* t, const havrel_lookup_item* items,
               const havrel_value* parsed, const int* parse_status, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (parse_status[i] != HAVREL_OK || parsed[i].kind != HAVREL_KIND_TEXT) {
      continue;
    }
    uint32_t k = static_cast<uint32_t>(parsed[i].key);
    if (t->bloom != nullptr) {
      if (!bloom_bit(t, k)) continue;
      uint32_t d = bloom_mix(k) | 1;
      prefetch(t->bloom + (((k + d) & t->bloom_mask) >> 3));
      prefetch(t->bloom + (((k + 2 * d) & t->bloom_mask) >> 3));
    }
    prefetch(home_slot(t, k));
  }
  for (size_t i = 0; i < n; ++i) {
    if (parse_status[i] != HAVREL_OK || parsed[i].kind != HAVREL_KIND_TEXT) {
      continue;
    }
    uint32_t k = static_cast<uint32_t>(parsed[i].key);
    if (!bloom_maybe(t, k)) continue;
    const uint8_t* s = home_slot(t, k);
    uint32_t record = load_u32le(s + slot::record);
    if (record == slot::empty_record ||
        load_u64le(s + slot::key) != parsed[i].key) {
      continue;
    }
    uint64_t text_offset = load_u32le(s + slot::text_offset);
    if (items[i].length < t->pool_size - text_offset) {
      prefetch(t->pool + text_offset);
      prefetch(t->pool + text_offset + items[i].length);
    }
    if (record < t->record_count) {
      prefetch(t->records + rec::size * uint64_t{record});
    }
  }
}
#endif

}  // namespace

int lookup_parsed(const havrel_snapshot* snapshot, int skip_private,
                  const char* value, size_t length, havrel_value* parsed,
                  havrel_result* out) {
  *out = {};
  out->kind = parsed->kind;

  if (snapshot != nullptr && snapshot->overlay != nullptr) {
    if (!parsed->key_valid) {
      // The overlay is keyed by the text as typed, for addresses too.
      parsed->key = crc32c(value, length);
      parsed->key_valid = 1;
    }
    const uint8_t* e =
        search_overlay(snapshot->overlay, value, length, parsed->key);
    if (e != nullptr) {
      out->flags |= HAVREL_HIT_OVERLAY;
      switch (e[entry::op]) {
        case entry::op_tag: {
          out->overlay_flags = e[entry::part_flags];
          uint32_t tags_len = load_u32le(e + entry::tags_len);
          if (tags_len != 0) {
            out->overlay_tags = reinterpret_cast<const char*>(
                snapshot->overlay->pool + load_u32le(e + entry::tags_offset));
            out->overlay_tags_len = tags_len;
          }
          break;
        }
        case entry::op_remove:
          if (e[entry::remove] == entry::remove_value) {
            // Removal hides everything the threat file says.
            out->flags = HAVREL_HIT_REMOVED | HAVREL_HIT_OVERLAY;
            return 1;
          }
          out->flags |= HAVREL_HIT_ALLOWED;
          break;
        default:  // '+', the only other op the loader accepts
          out->flags |= HAVREL_HIT_LISTED;
          out->overlay_flags = e[entry::part_flags];
          out->overlay_confidence = e[entry::confidence];
          out->overlay_categories = load_u16le(e + entry::categories);
          break;
      }
    }
  }

  const thrt_file* t = snapshot != nullptr ? snapshot->thrt : nullptr;
  uint32_t record = slot::empty_record;
  bool is_private = false;
  if (parsed->kind == HAVREL_KIND_IPV6) {
    is_private = ipv6_private(parsed->ipv6);
    if (t != nullptr) {
      const uint8_t* e =
          search_ipv6(t->ipv6_ranges, t->ipv6_range_count, parsed->ipv6);
      if (e != nullptr) record = load_u32le(e + range6::record);
    }
  } else if (parsed->kind == HAVREL_KIND_IPV4) {
    is_private = ipv4_private(parsed->ipv4);
    if (t != nullptr) {
      const uint64_t ix = load_u64le(
          t->ipv4_index + v4_index::entry_size * uint64_t{parsed->ipv4 >> 16});
      const uint32_t range_count = v4_index::run_count(ix);
      if (range_count != 0) {
        const uint8_t* run =
            t->ipv4_ranges + range4::size * uint64_t{v4_index::run_start(ix)};
        const uint8_t* e = search_ipv4(run, range_count, parsed->ipv4);
        if (e != nullptr) record = load_u32le(e + range4::record);
      }
    }
  } else if (t != nullptr) {
    record = search_text(t, value, length, parsed->key);
  }

  if (is_private) out->flags |= HAVREL_HIT_PRIVATE;
  if (record != slot::empty_record) {
    fill_from_record(t, record, skip_private && is_private, out);
  }
  return outcome(out);
}

int havrel_lookup(const havrel_snapshot* snapshot, int skip_private,
                  const char* value, size_t length, havrel_result* out) {
  if (out == nullptr) return HAVREL_E_ARGUMENT;
  havrel_value parsed;
  int status = havrel_parse_value(value, length, &parsed);
  if (status != HAVREL_OK) {
    *out = {};
    return status;
  }
  return lookup_parsed(snapshot, skip_private, value, length, &parsed, out);
}

uint64_t havrel_lookup_batch(const havrel_snapshot* snapshot, int skip_private,
                             const havrel_lookup_item* items, size_t count,
                             havrel_result* results, int* statuses) {
  if (items == nullptr || results == nullptr || count == 0) return 0;
#if ZAVOZER_BATCH_PREFETCH
  const thrt_file* t = snapshot != nullptr ? snapshot->thrt : nullptr;
#endif
  uint64_t matched = 0;
  for (size_t base = 0; base < count; base += batch_chunk) {
    const size_t n = count - base < batch_chunk ? count - base : batch_chunk;
    const havrel_lookup_item* chunk = items + base;
    havrel_value parsed[batch_chunk];
    int parse_status[batch_chunk];
    for (size_t i = 0; i < n; ++i) {
      parse_status[i] =
          havrel_parse_value(chunk[i].value, chunk[i].length, &parsed[i]);
#if ZAVOZER_BATCH_PREFETCH
      if (t != nullptr && parse_status[i] == HAVREL_OK &&
          parsed[i].kind == HAVREL_KIND_TEXT) {
        warm_first(t, static_cast<uint32_t>(parsed[i].key));
      }
#endif
    }
#if ZAVOZER_BATCH_PREFETCH
    if (t != nullptr) warm_rest(t, chunk, parsed, parse_status, n);
#endif
    for (size_t i = 0; i < n; ++i) {
      havrel_result* r = results + base + i;
      int status = parse_status[i];
      if (status != HAVREL_OK) {
        *r = {};
      } else {
        status = lookup_parsed(snapshot, skip_private, chunk[i].value,
                               chunk[i].length, &parsed[i], r);
      }
      if (statuses != nullptr) statuses[base + i] = status;
      if (status == 1) ++matched;
    }
  }
  return matched;
}

void havrel_result_merge(havrel_summary* summary, const havrel_result* result) {
  if (summary == nullptr || result == nullptr) return;
  havrel_summary& s = *summary;
  const havrel_result& r = *result;
  if (r.flags & HAVREL_HIT_LISTED) s.listed = 1;
  if (r.flags & HAVREL_HIT_ALLOWED) s.allowed = 1;
  s.part_flags |= r.record_flags | r.overlay_flags;
  if (r.record_flags & 1) {
    if (r.confidence > s.confidence) s.confidence = r.confidence;
    s.tlp |= r.tlp;
    s.categories |= r.categories;
    s.feeds |= r.feeds;
  }
  if ((r.record_flags & 2) && r.restricted_confidence > s.confidence) {
    s.confidence = r.restricted_confidence;
  }
  if (r.overlay_confidence > s.confidence) s.confidence = r.overlay_confidence;
  s.categories |= r.overlay_categories;
}
