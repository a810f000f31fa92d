// A thread remembers its reader together with the registry it came from,
// so that a second registry in the same process (a test, a restarted
// server) never hands out a reader registered elsewhere.
#include "http/readers.h"

namespace {

struct thread_slot {
  const reader_registry* registry = nullptr;
  havrel_reader* reader = nullptr;
};

thread_local thread_slot this_thread;

class mutex_guard {
 public:
  explicit mutex_guard(pthread_mutex_t* mutex) noexcept : mutex_(mutex) {
    pthread_mutex_lock(mutex_);
  }
  ~mutex_guard() { pthread_mutex_unlock(mutex_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace

havrel_reader* thread_reader(reader_registry* registry,
                             havrel_db* db) noexcept {
  if (this_thread.registry == registry && this_thread.reader != nullptr)
    return this_thread.reader;
  havrel_reader* reader = nullptr;
  {
    mutex_guard guard(&registry->registry_mutex);
    if (registry->reader_count == reader_slots) return nullptr;
    reader = havrel_reader_new(db);
    if (reader != nullptr) registry->slots[registry->reader_count++] = reader;
  }
  if (reader != nullptr) this_thread = {registry, reader};
  return reader;
}

void free_readers(reader_registry* registry) {
  for (size_t i = 0; i < registry->reader_count; ++i) {
    havrel_reader_free(registry->slots[i]);
    registry->slots[i] = nullptr;
  }
  registry->reader_count = 0;
}
