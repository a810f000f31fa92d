// The prevalence file: sighting counts per value, stored under a keyed
// 64-bit hash (SipHash-1-3 with the key from the file's own header) in an
// open-addressing table with linear probing.
//
// The file holds no value text, so a match is a match of the full 64-bit
// hash. Loading reads only the 80-byte header: the table is never scanned,
// and a lookup bounds itself to 64 probes instead, which is also the limit
// that a producer must keep every value within. Nothing is built or copied;
// lookups read the shared mapping directly.
#include <sys/mman.h>

#include <new>

#include "reader/internal.h"
#include "reader/siphash.h"

namespace {

int fail_unmap(const mapped_file& m, int status) {
  munmap(const_cast<uint8_t*>(m.map), m.size);
  return status;
}

}  // namespace

int prev_load(const char* path, char* msg, size_t msg_size, prev_file** out) {
  using namespace prev_layout;
  *out = nullptr;

  mapped_file m{};
  int status = map_file(path, &m);
  if (status != HAVREL_OK) {
    set_msg(msg, msg_size, "%s: %s", path, havrel_strerror(status));
    return status;
  }
  if (m.size < header_size || load_u32le(m.map) != magic) {
    set_msg(msg, msg_size, "%s: not a .prev file", path);
    return fail_unmap(m, HAVREL_E_LAYOUT);
  }
  uint32_t file_version = load_u32le(m.map + 4);
  if (file_version != version) {
    set_msg(msg, msg_size, "%s: .prev version %u, this library reads %u", path,
            file_version, version);
    return fail_unmap(m, HAVREL_E_VERSION);
  }
  const uint32_t slot_count = load_u32le(m.map + off_slot_count);
  const uint64_t table = load_u64le(m.map + off_table);
  // Subtract, don't add: table + slots * 16 can wrap on a hostile header.
  if (slot_count == 0 || (slot_count & (slot_count - 1)) != 0 ||
      table > m.size || table < header_size || table % 8 != 0 ||
      (m.size - table) / slot_size < slot_count) {
    set_msg(msg, msg_size, "%s: a table lies outside the file", path);
    return fail_unmap(m, HAVREL_E_LAYOUT);
  }

  prev_file* f = new (std::nothrow) prev_file{};
  if (f == nullptr) {
    set_msg(msg, msg_size, "%s: out of memory", path);
    return fail_unmap(m, HAVREL_E_NOMEM);
  }
  f->refs.store(0, std::memory_order_relaxed);
  f->stamp = m.stamp;
  f->map = m.map;
  f->map_len = m.size;
  f->header = m.map;
  f->slots = m.map + table;
  f->slot_count = slot_count;
  *out = f;
  return HAVREL_OK;
}

void prev_destroy(prev_file* f) {
  if (f == nullptr) return;
  munmap(const_cast<uint8_t*>(f->map), f->map_len);
  delete f;
}

int havrel_prevalence(const havrel_snapshot* snapshot, const char* value,
                      size_t length, havrel_prevalence_result* out) {
  using namespace prev_layout;
  if (out == nullptr) return HAVREL_E_ARGUMENT;
  *out = {};
  if (value == nullptr || length == 0) return HAVREL_E_ARGUMENT;
  if (length > HAVREL_MAX_VALUE) return HAVREL_E_TOO_LONG;
  if (memchr(value, 0, length) != nullptr) return HAVREL_E_ARGUMENT;
  if (snapshot == nullptr || snapshot->prev == nullptr) return 0;
  const prev_file* f = snapshot->prev;
  if (load_u32le(f->header + off_enabled) == 0) return 0;

  uint64_t h = siphash13(load_u64le(f->header + off_k0),
                         load_u64le(f->header + off_k1), value, length);
  if (h == 0) h = 1;  // 0 marks an empty slot
  const uint32_t mask = f->slot_count - 1;
  uint32_t i = static_cast<uint32_t>(h) & mask;
  for (uint32_t probe = 0; probe < max_probes; ++probe) {
    const uint8_t* slot = f->slots + uint64_t{slot_size} * i;
    uint64_t stored = load_u64le(slot);
    if (stored == 0) break;
    if (stored == h) {
      out->count = load_u32le(slot + 8);
      out->edges = load_u16le(slot + 12);
      out->sources = load_u16le(slot + 14);
      break;
    }
    i = (i + 1) & mask;
  }
  return 1;
}

uint32_t havrel_prev_reporting_edges(const havrel_snapshot* snapshot) {
  if (snapshot == nullptr || snapshot->prev == nullptr) return 0;
  const uint8_t* header = snapshot->prev->header;
  if (load_u32le(header + prev_layout::off_enabled) == 0) return 0;
  return load_u32le(header + prev_layout::off_reporting_edges);
}
