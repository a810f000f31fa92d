// The overlay file: local list, allow, removal and tag entries that a lookup
// consults before the threat file.
//
// The file's bytes are used as loaded (a private copy, or the mapping); the
// only thing built at load time is the slot table, an open-addressing table
// of entry numbers keyed by the entry's CRC32C. Entries go in in file order
// with linear probing, so of several entries with the same key the earliest
// one sits first on every probe path and is the one a lookup finds. The
// table keeps at least half of its slots empty, so every probe ends.
//
// Validation runs in one fixed order and stops at the first failure; a
// failed load releases everything it made (descriptor, bytes, tables), so
// the previous overlay version stays in service untouched. The entries
// point into the pool that follows them, so they are checked once the
// whole file is in; the checksum is taken as the file comes in.
#include <errno.h>
#include <sys/stat.h>

#include <new>
#include <utility>

#include "format/crc32c.h"
#include "reader/internal.h"

namespace {

using namespace overlay_layout;

constexpr const char* msg_open = "cannot open or map file";
constexpr const char* msg_layout = "file layout invalid";
constexpr const char* msg_version = "unsupported format version";
constexpr const char* msg_checksum = "checksum mismatch";
constexpr const char* msg_nomem = "out of memory";

int fail(char* msg, size_t msg_size, const char* path, int status,
         const char* what) {
  set_msg(msg, msg_size, "%s: overlay: %s", path, what);
  return status;
}

// A text of `len` bytes at `off` lies in the pool, is followed by a 0 byte in
// the pool, and holds no 0 byte itself.
bool text_ok(const uint8_t* pool, uint64_t pool_size, uint32_t off,
             uint32_t len) {
  // Subtract, don't add: off + len can wrap on a hostile entry.
  if (off >= pool_size || pool_size - off <= len) return false;
  if (pool[static_cast<uint64_t>(off) + len] != 0) return false;
  return memchr(pool + off, 0, len) == nullptr;
}

// Entry checks of one entry, in the documented order.
bool entry_ok(const uint8_t* e, const uint8_t* pool, uint64_t pool_size) {
  uint8_t op = e[entry::op];
  if (op != entry::op_list && op != entry::op_remove && op != entry::op_tag) {
    return false;
  }
  uint32_t key_offset = load_u32le(e + entry::key_offset);
  uint32_t key_len = load_u32le(e + entry::key_len);
  if (key_len == 0) return false;
  if (!text_ok(pool, pool_size, key_offset, key_len)) return false;
  if (load_u64le(e + entry::key_hash) != crc32c(pool + key_offset, key_len)) {
    return false;
  }
  uint32_t tags_len = load_u32le(e + entry::tags_len);
  if (tags_len != 0 &&
      !text_ok(pool, pool_size, load_u32le(e + entry::tags_offset), tags_len)) {
    return false;
  }
  return true;
}

uint32_t slot_count_for(uint32_t count) {
  if (count <= 1) return 4;
  uint64_t want = 2ull * count;
  uint64_t n = 4;
  while (n < want) n <<= 1;
  return static_cast<uint32_t>(n);  // count <= 2^24, so n <= 2^25
}

// The slot table: entries in file order, each at its home slot or the next
// empty one after it.
bool build_slots(const uint8_t* entries, uint32_t count, overlay_index* ix) {
  ix->slot_count = slot_count_for(count);
  ix->slots.reset(new (std::nothrow) uint32_t[ix->slot_count]);
  if (ix->slots == nullptr) return false;
  uint32_t* slots = ix->slots.get();
  memset(slots, 0xFF, sizeof(uint32_t) * ix->slot_count);
  const uint32_t mask = ix->slot_count - 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key =
        load_u32le(entries + uint64_t{entry::size} * i + entry::key_hash);
    uint32_t s = key & mask;
    while (slots[s] != overlay_empty_slot) s = (s + 1) & mask;
    slots[s] = i;
  }
  return true;
}

// Validation and the slot table over a source that brings the bytes in as
// they are needed (see load_source).
int overlay_check(load_source& src, const char* path, char* msg,
                  size_t msg_size, overlay_index* out) {
  const uint64_t size = src.size();
  if (size < min_size) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  int status = src.ensure(header_size, path, msg, msg_size);
  if (status != HAVREL_OK) return status;
  const uint8_t* base = src.data();
  if (load_u32le(base + off_magic) != magic) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  if (load_u32le(base + off_version) != version) {
    return fail(msg, msg_size, path, HAVREL_E_VERSION, msg_version);
  }
  const uint32_t count = load_u32le(base + off_count);
  // size >= min_size, so the subtraction cannot wrap; count <= 2^24 keeps
  // the product far from overflow.
  if (count > max_count ||
      size - header_size - trailer_size <= uint64_t{entry::size} * count) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  const uint64_t body = size - trailer_size;
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    const uint64_t end =
        size - done > load_chunk_bytes ? done + load_chunk_bytes : size;
    status = src.ensure(end, path, msg, msg_size);
    if (status != HAVREL_OK) return status;
    if (done < body) {
      crc = crc32c_extend(crc, base + done, (end < body ? end : body) - done);
    }
    done = end;
  }
  if (crc != load_u32le(base + body)) {
    return fail(msg, msg_size, path, HAVREL_E_CHECKSUM, msg_checksum);
  }
  const uint8_t* entries = base + header_size;
  const uint64_t pool_start = header_size + uint64_t{entry::size} * count;
  const uint8_t* pool = base + pool_start;
  const uint64_t pool_size = body - pool_start;
  if (pool[0] != 0) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!entry_ok(entries + uint64_t{entry::size} * i, pool, pool_size)) {
      return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
    }
  }
  if (!build_slots(entries, count, out)) {
    return fail(msg, msg_size, path, HAVREL_E_NOMEM, msg_nomem);
  }
  out->header = base;
  out->entries = entries;
  out->pool = pool;
  out->pool_size = pool_size;
  return HAVREL_OK;
}

}  // namespace

int overlay_validate(std::span<const uint8_t> image, const char* path,
                     char* msg, size_t msg_size, overlay_index* out) {
  load_source src(image);
  return overlay_check(src, path, msg, msg_size, out);
}

int overlay_load(const char* path, file_memory memory, char* msg,
                 size_t msg_size, overlay_file** out) {
  *out = nullptr;
  // The stamp is the path's, taken before the file is opened: a file
  // replaced meanwhile is seen as changed by the next reload.
  struct stat st;
  if (stat(path, &st) != 0) {
    int err = errno;
    set_msg(msg, msg_size, "%s: %s", path, strerror(err));
    return err == ENOENT ? HAVREL_E_MISSING : HAVREL_E_OPEN;
  }
  load_source src;
  struct stat fst;
  if (src.open(path, &fst) != HAVREL_OK) {
    return fail(msg, msg_size, path, HAVREL_E_OPEN, msg_open);
  }
  if (src.size() < min_size) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  int status = src.attach(memory);
  if (status != HAVREL_OK) {
    return fail(msg, msg_size, path, status,
                status == HAVREL_E_NOMEM ? msg_nomem : msg_open);
  }
  overlay_index index;
  status = overlay_check(src, path, msg, msg_size, &index);
  if (status != HAVREL_OK) return status;
  overlay_file* f = new (std::nothrow) overlay_file{};
  if (f == nullptr) {
    set_msg(msg, msg_size, "%s: out of memory", path);
    return HAVREL_E_NOMEM;
  }
  static_cast<overlay_index&>(*f) = std::move(index);
  f->stamp = stamp_of(st);
  f->origin.content_crc32c = load_u32le(src.data() + src.size() - trailer_size);
  f->origin.content_stored = true;
  f->bytes = src.take_bytes();
  *out = f;
  return HAVREL_OK;
}
