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
#include <mutex>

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

// A loaded threat file. The first fields follow the documented order; the
// counts after them are copies of header words, cached for the lookups.
struct thrt_file {
  std::atomic<int32_t> refs;
  file_stamp stamp;
  const uint8_t* map;
  size_t map_len;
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
  // Cached header words.
  uint32_t record_count;
  uint32_t ipv4_range_count;
  uint32_t ipv6_range_count;
  uint32_t hash_slot_count;
  uint32_t feed_count;
  uint64_t feed_mask;
};

// Marks an empty slot of the overlay's slot table of entry numbers.
constexpr uint32_t overlay_empty_slot = 0xFFFFFFFFu;

struct overlay_index {
  const uint8_t* map;
  uint64_t map_len;
  const uint8_t* header;
  const uint8_t* entries;
  const uint8_t* pool;
  uint64_t pool_size;
  uint32_t slot_count;
  uint32_t* slots;
};

struct overlay_file {
  std::atomic<int32_t> refs;
  file_stamp stamp;
  overlay_index* index;
};

struct prev_file {
  std::atomic<int32_t> refs;
  file_stamp stamp;
  const uint8_t* map;
  size_t map_len;
  const uint8_t* header;
  const uint8_t* slots;
  uint32_t slot_count;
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
};

// Maps a whole regular, non-empty file read-only and shared.
struct mapped_file {
  const uint8_t* map;
  size_t size;
  file_stamp stamp;
};
[[nodiscard]] int map_file(const char* path, mapped_file* out);

// Loaders: each returns HAVREL_OK with a new object (reference count 0) or a
// failure status with its message; a failed load leaves nothing behind.
[[nodiscard]] int thrt_load(const char* path, char* msg, size_t msg_size,
                            thrt_file** out);
[[nodiscard]] int overlay_load(const char* path, char* msg, size_t msg_size,
                               overlay_file** out);
[[nodiscard]] int prev_load(const char* path, char* msg, size_t msg_size,
                            prev_file** out);

// Unmap and free an object whose reference count reached zero (or that was
// never published).
void thrt_destroy(thrt_file* f);
void overlay_destroy(overlay_file* f);
void prev_destroy(prev_file* f);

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
