// Overlay file layout: a 32-byte header (magic, version 2, count), 40-byte
// entries, a string pool whose first byte is 0 and in which every key and
// tags text is followed by a 0 byte, and the CRC32C of everything before the
// 4-byte trailer.
#include "writer/overlay_writer.h"

#include <string.h>

#include "format/crc32c.h"
#include "writer/atomic_file.h"

namespace {

constexpr uint32_t magic = 0x4F564C59;
constexpr uint32_t version = 2;
constexpr size_t header_size = 32;
constexpr size_t entry_size = 40;
constexpr uint64_t max_count = 16777216;
// Offsets in the pool are u32.
constexpr uint64_t max_pool = 0xFFFFFFFFull;

void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

void overlay_writer::list(std::string_view key, uint8_t confidence,
                          uint8_t part_flags, uint16_t categories) {
  overlay_write_entry e;
  e.key = key;
  e.op = '+';
  e.confidence = confidence;
  e.part_flags = part_flags;
  e.categories = categories;
  entries_.push_back(std::move(e));
}

void overlay_writer::remove(std::string_view key) {
  overlay_write_entry e;
  e.key = key;
  e.op = '-';
  e.remove = 1;
  entries_.push_back(std::move(e));
}

void overlay_writer::allow(std::string_view key) {
  overlay_write_entry e;
  e.key = key;
  e.op = '-';
  e.remove = 0;
  entries_.push_back(std::move(e));
}

void overlay_writer::tag(std::string_view key, uint8_t part_flags,
                         std::string_view tags) {
  overlay_write_entry e;
  e.key = key;
  e.op = 'T';
  e.part_flags = part_flags;
  e.tags = tags;
  entries_.push_back(std::move(e));
}

bool overlay_writer::bytes(std::vector<uint8_t>* out,
                           std::string* error) const {
  out->clear();
  if (entries_.size() > max_count) {
    if (error) *error = "overlay: more than 16777216 entries";
    return false;
  }
  uint64_t pool_size = 1;
  for (const overlay_write_entry& e : entries_) {
    if (e.key.empty() || has_nul(e.key) || has_nul(e.tags)) {
      if (error) *error = "overlay: empty key or a 0 byte in a key or tags";
      return false;
    }
    if (e.op != '+' && e.op != '-' && e.op != 'T') {
      if (error) *error = "overlay: op is not '+', '-' or 'T'";
      return false;
    }
    pool_size += e.key.size() + 1;
    if (!e.tags.empty()) pool_size += e.tags.size() + 1;
  }
  if (pool_size > max_pool) {
    if (error) *error = "overlay: string pool above 4 GiB";
    return false;
  }
  const size_t count = entries_.size();
  const size_t pool_start = header_size + entry_size * count;
  out->assign(pool_start + pool_size + 4, 0);
  uint8_t* base = out->data();
  put_u32(base, magic);
  put_u32(base + 4, version);
  put_u32(base + 8, static_cast<uint32_t>(count));

  uint8_t* pool = base + pool_start;
  uint32_t used = 1;  // pool[0] stays 0
  for (size_t i = 0; i < count; ++i) {
    const overlay_write_entry& e = entries_[i];
    uint8_t* p = base + header_size + entry_size * i;
    put_u64(p, crc32c(e.key.data(), e.key.size()));
    put_u32(p + 8, used);
    put_u32(p + 12, static_cast<uint32_t>(e.key.size()));
    memcpy(pool + used, e.key.data(), e.key.size());
    used += static_cast<uint32_t>(e.key.size()) + 1;
    p[16] = e.op;
    p[17] = e.remove;
    p[18] = e.confidence;
    p[19] = e.part_flags;
    put_u16(p + 20, e.categories);
    if (!e.tags.empty()) {
      put_u32(p + 24, used);
      put_u32(p + 28, static_cast<uint32_t>(e.tags.size()));
      memcpy(pool + used, e.tags.data(), e.tags.size());
      used += static_cast<uint32_t>(e.tags.size()) + 1;
    }
  }
  const size_t body = out->size() - 4;
  put_u32(base + body, crc32c(base, body));
  return true;
}

bool overlay_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> data;
  if (!bytes(&data, error)) return false;
  return write_file_atomic(path, data.data(), data.size(), error);
}
