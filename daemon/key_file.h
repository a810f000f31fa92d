// The key file of names, SHA-256 digests and grants, and the key sets built
// from it.
#ifndef ZAVOZER_DAEMON_KEY_FILE_H
#define ZAVOZER_DAEMON_KEY_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "http/api_key.h"

constexpr size_t max_keys = 1024;

struct key_set {
  api_key* entries;  // exactly max_keys records, zeroed, in file order
  uint64_t entry_count;
  // Indices of the entries in ascending order of their digests.
  uint16_t by_digest[max_keys];
  // Tells this set apart from every other set loaded by the process
  // (never 0), so that whoever remembers a key found in a set can tell that
  // the set has been replaced since.
  uint64_t serial;
};

static_assert(max_keys <= 65536, "by_digest holds 16-bit indices");

// A new set owned by the caller, or nullptr with the reason in msg
// (msg_buffer_size bytes).
key_set* load_key_file(const char* path, char* msg);
// The same for a text already read (`size` bytes; `path` only names it in
// messages): everything load_key_file checks but the file's size and mode.
key_set* parse_key_file(const char* path, const char* text, size_t size,
                        char* msg);
void free_key_set(key_set* set);

#endif  // ZAVOZER_DAEMON_KEY_FILE_H
