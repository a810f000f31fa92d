// API keys: the key file of names, SHA-256 digests and grants, the key set
// in force, digest mode (-k) and the SIGHUP swap.
#ifndef ZAVOZER_DAEMON_KEYS_H
#define ZAVOZER_DAEMON_KEYS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "http/api_key.h"

constexpr size_t max_keys = 1024;

struct key_set {
  api_key* entries;  // exactly max_keys records, zeroed
  uint64_t entry_count;
};

// The set in force, guarded (pointer and contents) by key_set_lock. Readers
// copy what they need before they release the read side.
extern key_set* current_keys;
extern pthread_rwlock_t key_set_lock;

void sha256_digest(const void* data, size_t length, uint8_t out[32]);

// The key lookup the HTTP layer is handed: digests `text` and scans the set
// in force under the read side of key_set_lock. True with a copy of the
// matching record in *out. `closure` is unused.
bool find_key(void* closure, const char* text, size_t length,
              api_key* out) noexcept;

// A new set owned by the caller, or nullptr with the reason in msg
// (msg_buffer_size bytes).
key_set* load_key_file(const char* path, char* msg);
void free_key_set(key_set* set);

// Digest mode: reads one key on stdin, prints its digest, exits.
[[noreturn]] void digest_mode();

// SIGHUP: loads the key file again and swaps it in, or keeps the old set.
void reload_keys();

#endif  // ZAVOZER_DAEMON_KEYS_H
