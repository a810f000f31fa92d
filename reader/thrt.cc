// The threat file: validation and the loaded object.
//
// A threat file is validated completely, once, when it is loaded: after the
// header, table and checksum checks every range, index entry, hash slot,
// record span and feed name is visited, so that lookups may follow every
// index and span without checking it again. The checks run in one fixed
// order and the first failure decides the message; the checksum comes after
// the table checks (which make every table addressable) and before the entry
// checks (so that a damaged file is reported as damaged, not as malformed).
// The checksum and the entry checks share one pass over the file, so that
// a large file comes in from memory once (and, when it is copied, is read
// once, chunk by chunk, each chunk checked while it is in the cache); the
// reporting order stays as described (see thrt_pass).
//
// Every bound is tested by subtraction or division against what is left of
// the file, in 64 bits, so a hostile header cannot make a sum wrap.
#include <sys/stat.h>

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/crc32c.h"
#include "reader/internal.h"

namespace {

using namespace thrt_layout;

// Room for count entries of entry_size bytes at offset, in a file of size
// bytes; divides instead of multiplying so that nothing can overflow.
bool room(uint64_t size, uint64_t offset, uint64_t count, uint64_t entry_size) {
  if (offset > size) return false;
  return count <= (size - offset) / entry_size;
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct header_words {
  uint64_t file_size;
  uint32_t record_count;
  int32_t ipv4_range_count;
  int32_t ipv6_range_count;
  int32_t hash_slot_count;
  uint32_t bloom_bits;
  uint32_t crc32c;
  uint32_t crc_offset;
  uint32_t feed_count;
  uint64_t records_offset;
  uint64_t ipv4_ranges_offset;
  uint64_t ipv6_ranges_offset;
  uint64_t hash_slots_offset;
  uint64_t pool_offset;
  uint64_t ipv4_index_offset;
  uint64_t bloom_offset;
  uint64_t feeds_offset;
  uint64_t feed_mask;
  uint64_t ipv4_extra_offset;
  uint64_t ipv6_extra_offset;
  uint32_t ipv4_extra_count;
  uint32_t ipv6_extra_count;
};

header_words read_header(const uint8_t* h) {
  header_words w{};
  w.file_size = load_u64le(h + off_file_size);
  w.record_count = load_u32le(h + off_record_count);
  w.ipv4_range_count =
      static_cast<int32_t>(load_u32le(h + off_ipv4_range_count));
  w.ipv6_range_count =
      static_cast<int32_t>(load_u32le(h + off_ipv6_range_count));
  w.hash_slot_count = static_cast<int32_t>(load_u32le(h + off_hash_slot_count));
  w.bloom_bits = load_u32le(h + off_bloom_bits);
  w.crc32c = load_u32le(h + off_crc32c);
  w.crc_offset = load_u32le(h + off_crc_offset);
  w.feed_count = load_u32le(h + off_feed_count);
  w.records_offset = load_u64le(h + off_records);
  w.ipv4_ranges_offset = load_u64le(h + off_ipv4_ranges);
  w.ipv6_ranges_offset = load_u64le(h + off_ipv6_ranges);
  w.hash_slots_offset = load_u64le(h + off_hash_slots);
  w.pool_offset = load_u64le(h + off_pool);
  w.ipv4_index_offset = load_u64le(h + off_ipv4_index);
  w.bloom_offset = load_u64le(h + off_bloom);
  w.feeds_offset = load_u64le(h + off_feeds);
  w.feed_mask = load_u64le(h + off_feed_mask);
  w.ipv4_extra_offset = load_u64le(h + off_ipv4_extra);
  w.ipv6_extra_offset = load_u64le(h + off_ipv6_extra);
  w.ipv4_extra_count = load_u32le(h + off_ipv4_extra_count);
  w.ipv6_extra_count = load_u32le(h + off_ipv6_extra_count);
  return w;
}

// The table checks, in their documented order.
bool tables_fit(const header_words& w, uint64_t size) {
  if (w.hash_slot_count <= 0 ||
      !power_of_two(static_cast<uint64_t>(w.hash_slot_count))) {
    return false;
  }
  if (w.ipv4_range_count < 0 || w.ipv6_range_count < 0) return false;
  if (w.feed_count > max_feeds) return false;
  if (w.crc_offset != off_crc32c) return false;
  if (w.records_offset % 8 != 0 || w.ipv4_ranges_offset % 8 != 0 ||
      w.ipv6_ranges_offset % 8 != 0 || w.hash_slots_offset % 8 != 0) {
    return false;
  }
  if (!room(size, w.records_offset, w.record_count, rec::size) ||
      !room(size, w.ipv4_ranges_offset,
            static_cast<uint64_t>(w.ipv4_range_count), range4::size) ||
      !room(size, w.ipv6_ranges_offset,
            static_cast<uint64_t>(w.ipv6_range_count), range6::size) ||
      !room(size, w.hash_slots_offset, static_cast<uint64_t>(w.hash_slot_count),
            slot::size) ||
      !room(size, w.ipv4_index_offset, 1, v4_index::bytes) ||
      !room(size, w.bloom_offset, w.bloom_bits / 8, 1) ||
      !room(size, w.feeds_offset, w.feed_count, feed_name::size) ||
      !room(size, w.ipv4_extra_offset, w.ipv4_extra_count, range4::size) ||
      !room(size, w.ipv6_extra_offset, w.ipv6_extra_count, range6::size)) {
    return false;
  }
  if (w.ipv4_extra_offset % 8 != 0 || w.ipv6_extra_offset % 8 != 0) {
    return false;
  }
  return w.pool_offset < size;
}

// The entry checks. Each accumulates instead of branching per entry: the
// outcome of one entry is unpredictable (a third of the hash slots are
// empty, at random), and a straight pass keeps the loads streaming.
bool ipv4_ranges_ok(const uint8_t* p, uint64_t count, uint32_t records) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i, p += range4::size) {
    const bool record = load_u32le(p + range4::record) < records;
    const bool ordered =
        load_u32le(p + range4::first) <= load_u32le(p + range4::last);
    ok &= record & ordered;
  }
  return ok;
}

bool ipv6_ranges_ok(const uint8_t* p, uint64_t count, uint32_t records) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i, p += range6::size) {
    ok &= load_u32le(p + range6::record) < records;
  }
  return ok;
}

bool index_ok(const uint8_t* p, uint64_t count, uint64_t ranges) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i, p += v4_index::entry_size) {
    const uint64_t entry = load_u64le(p);
    const uint64_t start = v4_index::run_start(entry);
    const uint64_t run = v4_index::run_count(entry);
    // start < ranges first, so ranges - start cannot wrap.
    ok &= (run == 0) | ((start < ranges) & (run <= ranges - start));
  }
  return ok;
}

bool slots_ok_scalar(const uint8_t* p, uint64_t count, uint32_t records,
                     uint64_t pool_size) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i, p += slot::size) {
    const uint32_t record = load_u32le(p + slot::record);
    ok &=
        (record == slot::empty_record) |
        ((record < records) & (load_u32le(p + slot::text_offset) < pool_size));
  }
  return ok;
}

#if defined(__SSE2__)
// The hash table is the largest table of a big file; checking it four slots
// at a time keeps its checks well below the cost of reading it.
bool slots_ok(const uint8_t* p, uint64_t count, uint32_t records,
              uint64_t pool_size) {
  // Unsigned comparisons through the signed instruction: flip the top bits.
  const __m128i bias = _mm_set1_epi32(INT32_MIN);
  const __m128i record_limit =
      _mm_set1_epi32(static_cast<int32_t>(records ^ 0x80000000u));
  // Every 32-bit text offset is below a pool of 2^32 bytes or more.
  const bool pool_covers_all = pool_size > UINT32_MAX;
  const __m128i pool_limit = _mm_set1_epi32(
      static_cast<int32_t>(static_cast<uint32_t>(pool_size) ^ 0x80000000u));
  const __m128i any_text =
      pool_covers_all ? _mm_set1_epi32(-1) : _mm_setzero_si128();
  const __m128i empty = _mm_set1_epi32(-1);
  __m128i all = _mm_set1_epi32(-1);
  uint64_t i = 0;
  static_assert(
      slot::size == 16 && slot::text_offset == 8 && slot::record == 12,
      "four slots are read as four 16-byte vectors whose words 2 "
      "and 3 are text_offset and record");
  for (; count - i >= 4; i += 4, p += 4 * slot::size) {
    // Each slot is four words: key low, key high, text_offset, record.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    const __m128i ab = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    const __m128i cd = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
    const __m128i texts = _mm_unpacklo_epi64(ab, cd);
    const __m128i recs = _mm_unpackhi_epi64(ab, cd);
    const __m128i is_empty = _mm_cmpeq_epi32(recs, empty);
    const __m128i record_ok =
        _mm_cmplt_epi32(_mm_xor_si128(recs, bias), record_limit);
    const __m128i text_ok = _mm_or_si128(
        _mm_cmplt_epi32(_mm_xor_si128(texts, bias), pool_limit), any_text);
    all = _mm_and_si128(
        all, _mm_or_si128(is_empty, _mm_and_si128(record_ok, text_ok)));
  }
  const bool vector_ok = _mm_movemask_epi8(all) == 0xFFFF;
  return vector_ok & slots_ok_scalar(p, count - i, records, pool_size);
}
#else
bool slots_ok(const uint8_t* p, uint64_t count, uint32_t records,
              uint64_t pool_size) {
  return slots_ok_scalar(p, count, records, pool_size);
}
#endif

bool span_ok(uint32_t offset, uint32_t len, uint64_t pool_size) {
  // offset < pool_size first, so pool_size - offset cannot wrap.
  return (len == 0) | ((offset < pool_size) & (len <= pool_size - offset));
}

bool records_ok(const uint8_t* p, uint64_t count, uint64_t pool_size) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i, p += rec::size) {
    const bool tags = span_ok(load_u32le(p + rec::tags_offset),
                              load_u32le(p + rec::tags_len), pool_size);
    const bool labels = span_ok(load_u32le(p + rec::labels_offset),
                                load_u32le(p + rec::labels_len), pool_size);
    ok &= tags & labels;
  }
  return ok;
}

bool feed_names_ok(const uint8_t* p, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i, p += feed_name::size) {
    if (memchr(p, 0, feed_name::size) == nullptr) return false;
  }
  return true;
}

// One table of entries that the entry checks visit.
enum class entry_kind { ipv4, ipv6, index, slot, record, feed };
struct entry_table {
  entry_kind kind;
  uint64_t offset;
  uint64_t count;
  uint64_t size;
};

// Number of entries of a table that lie wholly in the first `end` bytes.
uint64_t entries_before(const entry_table& t, uint64_t end) {
  if (end <= t.offset) return 0;
  const uint64_t n = (end - t.offset) / t.size;
  return n < t.count ? n : t.count;
}

// The checksum and the entry checks in one pass over the file. The file
// comes in chunk by chunk; each chunk is checksummed, then every entry that
// it completes is checked while the chunk is still in the cache, so a large
// file is brought in from memory once instead of twice. Both results are
// kept, and the caller reports the checksum first: the outcome is the same
// as checking every entry after the whole checksum, and since every entry
// check has the same message, their order among themselves does not show.
// Every table was found to fit the file by the table checks.
class thrt_pass {
 public:
  thrt_pass(const header_words& w, uint64_t size)
      : record_count_(w.record_count),
        ranges4_(static_cast<uint64_t>(w.ipv4_range_count)),
        pool_size_(size - w.pool_offset),
        tables_{
            {entry_kind::ipv4, w.ipv4_ranges_offset, ranges4_, range4::size},
            {entry_kind::ipv6, w.ipv6_ranges_offset,
             static_cast<uint64_t>(w.ipv6_range_count), range6::size},
            {entry_kind::index, w.ipv4_index_offset, v4_index::entries,
             v4_index::entry_size},
            {entry_kind::slot, w.hash_slots_offset,
             static_cast<uint64_t>(w.hash_slot_count), slot::size},
            {entry_kind::record, w.records_offset, w.record_count, rec::size},
            {entry_kind::ipv4, w.ipv4_extra_offset, w.ipv4_extra_count,
             range4::size},
            {entry_kind::ipv6, w.ipv6_extra_offset, w.ipv6_extra_count,
             range6::size},
            {entry_kind::feed, w.feeds_offset, w.feed_count, feed_name::size},
        } {}

  // Takes in bytes [done, end) of the file at `base`, where done is the end
  // of the previous call (0 at first; the first call covers the header).
  void advance(const uint8_t* base, uint64_t end) {
    if (crc_at_ == 0) {
      // The checksum leaves out its own four bytes.
      crc_ = crc32c(base, off_crc32c);
      crc_at_ = off_after_crc32c;
    }
    if (end > crc_at_) {
      crc_ = crc32c_extend(crc_, base + crc_at_, end - crc_at_);
      crc_at_ = end;
    }
    for (size_t k = 0; k < table_count; ++k) {
      const entry_table& t = tables_[k];
      const uint64_t upto = entries_before(t, end);
      if (upto > checked_[k]) {
        check(t, base + t.offset + checked_[k] * t.size, upto - checked_[k]);
        checked_[k] = upto;
      }
    }
  }

  uint32_t crc() const { return crc_; }
  bool entries_ok() const { return ok_; }

 private:
  static constexpr size_t table_count = 8;

  void check(const entry_table& t, const uint8_t* p, uint64_t n) {
    switch (t.kind) {
      case entry_kind::ipv4:
        ok_ &= ipv4_ranges_ok(p, n, record_count_);
        break;
      case entry_kind::ipv6:
        ok_ &= ipv6_ranges_ok(p, n, record_count_);
        break;
      case entry_kind::index:
        ok_ &= index_ok(p, n, ranges4_);
        break;
      case entry_kind::slot:
        ok_ &= slots_ok(p, n, record_count_, pool_size_);
        break;
      case entry_kind::record:
        ok_ &= records_ok(p, n, pool_size_);
        break;
      case entry_kind::feed:
        ok_ &= feed_names_ok(p, n);
        break;
    }
  }

  uint32_t record_count_;
  uint64_t ranges4_;
  uint64_t pool_size_;
  entry_table tables_[table_count];
  uint64_t checked_[table_count] = {};
  uint32_t crc_ = 0;
  uint64_t crc_at_ = 0;
  bool ok_ = true;
};

// The whole validation over a source that brings the bytes in as they are
// needed (see load_source).
int thrt_check(load_source& src, const char* path, char* msg, size_t msg_size,
               thrt_tables* out) {
  const uint64_t size = src.size();
  int status = src.ensure(header_size, path, msg, msg_size);
  if (status != HAVREL_OK) return status;
  const uint8_t* map = src.data();
  if (size < header_size || load_u32le(map + off_magic) != magic) {
    set_msg(msg, msg_size, "%s: not a .thrt file", path);
    return HAVREL_E_LAYOUT;
  }
  const uint32_t file_version = load_u32le(map + off_version);
  if (file_version != version) {
    set_msg(msg, msg_size,
            "%s: .thrt version %u, this library reads %u; "
            "rebuild it",
            path, file_version, version);
    return HAVREL_E_VERSION;
  }
  const header_words w = read_header(map);
  if (w.bloom_bits != 0 && (!power_of_two(w.bloom_bits) || w.bloom_bits < 64)) {
    set_msg(msg, msg_size, "%s: bloom filter of %u bits, not a power of two",
            path, w.bloom_bits);
    return HAVREL_E_LAYOUT;
  }
  if (w.file_size != size) {
    set_msg(msg, msg_size, "%s: size %zu, header says %llu", path,
            static_cast<size_t>(size),
            static_cast<unsigned long long>(w.file_size));
    return HAVREL_E_LAYOUT;
  }
  if (!tables_fit(w, size)) {
    set_msg(msg, msg_size, "%s: a table lies outside the file", path);
    return HAVREL_E_LAYOUT;
  }

  thrt_pass pass(w, size);
  for (uint64_t end = 0; end < size;) {
    end = size - end > load_chunk_bytes ? end + load_chunk_bytes : size;
    status = src.ensure(end, path, msg, msg_size);
    if (status != HAVREL_OK) return status;
    pass.advance(map, end);
  }
  // The checksum covers the file with its own four bytes left out; it is
  // reported before any entry fault.
  if (pass.crc() != w.crc32c) {
    set_msg(msg, msg_size, "%s: CRC32C 0x%08x, header says 0x%08x", path,
            pass.crc(), w.crc32c);
    return HAVREL_E_CHECKSUM;
  }
  if (!pass.entries_ok()) {
    set_msg(msg, msg_size, "%s: an entry points outside its table", path);
    return HAVREL_E_LAYOUT;
  }

  *out = thrt_tables{};
  out->header = map;
  out->records = map + w.records_offset;
  out->ipv4_ranges = map + w.ipv4_ranges_offset;
  out->ipv6_ranges = map + w.ipv6_ranges_offset;
  out->ipv4_index = map + w.ipv4_index_offset;
  out->slots = map + w.hash_slots_offset;
  out->bloom = w.bloom_bits != 0 ? map + w.bloom_offset : nullptr;
  out->bloom_mask = w.bloom_bits - 1;
  out->pool = map + w.pool_offset;
  out->pool_size = size - w.pool_offset;
  out->feed_names = map + w.feeds_offset;
  out->record_count = w.record_count;
  out->ipv4_range_count = static_cast<uint32_t>(w.ipv4_range_count);
  out->ipv6_range_count = static_cast<uint32_t>(w.ipv6_range_count);
  out->hash_slot_count = static_cast<uint32_t>(w.hash_slot_count);
  out->feed_count = w.feed_count;
  out->feed_mask = w.feed_mask;
  return HAVREL_OK;
}

}  // namespace

int thrt_validate(std::span<const uint8_t> image, const char* path, char* msg,
                  size_t msg_size, thrt_tables* out) {
  load_source src(image);
  return thrt_check(src, path, msg, msg_size, out);
}

int thrt_load(const char* path, file_memory memory, char* msg, size_t msg_size,
              thrt_file** out) {
  *out = nullptr;
  struct stat st;
  load_source src;
  int status = src.open(path, &st);
  if (status == HAVREL_OK && st.st_size == 0) status = HAVREL_E_OPEN;
  if (status == HAVREL_OK) status = src.attach(memory);
  if (status != HAVREL_OK) {
    set_msg(msg, msg_size, "%s: %s", path, havrel_strerror(status));
    return status;
  }
  thrt_tables tables;
  status = thrt_check(src, path, msg, msg_size, &tables);
  if (status != HAVREL_OK) return status;
  thrt_file* f = new (std::nothrow) thrt_file{};
  if (f == nullptr) {
    set_msg(msg, msg_size, "%s: out of memory", path);
    return HAVREL_E_NOMEM;
  }
  static_cast<thrt_tables&>(*f) = tables;
  f->stamp = stamp_of(st);
  f->origin.content_crc32c =
      load_u32le(tables.header + thrt_layout::off_crc32c);
  f->origin.content_stored = true;
  f->bytes = src.take_bytes();
  *out = f;
  return HAVREL_OK;
}

const char* havrel_feed_name(const havrel_snapshot* snapshot, uint32_t index) {
  if (snapshot == nullptr || snapshot->thrt == nullptr) return nullptr;
  const thrt_file* t = snapshot->thrt;
  if (index >= t->feed_count) return nullptr;
  return reinterpret_cast<const char*>(
      t->feed_names + size_t{index} * thrt_layout::feed_name::size);
}
