// The database handle: opening, the reload procedure, closing, statistics
// and status texts.
//
// A reload looks at the threat file, the overlay and the prevalence file in
// that order. A file whose stat identity equals the one loaded is left alone;
// any other is loaded anew. A file that fails keeps its previous version in
// the next snapshot, and since that version's stamp no longer matches the
// disk, every later reload tries (and reports) it again. Within one reload
// the first failure owns the status and the message: the message target is
// switched off after it, while the remaining files are still examined, so a
// broken overlay does not hold back a good new prevalence file.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <new>

#include "reader/internal.h"

void set_msg(char* msg, size_t msg_size, const char* fmt, ...) {
  if (msg == nullptr || msg_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, msg_size, fmt, ap);
  va_end(ap);
}

const char* havrel_strerror(int status) {
  switch (status) {
    case HAVREL_OK:
      return "ok";
    case HAVREL_E_ARGUMENT:
      return "invalid argument";
    case HAVREL_E_TOO_LONG:
      return "value too long";
    case HAVREL_E_MISSING:
      return "file missing";
    case HAVREL_E_LAYOUT:
      return "file layout invalid";
    case HAVREL_E_VERSION:
      return "unsupported format version";
    case HAVREL_E_CHECKSUM:
      return "checksum mismatch";
    case HAVREL_E_NOMEM:
      return "out of memory";
    case HAVREL_E_OPEN:
      return "cannot open or map file";
    default:
      return "unknown status";
  }
}

const char* havrel_version(void) { return "1.3.0"; }

namespace {

// The message target of one reload: the caller's buffer until the first
// failure has been reported, then nothing.
struct reload_report {
  char* msg;
  size_t msg_size;
  int status = HAVREL_OK;

  // Records a failure whose message the loader already wrote (or dropped).
  void failed(int code) {
    if (status == HAVREL_OK) status = code;
    msg = nullptr;
    msg_size = 0;
  }
};

int64_t wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

void count_failure(load_counters* counts, int status) {
  counts->failed.fetch_add(1, std::memory_order_relaxed);
  counts->last_failure.store(wall_seconds(), std::memory_order_relaxed);
  counts->last_status.store(status, std::memory_order_relaxed);
}

// One file's turn in the reload: stat, compare, load. Returns the new object
// in *fresh, or leaves it null when the file is unchanged, absent or failed.
template <typename file_type, typename loader>
void reload_one(const char* path, const file_type* held, file_memory memory,
                reload_report* report, load_counters* counts, loader load,
                file_type** fresh) {
  *fresh = nullptr;
  if (path == nullptr) return;
  struct stat st;
  if (stat(path, &st) != 0) {
    const int err = errno;
    set_msg(report->msg, report->msg_size, "%s: %s", path, strerror(err));
    const int status = err == ENOENT ? HAVREL_E_MISSING : HAVREL_E_OPEN;
    report->failed(status);
    count_failure(counts, status);
    return;
  }
  if (held != nullptr && stamp_equal(held->stamp, stamp_of(st))) {
    counts->unchanged.fetch_add(1, std::memory_order_relaxed);
    counts->last_status.store(HAVREL_OK, std::memory_order_relaxed);
    return;
  }
  const uint64_t start_ns = monotonic_ns();
  const int status = load(path, memory, report->msg, report->msg_size, fresh);
  if (status != HAVREL_OK) {
    *fresh = nullptr;
    report->failed(status);
    count_failure(counts, status);
    return;
  }
  (*fresh)->origin.load_ns = monotonic_ns() - start_ns;
  (*fresh)->origin.loaded_at = wall_seconds();
  counts->loaded.fetch_add(1, std::memory_order_relaxed);
  counts->last_status.store(HAVREL_OK, std::memory_order_relaxed);
}

// The reload procedure; the caller holds db->lock.
int reload_locked(havrel_db* db, uint32_t* replaced_out, char* msg,
                  size_t msg_size) {
  const havrel_snapshot* cur = db->current.load(std::memory_order_relaxed);
  thrt_file* old_thrt = cur != nullptr ? cur->thrt : nullptr;
  overlay_file* old_overlay = cur != nullptr ? cur->overlay : nullptr;
  prev_file* old_prev = cur != nullptr ? cur->prev : nullptr;
  if (replaced_out != nullptr) *replaced_out = 0;
  if (msg != nullptr && msg_size != 0) msg[0] = '\0';

  reload_report report{msg, msg_size};
  const file_memory memory = (db->flags & HAVREL_OPEN_MAP_FILES) != 0
                                 ? file_memory::map
                                 : file_memory::copy;
  thrt_file* new_thrt;
  overlay_file* new_overlay;
  prev_file* new_prev;
  reload_one(db->thrt_path, old_thrt, memory, &report, &db->counts[0],
             thrt_load, &new_thrt);
  reload_one(db->overlay_path, old_overlay, memory, &report, &db->counts[1],
             overlay_load, &new_overlay);
  reload_one(db->prev_path, old_prev, memory, &report, &db->counts[2],
             prev_load, &new_prev);

  uint32_t replaced = 0;
  if (new_thrt != nullptr) replaced |= HAVREL_FILE_THRT;
  if (new_overlay != nullptr) replaced |= HAVREL_FILE_OVERLAY;
  if (new_prev != nullptr) replaced |= HAVREL_FILE_PREV;
  if (cur != nullptr && replaced == 0) return report.status;

  havrel_snapshot* next = new (std::nothrow) havrel_snapshot{};
  if (next == nullptr) {
    thrt_destroy(new_thrt);
    overlay_destroy(new_overlay);
    prev_destroy(new_prev);
    if (report.status == HAVREL_OK) set_msg(msg, msg_size, "out of memory");
    return HAVREL_E_NOMEM;
  }
  next->thrt = new_thrt != nullptr ? new_thrt : old_thrt;
  next->overlay = new_overlay != nullptr ? new_overlay : old_overlay;
  next->prev = new_prev != nullptr ? new_prev : old_prev;
  snapshot_publish(db, next);
  if (replaced_out != nullptr) *replaced_out = replaced;
  return report.status;
}

// A copy of a configured path, or null for a path that is absent or empty.
bool copy_path(const char* path, char** out) {
  *out = nullptr;
  if (path == nullptr || path[0] == '\0') return true;
  *out = strdup(path);
  return *out != nullptr;
}

bool has_path(const char* path) { return path != nullptr && path[0] != '\0'; }

}  // namespace

int havrel_open(havrel_db** out, const havrel_options* options, char* msg,
                size_t msg_size) {
  if (msg != nullptr && msg_size != 0) msg[0] = '\0';
  // struct_size is read before anything else: a caller with an older, shorter
  // record must not have fields read past its end.
  if (out == nullptr || options == nullptr || options->struct_size < 36 ||
      (!has_path(options->thrt_path) && !has_path(options->overlay_path) &&
       !has_path(options->prev_path))) {
    set_msg(msg, msg_size, "havrel_open: no file to open");
    return HAVREL_E_ARGUMENT;
  }
  *out = nullptr;

  havrel_db* db = new (std::nothrow) havrel_db{};
  if (db == nullptr) return HAVREL_E_NOMEM;
  if (!copy_path(options->thrt_path, &db->thrt_path) ||
      !copy_path(options->overlay_path, &db->overlay_path) ||
      !copy_path(options->prev_path, &db->prev_path)) {
    free(db->thrt_path);
    free(db->overlay_path);
    free(db->prev_path);
    delete db;
    return HAVREL_E_NOMEM;
  }
  db->flags = options->flags;
  db->current.store(nullptr, std::memory_order_relaxed);
  db->epoch.store(1, std::memory_order_relaxed);
  db->generation = 0;
  // std::mutex cannot fail to initialise, so the handle's lock needs no
  // failure path here.

  int status;
  {
    std::lock_guard<std::mutex> guard(db->lock);
    status = reload_locked(db, nullptr, msg, msg_size);
  }
  if (status == HAVREL_E_NOMEM ||
      (status != HAVREL_OK && (db->flags & HAVREL_OPEN_KEEP_ON_ERROR) == 0)) {
    havrel_close(db);
    return status;
  }
  *out = db;
  return status;
}

int havrel_reload(havrel_db* db, uint32_t* replaced, char* msg,
                  size_t msg_size) {
  if (db == nullptr) return HAVREL_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(db->lock);
  return reload_locked(db, replaced, msg, msg_size);
}

void havrel_close(havrel_db* db) {
  if (db == nullptr) return;
  havrel_reader* r = db->readers;
  while (r != nullptr) {
    havrel_reader* next = r->next;
    r->~havrel_reader();
    free(r);
    r = next;
  }
  havrel_snapshot* s = db->retired;
  while (s != nullptr) {
    havrel_snapshot* next = s->next;
    snapshot_release(s);
    s = next;
  }
  snapshot_release(db->current.load(std::memory_order_relaxed));
  free(db->thrt_path);
  free(db->overlay_path);
  free(db->prev_path);
  delete db;
}

void havrel_get_stats(const havrel_snapshot* snapshot, havrel_stats* out) {
  if (out == nullptr) return;
  *out = havrel_stats{};
  if (snapshot == nullptr) return;
  out->generation = snapshot->generation;
  if (const thrt_file* t = snapshot->thrt) {
    out->loaded |= HAVREL_FILE_THRT;
    out->thrt_format = load_u32le(t->header + thrt_layout::off_version);
    out->thrt_ipv4_ranges = t->ipv4_range_count;
    out->thrt_ipv6_ranges = t->ipv6_range_count;
    out->thrt_hash_slots = t->hash_slot_count;
    out->thrt_feeds = t->feed_count;
    out->thrt_mtime = static_cast<int64_t>(t->stamp.mtime_sec);
  }
  if (const overlay_file* o = snapshot->overlay) {
    out->loaded |= HAVREL_FILE_OVERLAY;
    out->overlay_entries = load_u32le(o->header + overlay_layout::off_count);
    out->overlay_mtime = static_cast<int64_t>(o->stamp.mtime_sec);
  }
  if (const prev_file* p = snapshot->prev) {
    out->loaded |= HAVREL_FILE_PREV;
    out->prev_entries = load_u32le(p->header + prev_layout::off_entries);
    out->prev_reporting_edges =
        load_u32le(p->header + prev_layout::off_reporting_edges);
    out->prev_mtime = static_cast<int64_t>(p->stamp.mtime_sec);
  }
}

int havrel_skip_private(const havrel_db* db) {
  return db != nullptr && (db->flags & HAVREL_OPEN_SKIP_PRIVATE) != 0 ? 1 : 0;
}

namespace {

// The counter index of one HAVREL_FILE_* bit, or -1.
int file_index(uint32_t file) {
  switch (file) {
    case HAVREL_FILE_THRT:
      return 0;
    case HAVREL_FILE_OVERLAY:
      return 1;
    case HAVREL_FILE_PREV:
      return 2;
    default:
      return -1;
  }
}

template <typename file_type>
void fill_file_info(const file_type& f, havrel_file_info* out) {
  out->size_bytes = f.stamp.size;
  out->mtime = static_cast<int64_t>(f.stamp.mtime_sec);
  out->loaded_at = f.origin.loaded_at;
  out->load_ns = f.origin.load_ns;
  out->content_crc32c = f.origin.content_crc32c;
  out->content_stored = f.origin.content_stored ? 1 : 0;
}

}  // namespace

int havrel_get_file_info(const havrel_snapshot* snapshot, uint32_t file,
                         havrel_file_info* out) {
  // Callers with an older, shorter record are refused rather than written
  // past its end.
  if (out == nullptr || out->struct_size < sizeof(havrel_file_info) ||
      file_index(file) < 0)
    return HAVREL_E_ARGUMENT;
  *out = havrel_file_info{};
  out->struct_size = sizeof(havrel_file_info);
  if (snapshot == nullptr) return 0;
  if (file == HAVREL_FILE_THRT && snapshot->thrt != nullptr) {
    fill_file_info(*snapshot->thrt, out);
    return 1;
  }
  if (file == HAVREL_FILE_OVERLAY && snapshot->overlay != nullptr) {
    fill_file_info(*snapshot->overlay, out);
    return 1;
  }
  if (file == HAVREL_FILE_PREV && snapshot->prev != nullptr) {
    fill_file_info(*snapshot->prev, out);
    return 1;
  }
  return 0;
}

int havrel_get_load_counts(const havrel_db* db, uint32_t file,
                           havrel_load_counts* out) {
  const int index = file_index(file);
  if (db == nullptr || out == nullptr ||
      out->struct_size < sizeof(havrel_load_counts) || index < 0)
    return HAVREL_E_ARGUMENT;
  *out = havrel_load_counts{};
  out->struct_size = sizeof(havrel_load_counts);
  const load_counters& c = db->counts[index];
  out->loaded = c.loaded.load(std::memory_order_relaxed);
  out->unchanged = c.unchanged.load(std::memory_order_relaxed);
  out->failed = c.failed.load(std::memory_order_relaxed);
  out->last_failure = c.last_failure.load(std::memory_order_relaxed);
  out->last_status = c.last_status.load(std::memory_order_relaxed);
  const char* paths[] = {db->thrt_path, db->overlay_path, db->prev_path};
  out->configured = paths[index] != nullptr ? 1 : 0;
  return HAVREL_OK;
}
