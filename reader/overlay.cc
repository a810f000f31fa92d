// The overlay file: local list, allow, removal and tag entries that a lookup
// consults before the threat file.
//
// The file is used in place through a private read-only mapping; the only
// thing built at load time is the slot table, an open-addressing table of
// entry numbers keyed by the entry's CRC32C. Entries go in in file order with
// linear probing, so of several entries with the same key the earliest one
// sits first on every probe path and is the one a lookup finds. The table
// keeps at least half of its slots empty, so every probe ends.
//
// Validation runs in one fixed order and stops at the first failure; a
// failed load releases everything it made (descriptor, mapping, tables), so
// the previous overlay version stays in service untouched.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "format/crc32c.h"
#include "reader/internal.h"

namespace {

constexpr const char* msg_open = "cannot open or map file";
constexpr const char* msg_layout = "file layout invalid";
constexpr const char* msg_version = "unsupported format version";
constexpr const char* msg_checksum = "checksum mismatch";
constexpr const char* msg_nomem = "out of memory";

class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns a mapping until release() hands it to the loaded object.
class mapping {
 public:
  mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
  ~mapping() {
    if (addr_ != nullptr) munmap(addr_, len_);
  }
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(addr_); }
  void release() { addr_ = nullptr; }

 private:
  void* addr_;
  size_t len_;
};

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
  namespace entry = overlay_layout::entry;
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

}  // namespace

int overlay_load(const char* path, char* msg, size_t msg_size,
                 overlay_file** out) {
  using namespace overlay_layout;
  *out = nullptr;

  struct stat st;
  if (stat(path, &st) != 0) {
    int err = errno;
    set_msg(msg, msg_size, "%s: %s", path, strerror(err));
    return err == ENOENT ? HAVREL_E_MISSING : HAVREL_E_OPEN;
  }
  file_stamp stamp = stamp_of(st);

  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(msg, msg_size, path, HAVREL_E_OPEN, msg_open);
  struct stat fst;
  if (fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    return fail(msg, msg_size, path, HAVREL_E_OPEN, msg_open);
  }
  if (fst.st_size < 0 || static_cast<uint64_t>(fst.st_size) < min_size) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  const uint64_t size = static_cast<uint64_t>(fst.st_size);
  void* addr = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  fd.reset();
  if (addr == MAP_FAILED) {
    return fail(msg, msg_size, path, HAVREL_E_OPEN, msg_open);
  }
  mapping map(addr, size);
  const uint8_t* base = map.bytes();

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
  if (crc32c(base, size - trailer_size) !=
      load_u32le(base + size - trailer_size)) {
    return fail(msg, msg_size, path, HAVREL_E_CHECKSUM, msg_checksum);
  }
  const uint8_t* entries = base + header_size;
  const uint64_t pool_start = header_size + uint64_t{entry::size} * count;
  const uint8_t* pool = base + pool_start;
  const uint64_t pool_size = size - trailer_size - pool_start;
  if (pool[0] != 0) {
    return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!entry_ok(entries + uint64_t{entry::size} * i, pool, pool_size)) {
      return fail(msg, msg_size, path, HAVREL_E_LAYOUT, msg_layout);
    }
  }

  overlay_index* index = new (std::nothrow) overlay_index{};
  if (index == nullptr) {
    return fail(msg, msg_size, path, HAVREL_E_NOMEM, msg_nomem);
  }
  index->slot_count = slot_count_for(count);
  index->slots = static_cast<uint32_t*>(
      malloc(sizeof(uint32_t) * static_cast<size_t>(index->slot_count)));
  if (index->slots == nullptr) {
    delete index;
    return fail(msg, msg_size, path, HAVREL_E_NOMEM, msg_nomem);
  }
  memset(index->slots, 0xFF, sizeof(uint32_t) * index->slot_count);
  const uint32_t mask = index->slot_count - 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key =
        load_u32le(entries + uint64_t{entry::size} * i + entry::key_hash);
    uint32_t s = key & mask;
    while (index->slots[s] != overlay_empty_slot) s = (s + 1) & mask;
    index->slots[s] = i;
  }
  index->map = base;
  index->map_len = size;
  index->header = base;
  index->entries = entries;
  index->pool = pool;
  index->pool_size = pool_size;

  overlay_file* f = new (std::nothrow) overlay_file{};
  if (f == nullptr) {
    free(index->slots);
    delete index;
    set_msg(msg, msg_size, "%s: out of memory", path);
    return HAVREL_E_NOMEM;
  }
  f->refs.store(0, std::memory_order_relaxed);
  f->stamp = stamp;
  f->index = index;
  map.release();
  *out = f;
  return HAVREL_OK;
}

void overlay_destroy(overlay_file* f) {
  if (f == nullptr) return;
  if (f->index != nullptr) {
    munmap(const_cast<uint8_t*>(f->index->map), f->index->map_len);
    free(f->index->slots);
    delete f->index;
  }
  delete f;
}
