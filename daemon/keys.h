// API keys in force: the key set requests are checked against, the SIGHUP
// swap, SHA-256 digests and digest mode (-k).
#ifndef ZAVOZER_DAEMON_KEYS_H
#define ZAVOZER_DAEMON_KEYS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "daemon/key_file.h"
#include "http/api_key.h"

// The set in force, guarded (pointer and contents) by key_set_lock. Readers
// copy what they need before they release the read side.
extern key_set* current_keys;
extern pthread_rwlock_t key_set_lock;

void sha256_digest(const void* data, size_t length, uint8_t out[32]);

// The key lookup the HTTP layer is handed: digests `text` and looks the
// digest up in the set in force under the read side of key_set_lock. True
// with a copy of the matching record in *out and the set's serial in
// *serial. `closure` is unused.
bool find_key(void* closure, const char* text, size_t length, api_key* out,
              uint64_t* serial) noexcept;

// The serial of the set in force (0 when there is none).
uint64_t key_serial(void* closure) noexcept;

// Digest mode: reads one key on stdin, prints its digest, exits.
[[noreturn]] void digest_mode();

// SIGHUP: loads the key file again and swaps it in, or keeps the old set.
void reload_keys();

// Reloads of the key file that swapped a new set in, and that failed.
// Written by the main thread, read by the metrics.
extern std::atomic<uint64_t> key_reloads_loaded;
extern std::atomic<uint64_t> key_reloads_failed;

#endif  // ZAVOZER_DAEMON_KEYS_H
