// Internals of the reader library, shared by its own sources only.
//
// A handle publishes immutable snapshots; each snapshot holds up to three
// per-file objects (thrt_file, overlay_file, prev_file). A per-file object is
// built once per version of its file and shared, by reference count, by
// every snapshot that holds that version. Nothing reachable from a published
// snapshot is ever written again; the loaders validate every index, count and
// span, so lookups follow them without further checks.
#ifndef ZAVOZER_READER_INTERNAL_H
#define ZAVOZER_READER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "format/layout.h"
#include "reader/havrel.h"

// Writes one message into a caller buffer, truncated and terminated; does
// nothing when the buffer is NULL or its size 0.
void set_msg(char* msg, size_t msg_size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Identity of a loaded file: a file is unchanged when all five values equal
// a fresh stat of its path.
struct file_stamp {
  uint64_t dev;
  uint64_t ino;
  uint64_t size;
  uint64_t mtime_sec;
  uint64_t mtime_nsec;
};

struct stat;
file_stamp stamp_of(const struct stat& st);
bool stamp_equal(const file_stamp& a, const file_stamp& b);

// Where a version came from, for the operator: the CRC32C that identifies
// its contents (the one the format stores, or one taken over the whole file
// while it was read), and when and how fast it was loaded.
struct file_origin {
  uint32_t content_crc32c = 0;
  bool content_stored = false;
  int64_t loaded_at = 0;  // wall-clock seconds
  uint64_t load_ns = 0;
};

// Where a loaded file's bytes live. `copy` (the default) reads the file into
// anonymous memory and closes it, so nothing done to the file afterwards
// reaches the readers; `map` keeps a shared read-only mapping of the file
// (HAVREL_OPEN_MAP_FILES), which costs no second copy during a reload but
// sees every change made to the file in place.
enum class file_memory { copy, map };

// Owns the bytes of one loaded file: anonymous memory holding the copy, or
// the file's mapping; either is unmapped when the owner goes away. An empty
// owner owns nothing (a checked image belongs to whoever made it).
class file_bytes {
 public:
  file_bytes() = default;
  file_bytes(void* addr, size_t size) : addr_(addr), size_(size) {}
  ~file_bytes();
  file_bytes(file_bytes&& other) noexcept;
  file_bytes& operator=(file_bytes&& other) noexcept;
  file_bytes(const file_bytes&) = delete;
  file_bytes& operator=(const file_bytes&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t size() const { return size_; }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// A file's bytes as a loader checks them, in one pass from the start. Over
// an image or a mapping every byte is there from the start. Over a copy the
// bytes are read as the checks ask for them (ensure), a chunk at a time, so
// that each chunk is checksummed and its entries checked while it is still
// in the cache, and the file is never read twice.
class load_source {
 public:
  // Bytes that the caller owns and keeps: everything is ready.
  explicit load_source(std::span<const uint8_t> image)
      : data_(image.data()), size_(image.size()), ready_(image.size()) {}
  // Nothing yet; open() and attach() bring a file in.
  load_source() = default;
  ~load_source();  // closes the file if it is still open
  load_source(const load_source&) = delete;
  load_source& operator=(const load_source&) = delete;

  // Opens a data file read-only and close-on-exec, and checks that it is a
  // regular file: HAVREL_E_MISSING when it does not exist, HAVREL_E_OPEN
  // for any other failure. *st is the open file's fstat.
  [[nodiscard]] int open(const char* path, struct stat* st);
  // Maps the open file (file_memory::map; its size must not be 0) or
  // prepares the copy. HAVREL_E_OPEN when the mapping fails, HAVREL_E_NOMEM
  // when the memory for the copy cannot be had.
  [[nodiscard]] int attach(file_memory memory);

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // Makes bytes [0, end) readable. HAVREL_E_OPEN with "<path>: <reason>" on
  // a read error or when the file ends early (it shrank after it was
  // opened).
  [[nodiscard]] int ensure(uint64_t end, const char* path, char* msg,
                           size_t msg_size);
  // After the whole file was checked: the owner of its bytes (made
  // read-only). The source is empty afterwards.
  file_bytes take_bytes();

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t ready_ = 0;
  int fd_ = -1;              // open while a copy is being read
  uint8_t* copy_ = nullptr;  // the copy being filled
  file_bytes owned_;
};

// Bytes read per step of a copying load; the checks follow each step.
constexpr uint64_t load_chunk_bytes = 128 * 1024;

// What a valid threat file holds: pointers into its bytes, and copies of
// header words cached for the lookups. The loader validated every index,
// count and span that these lead to.
struct thrt_tables {
  const uint8_t* header;
  const uint8_t* records;
  const uint8_t* ipv4_ranges;
  const uint8_t* ipv6_ranges;
  const uint8_t* ipv4_index;
  const uint8_t* slots;
  const uint8_t* bloom;  // nullptr when bloom_bits is 0
  uint32_t bloom_mask;
  const uint8_t* pool;
  uint64_t pool_size;
  const uint8_t* feed_names;
  uint32_t record_count;
  uint32_t ipv4_range_count;
  uint32_t ipv6_range_count;
  uint32_t hash_slot_count;
  uint32_t feed_count;
  uint64_t feed_mask;
};

// A loaded threat file: its tables, and the bytes they point into.
struct thrt_file : thrt_tables {
  std::atomic<int32_t> refs{0};
  file_stamp stamp{};
  file_origin origin;
  file_bytes bytes;
};

// Marks an empty slot of the overlay's slot table of entry numbers.
constexpr uint32_t overlay_empty_slot = 0xFFFFFFFFu;

// What a valid overlay file holds: pointers into its bytes and the slot
// table built over its entries, the one thing a load makes.
struct overlay_index {
  const uint8_t* header = nullptr;
  const uint8_t* entries = nullptr;
  const uint8_t* pool = nullptr;
  uint64_t pool_size = 0;
  uint32_t slot_count = 0;
  std::unique_ptr<uint32_t[]> slots;  // entry number per slot
};

struct overlay_file : overlay_index {
  std::atomic<int32_t> refs{0};
  file_stamp stamp{};
  file_origin origin;
  file_bytes bytes;
};

// What a valid prevalence file holds: pointers into its bytes.
struct prev_tables {
  const uint8_t* header;
  const uint8_t* slots;
  uint32_t slot_count;
  uint32_t file_crc32c;  // the whole file's: the format stores no checksum
};

struct prev_file : prev_tables {
  std::atomic<int32_t> refs{0};
  file_stamp stamp{};
  file_origin origin;
  file_bytes bytes;
};

struct havrel_snapshot {
  thrt_file* thrt;
  overlay_file* overlay;
  prev_file* prev;
  uint64_t generation;
  uint64_t retire_epoch;  // 0 while current
  havrel_snapshot* next;  // link in the handle's retired list
};

struct alignas(64) havrel_reader {
  std::atomic<uint64_t> pinned_epoch;  // shared: 0 = nothing pinned
  uint64_t seen_epoch;                 // owner's private copy
  havrel_db* db;
  havrel_reader* next;  // link in the handle's readers list
};
static_assert(sizeof(havrel_reader) == 64, "one cache line per reader slot");

// The outcomes of one file's loads. Written only by loads (under the
// handle's lock), read by anyone without it: each word is relaxed and stands
// alone.
struct load_counters {
  std::atomic<uint64_t> loaded{0};
  std::atomic<uint64_t> unchanged{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<int64_t> last_failure{0};
  std::atomic<int32_t> last_status{0};
};

struct havrel_db {
  char* thrt_path;
  char* overlay_path;
  char* prev_path;
  uint32_t flags;
  std::mutex lock;
  std::atomic<havrel_snapshot*> current;
  std::atomic<uint64_t> epoch;
  uint64_t generation;
  havrel_reader* readers;
  havrel_snapshot* retired;
  load_counters counts[3];  // threat, overlay, prevalence
};

// Each format is a validator over bytes and a loader of a path. A
// validator checks an image in its documented order, writes the first
// failure's message (file name first) and returns its status, or fills the
// tables, which then point into the image. A loader opens the file, brings
// its bytes in as `memory` says, validates them while they come in, and
// returns a new object (reference count 0) that owns them; a failed load
// leaves nothing behind.
[[nodiscard]] int thrt_validate(std::span<const uint8_t> image,
                                const char* path, char* msg, size_t msg_size,
                                thrt_tables* out);
[[nodiscard]] int thrt_load(const char* path, file_memory memory, char* msg,
                            size_t msg_size, thrt_file** out);
[[nodiscard]] int overlay_validate(std::span<const uint8_t> image,
                                   const char* path, char* msg, size_t msg_size,
                                   overlay_index* out);
[[nodiscard]] int overlay_load(const char* path, file_memory memory, char* msg,
                               size_t msg_size, overlay_file** out);
[[nodiscard]] int prev_validate(std::span<const uint8_t> image,
                                const char* path, char* msg, size_t msg_size,
                                prev_tables* out);
[[nodiscard]] int prev_load(const char* path, file_memory memory, char* msg,
                            size_t msg_size, prev_file** out);

// Free an object whose reference count reached zero (or that was never
// published), with the bytes it owns.
inline void thrt_destroy(thrt_file* f) { delete f; }
inline void overlay_destroy(overlay_file* f) { delete f; }
inline void prev_destroy(prev_file* f) { delete f; }

// Publication and release of snapshots (the epoch scheme). Publication runs
// with the handle's lock held and takes one reference on each file of
// `next`; release drops them and frees the record (NULL is ignored).
void snapshot_publish(havrel_db* db, havrel_snapshot* next);
void snapshot_release(havrel_snapshot* s);

// The core lookup over a value that parsed; the batch and the single lookup
// share it. `value`/`length` are the value's exact bytes; `parsed` may have
// its key filled in.
int lookup_parsed(const havrel_snapshot* snapshot, int skip_private,
                  const char* value, size_t length, havrel_value* parsed,
                  havrel_result* out);

#endif  // ZAVOZER_READER_INTERNAL_H
