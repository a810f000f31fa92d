// API keys: the key file of names, SHA-256 digests and grants, the key set
// in force, digest mode (-k) and the SIGHUP swap.
#ifndef ZAVOZER_DAEMON_KEYS_H
#define ZAVOZER_DAEMON_KEYS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

constexpr size_t max_keys = 1024;
constexpr size_t key_name_max = 64;
constexpr size_t key_text_min = 32;
constexpr size_t key_text_max = 512;

struct api_key {
  char name[key_name_max + 1];
  uint8_t digest[32];
  int32_t max_tlp;     // 0 clear, 1 green, 2 amber, 3 red
  int32_t restricted;  // 0 or 1
  int32_t context;     // 0 or 1
};

struct key_set {
  api_key* entries;  // exactly max_keys records, zeroed
  uint64_t entry_count;
};

// The set in force, guarded (pointer and contents) by key_set_lock. Readers
// copy what they need before they release the read side.
extern key_set* current_keys;
extern pthread_rwlock_t key_set_lock;

void sha256_digest(const void* data, size_t length, uint8_t out[32]);

// A new set owned by the caller, or nullptr with the reason in msg
// (msg_buffer_size bytes).
key_set* load_key_file(const char* path, char* msg);
void free_key_set(key_set* set);

// Digest mode: reads one key on stdin, prints its digest, exits.
[[noreturn]] void digest_mode();

// SIGHUP: loads the key file again and swaps it in, or keeps the old set.
void reload_keys();

#endif  // ZAVOZER_DAEMON_KEYS_H
