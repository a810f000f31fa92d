// Overlay file layout: a 32-byte header (magic, version 2, count), 40-byte
// entries, a string pool whose first byte is 0 and in which every key and
// tags text is followed by a 0 byte, and the CRC32C of everything before the
// 4-byte trailer.
#include "writer/overlay_writer.h"

#include <string.h>

#include "format/crc32c.h"
#include "format/layout.h"
#include "writer/atomic_file.h"

namespace {

using namespace overlay_layout;

// Offsets in the pool are u32.
constexpr uint64_t max_pool = 0xFFFFFFFFull;

// Each key and tags text is followed by a 0 byte in the pool, so bytes() refuses a 0 byte inside
// one.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

void overlay_writer::list(std::string_view key, uint8_t confidence,
                          uint8_t part_flags, uint16_t categories) {
  overlay_write_entry e;
  e.key = key;
  e.op = entry::op_list;
  e.confidence = confidence;
  e.part_flags = part_flags;
  e.categories = categories;
  entries_.push_back(std::move(e));
}

// Removing and allowing share op '-'; only the remove byte tells them apart: remove_value here, 0
// in allow().
void overlay_writer::remove(std::string_view key) {
  overlay_write_entry e;
  e.key = key;
  e.op = entry::op_remove;
  e.remove = entry::remove_value;
  entries_.push_back(std::move(e));
}

void overlay_writer::allow(std::string_view key) {
  overlay_write_entry e;
  e.key = key;
  e.op = entry::op_remove;
  e.remove = 0;
  entries_.push_back(std::move(e));
}

void overlay_writer::tag(std::string_view key, uint8_t part_flags,
                         std::string_view tags) {
  overlay_write_entry e;
  e.key = key;
  e.op = entry::op_tag;
  e.part_flags = part_flags;
  e.tags = tags;
  entries_.push_back(std::move(e));
}

// Two passes: the first checks every entry and totals the pool, so nothing is laid out for a batch
// that will be refused; the second fills a buffer of the final size.
bool overlay_writer::bytes(std::vector<uint8_t>* out,
                           std::string* error) const {
  out->clear();
  if (entries_.size() > max_count) {
    if (error) *error = "overlay: more than 16777216 entries";
    return false;
  }
  // The pool starts at 1 because byte 0 stays 0, so offset 0 never names a text. Example: keys
  // "ab" and "c", one with tags "{}", give 1 + 3 + 2 + 3 = 9 bytes.
  uint64_t pool_size = 1;
  for (const overlay_write_entry& e : entries_) {
    if (e.key.empty() || has_nul(e.key) || has_nul(e.tags)) {
      if (error) *error = "overlay: empty key or a 0 byte in a key or tags";
      return false;
    }
    if (e.op != entry::op_list && e.op != entry::op_remove &&
        e.op != entry::op_tag) {
      if (error) *error = "overlay: op is not '+', '-' or 'T'";
      return false;
    }
    pool_size += e.key.size() + 1;
    if (!e.tags.empty()) pool_size += e.tags.size() + 1;
  }
  // Checked before any allocation, so the u32 offsets and the running `used` counter below cannot
  // wrap.
  if (pool_size > max_pool) {
    if (error) *error = "overlay: string pool above 4 GiB";
    return false;
  }
  const size_t count = entries_.size();
  const size_t pool_start = header_size + entry::size * count;
  // Zero-filling supplies every terminator in the pool and leaves the tags offset and length at 0
  // for entries without tags.
  out->assign(pool_start + pool_size + trailer_size, 0);
  uint8_t* base = out->data();
  store_u32le(base + off_magic, magic);
  store_u32le(base + off_version, version);
  store_u32le(base + off_count, static_cast<uint32_t>(count));

  uint8_t* pool = base + pool_start;
  uint32_t used = 1;  // pool[0] stays 0
  // Appends a text and its 0 byte to the pool; returns its offset.
  auto append = [&](const std::string& text) {
    const uint32_t at = used;
    memcpy(pool + used, text.data(), text.size());
    used += static_cast<uint32_t>(text.size()) + 1;
    return at;
  };
  for (size_t i = 0; i < count; ++i) {
    const overlay_write_entry& e = entries_[i];
    uint8_t* p = base + header_size + entry::size * i;
    // The key is hashed with CRC32C, whose 32-bit result fills the low half of the 64-bit field.
    store_u64le(p + entry::key_hash, crc32c(e.key.data(), e.key.size()));
    store_u32le(p + entry::key_offset, append(e.key));
    store_u32le(p + entry::key_len, static_cast<uint32_t>(e.key.size()));
    p[entry::op] = e.op;
    p[entry::remove] = e.remove;
    p[entry::confidence] = e.confidence;
    p[entry::part_flags] = e.part_flags;
    store_u16le(p + entry::categories, e.categories);
    if (!e.tags.empty()) {
      store_u32le(p + entry::tags_offset, append(e.tags));
      store_u32le(p + entry::tags_len, static_cast<uint32_t>(e.tags.size()));
    }
  }
  // The checksum covers header, entries and pool: everything but the trailer it is stored in.
  const size_t body = out->size() - trailer_size;
  store_u32le(base + body, crc32c(base, body));
  return true;
}

// A refused batch returns before write_file_atomic, so the target is left as it was; only a fully
// flushed write counts as success.
bool overlay_writer::write(const std::string& path, std::string* error) const {
  std::vector<uint8_t> data;
  if (!bytes(&data, error)) return false;
  return write_file_atomic(path, data.data(), data.size(), error);
}
