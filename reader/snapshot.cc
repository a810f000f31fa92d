// Snapshots, reader slots and epoch-based reclamation.
//
// Readers never lock. A reader pins the handle's epoch in its own 64-byte
// slot and then reads `current`; a publisher swaps `current`, advances the
// epoch and stamps the replaced snapshot with the advanced value; the
// reclaim pass, under the handle's lock, frees every retired snapshot whose
// stamp is not above the oldest pinned epoch. Per-file objects are shared by
// the snapshots that hold the same version of a file and counted by them.
//
// Why no reader loses its snapshot. The pin exchange, the swap of
// `current`, the advance of `epoch` and the scan's loads of the pins are all
// sequentially consistent, so they fall into one total order:
//  1. A reader pins before it reads `current`, and pins a value E that it
//     read from `epoch` before pinning.
//  2. A publisher swaps `current` before it advances `epoch`, stamps the old
//     snapshot with the advanced value E + 1, and scans the slots only after
//     both.
//  3. A reader whose read of `current` returned the old snapshot read it
//     before the swap, so its pin precedes the swap too and the scan sees
//     it; the pinned value is at most E (the epoch had not advanced when the
//     reader read it), below the stamp E + 1, so the old snapshot stays.
//  4. A pin the scan does not see came after the scan, hence after the swap:
//     that reader's read of `current` returns the new snapshot or a later
//     one, never the retired one.
//  5. A stale, smaller pin only keeps more snapshots alive.
//  6. Leave's release store orders every access the reader made to its
//     snapshot before the slot reads 0 again, and the scan's load of that 0
//     (or of a later pin, which continues the release sequence) orders the
//     free after those accesses.
#include <stdlib.h>

#include <new>

#include "reader/internal.h"

namespace {

void release_file(thrt_file* f) {
  if (f != nullptr && f->refs.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    thrt_destroy(f);
  }
}
void release_file(overlay_file* f) {
  if (f != nullptr && f->refs.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    overlay_destroy(f);
  }
}
void release_file(prev_file* f) {
  if (f != nullptr && f->refs.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    prev_destroy(f);
  }
}

// The reclaim pass; the caller holds db->lock.
void reclaim_locked(havrel_db* db) {
  uint64_t oldest = UINT64_MAX;
  for (const havrel_reader* r = db->readers; r != nullptr; r = r->next) {
    // Step 3 and 6: the scan's seq_cst load sees every pin made before the
    // swap of `current`.
    const uint64_t pinned = r->pinned_epoch.load(std::memory_order_seq_cst);
    if (pinned != 0 && pinned < oldest) oldest = pinned;
  }
  havrel_snapshot** link = &db->retired;
  while (*link != nullptr) {
    havrel_snapshot* s = *link;
    if (s->retire_epoch <= oldest) {
      *link = s->next;
      snapshot_release(s);
    } else {
      link = &s->next;
    }
  }
}

}  // namespace

void snapshot_release(havrel_snapshot* s) {
  if (s == nullptr) return;
  release_file(s->thrt);
  release_file(s->overlay);
  release_file(s->prev);
  delete s;
}

void snapshot_publish(havrel_db* db, havrel_snapshot* next) {
  next->generation = db->generation + 1;
  next->retire_epoch = 0;
  next->next = nullptr;
  if (next->thrt != nullptr) {
    next->thrt->refs.fetch_add(1, std::memory_order_seq_cst);
  }
  if (next->overlay != nullptr) {
    next->overlay->refs.fetch_add(1, std::memory_order_seq_cst);
  }
  if (next->prev != nullptr) {
    next->prev->refs.fetch_add(1, std::memory_order_seq_cst);
  }
  ++db->generation;
  // Step 2: swap first, then advance; the stamp is the advanced value.
  havrel_snapshot* old = db->current.exchange(next, std::memory_order_seq_cst);
  const uint64_t e = db->epoch.fetch_add(1, std::memory_order_seq_cst);
  if (old != nullptr) {
    old->retire_epoch = e + 1;
    old->next = db->retired;
    db->retired = old;
  }
  reclaim_locked(db);
}

havrel_reader* havrel_reader_new(havrel_db* db) {
  if (db == nullptr) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, 64, sizeof(havrel_reader)) != 0) return nullptr;
  memset(block, 0, sizeof(havrel_reader));
  havrel_reader* r = new (block) havrel_reader{};
  r->pinned_epoch.store(0, std::memory_order_relaxed);
  r->seen_epoch = 0;
  r->db = db;
  std::lock_guard<std::mutex> guard(db->lock);
  r->next = db->readers;
  db->readers = r;
  return r;
}

const havrel_snapshot* havrel_reader_enter(havrel_reader* reader) {
  havrel_db* db = reader->db;
  // Step 1: read the epoch, pin it, and only then read `current`. The
  // exchange is skipped when the slot already holds this epoch, so a reader
  // that stays current writes nothing shared.
  const uint64_t e = db->epoch.load(std::memory_order_seq_cst);
  if (e != reader->seen_epoch) {
    reader->pinned_epoch.exchange(e, std::memory_order_seq_cst);
    reader->seen_epoch = e;
  }
  return db->current.load(std::memory_order_seq_cst);
}

void havrel_reader_leave(havrel_reader* reader) {
  // Step 6: everything read through the snapshot happens before this store.
  reader->pinned_epoch.store(0, std::memory_order_release);
  reader->seen_epoch = 0;
}

void havrel_reader_free(havrel_reader* reader) {
  if (reader == nullptr) return;
  havrel_db* db = reader->db;
  reader->pinned_epoch.exchange(0, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> guard(db->lock);
    for (havrel_reader** link = &db->readers; *link != nullptr;
         link = &(*link)->next) {
      if (*link == reader) {
        *link = reader->next;
        break;
      }
    }
    reclaim_locked(db);
  }
  reader->~havrel_reader();
  free(reader);
}

void havrel_reclaim(havrel_db* db) {
  if (db == nullptr) return;
  std::lock_guard<std::mutex> guard(db->lock);
  reclaim_locked(db);
}
