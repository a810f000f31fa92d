// The prevalence file: sighting counts per value, stored under a keyed
// 64-bit hash (SipHash-1-3 with the key from the file's own header) in an
// open-addressing table with linear probing.
//
// The file holds no value text, so a match is a match of the full 64-bit
// hash. Validation reads only the 80-byte header: the table is never
// scanned, and a lookup bounds itself to 64 probes instead, which is also
// the limit that a producer must keep every value within. A copying load
// reads the whole file once; lookups read the loaded bytes directly.
#include <sys/stat.h>

#include <new>

#include "format/crc32c.h"
#include "format/siphash.h"
#include "reader/internal.h"

namespace {

using namespace prev_layout;

int prev_check(load_source& src, const char* path, char* msg, size_t msg_size,
               prev_tables* out) {
  const uint64_t size = src.size();
  int status = src.ensure(header_size, path, msg, msg_size);
  if (status != HAVREL_OK) return status;
  const uint8_t* base = src.data();
  if (size < header_size || load_u32le(base + off_magic) != magic) {
    set_msg(msg, msg_size, "%s: not a .prev file", path);
    return HAVREL_E_LAYOUT;
  }
  uint32_t file_version = load_u32le(base + off_version);
  if (file_version != version) {
    set_msg(msg, msg_size, "%s: .prev version %u, this library reads %u", path,
            file_version, version);
    return HAVREL_E_VERSION;
  }
  const uint32_t slot_count = load_u32le(base + off_slot_count);
  const uint64_t table = load_u64le(base + off_table);
  // Subtract, don't add: table + slots * 16 can wrap on a hostile header.
  if (slot_count == 0 || (slot_count & (slot_count - 1)) != 0 || table > size ||
      table < header_size || table % 8 != 0 ||
      (size - table) / slot::size < slot_count) {
    set_msg(msg, msg_size, "%s: a table lies outside the file", path);
    return HAVREL_E_LAYOUT;
  }
  // The format keeps no checksum: one of the whole file, taken chunk by
  // chunk as it comes in, identifies its contents.
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    const uint64_t end =
        size - done > load_chunk_bytes ? done + load_chunk_bytes : size;
    status = src.ensure(end, path, msg, msg_size);
    if (status != HAVREL_OK) return status;
    crc = crc32c_extend(crc, base + done, end - done);
    done = end;
  }
  out->file_crc32c = crc;
  out->header = base;
  out->slots = base + table;
  out->slot_count = slot_count;
  return HAVREL_OK;
}

}  // namespace

int prev_validate(std::span<const uint8_t> image, const char* path, char* msg,
                  size_t msg_size, prev_tables* out) {
  load_source src(image);
  return prev_check(src, path, msg, msg_size, out);
}

int prev_load(const char* path, file_memory memory, char* msg, size_t msg_size,
              prev_file** out) {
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
  prev_tables tables;
  status = prev_check(src, path, msg, msg_size, &tables);
  if (status != HAVREL_OK) return status;
  prev_file* f = new (std::nothrow) prev_file{};
  if (f == nullptr) {
    set_msg(msg, msg_size, "%s: out of memory", path);
    return HAVREL_E_NOMEM;
  }
  static_cast<prev_tables&>(*f) = tables;
  f->stamp = stamp_of(st);
  f->origin.content_crc32c = tables.file_crc32c;
  f->bytes = src.take_bytes();
  *out = f;
  return HAVREL_OK;
}

namespace {

// The argument checks of a prevalence lookup: 1 when the value may be
// looked up, else the status to return.
int check_value(const char* value, size_t length) {
  if (value == nullptr || length == 0) return HAVREL_E_ARGUMENT;
  if (length > HAVREL_MAX_VALUE) return HAVREL_E_TOO_LONG;
  if (memchr(value, 0, length) != nullptr) return HAVREL_E_ARGUMENT;
  return 1;
}

// The prevalence file that answers in this snapshot, or nullptr.
const prev_file* answering(const havrel_snapshot* snapshot) {
  if (snapshot == nullptr || snapshot->prev == nullptr) return nullptr;
  const prev_file* f = snapshot->prev;
  if (load_u32le(f->header + off_enabled) == 0) return nullptr;
  return f;
}

uint64_t value_hash(const prev_file* f, const char* value, size_t length) {
  uint64_t h = siphash13(load_u64le(f->header + off_k0),
                         load_u64le(f->header + off_k1), value, length);
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

const uint8_t* home_slot(const prev_file* f, uint64_t h) {
  return f->slots + uint64_t{slot::size} *
                        (static_cast<uint32_t>(h) & (f->slot_count - 1));
}

void probe(const prev_file* f, uint64_t h, havrel_prevalence_result* out) {
  const uint32_t mask = f->slot_count - 1;
  uint32_t i = static_cast<uint32_t>(h) & mask;
  for (uint32_t n = 0; n < slot::max_probes; ++n) {
    const uint8_t* s = f->slots + uint64_t{slot::size} * i;
    uint64_t stored = load_u64le(s + slot::hash);
    if (stored == 0) break;
    if (stored == h) {
      out->count = load_u32le(s + slot::count);
      out->edges = load_u16le(s + slot::edges);
      out->sources = load_u16le(s + slot::sources);
      break;
    }
    i = (i + 1) & mask;
  }
}

}  // namespace

int havrel_prevalence(const havrel_snapshot* snapshot, const char* value,
                      size_t length, havrel_prevalence_result* out) {
  if (out == nullptr) return HAVREL_E_ARGUMENT;
  *out = {};
  int status = check_value(value, length);
  if (status != 1) return status;
  const prev_file* f = answering(snapshot);
  if (f == nullptr) return 0;
  probe(f, value_hash(f, value, length), out);
  return 1;
}

void havrel_prevalence_batch(const havrel_snapshot* snapshot,
                             const havrel_lookup_item* items, size_t count,
                             havrel_prevalence_result* results, int* statuses) {
  if (items == nullptr || results == nullptr) return;
  const prev_file* f = answering(snapshot);
  constexpr size_t chunk = 64;
  for (size_t base = 0; base < count; base += chunk) {
    const size_t n = count - base < chunk ? count - base : chunk;
    uint64_t hashes[chunk];
    int status[chunk];
    // Hash the whole chunk and ask for every home slot first, so that the
    // misses overlap; then probe in order.
    for (size_t i = 0; i < n; ++i) {
      const havrel_lookup_item& item = items[base + i];
      results[base + i] = {};
      status[i] = check_value(item.value, item.length);
      if (status[i] == 1 && f == nullptr) status[i] = 0;
      if (status[i] == 1) {
        hashes[i] = value_hash(f, item.value, item.length);
        __builtin_prefetch(home_slot(f, hashes[i]), 0, 3);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (status[i] == 1) probe(f, hashes[i], &results[base + i]);
      if (statuses != nullptr) statuses[base + i] = status[i];
    }
  }
}

uint32_t havrel_prev_reporting_edges(const havrel_snapshot* snapshot) {
  if (snapshot == nullptr || snapshot->prev == nullptr) return 0;
  const uint8_t* header = snapshot->prev->header;
  if (load_u32le(header + off_enabled) == 0) return 0;
  return load_u32le(header + off_reporting_edges);
}
