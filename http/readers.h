// The reader registry: each serving thread registers one reader of the
// database handle on its first request and keeps it for its life; only
// shutdown walks the slots, after the server has stopped.
#ifndef ZAVOZER_HTTP_READERS_H
#define ZAVOZER_HTTP_READERS_H

#include <pthread.h>
#include <stddef.h>

#include "reader/havrel.h"

constexpr size_t reader_slots = 1024;

struct reader_registry {
  size_t reader_count = 0;
  havrel_reader* slots[reader_slots] = {};
  pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
};

// The calling thread's reader of `db` in `registry`, registered on the
// first call; nullptr when every slot is taken or memory ran out (the next
// call tries again).
havrel_reader* thread_reader(reader_registry* registry, havrel_db* db) noexcept;

// Frees every registered reader. No thread may use the registry any more.
void free_readers(reader_registry* registry);

#endif  // ZAVOZER_HTTP_READERS_H
