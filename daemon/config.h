// The settings, read once from the JSON configuration file at start-up and
// read-only afterwards (no lock needed to read them).
#ifndef ZAVOZER_DAEMON_CONFIG_H
#define ZAVOZER_DAEMON_CONFIG_H

#include <stddef.h>
#include <stdint.h>

struct config_record {
  char listen[64];
  uint32_t port;
  uint32_t threads;
  char* thrt;
  char* overlay;
  char* prev;
  int32_t skip_private;
  uint32_t reload_seconds;
  char* keys;
  char* tls_cert;
  char* tls_key;
  int32_t allow_plaintext;
  int32_t unmarked_tlp;
  uint32_t max_batch;
  uint64_t max_body;
  uint32_t max_connections;
  uint32_t per_ip_connections;
  uint32_t timeout_seconds;
  int32_t access_log;
  // Keep the data files mapped instead of reading them into memory of our
  // own: half the memory during a reload, but a file changed in place while
  // loaded is seen by the lookups (or crashes them when it shrinks).
  int32_t map_files;
  // A GnuTLS priority string that replaces the default protocol floor.
  char* tls_priorities;
};

extern config_record config;

// The size of a configuration message buffer: a log line's own limit, so
// that a message is cut where the line would be.
constexpr size_t config_msg_size = 1024;

// Parses and checks the configuration text `text` (NUL-terminated; `path`
// names it in messages) into *out. False with the whole message, e.g.
// "config: port must be between 1 and 65535", in msg (config_msg_size
// bytes); *out then holds no text to free. Touches nothing else.
[[nodiscard]] bool parse_config(const char* path, const char* text,
                                config_record* out, char* msg);

// Frees the texts of a record parse_config filled and sets them to nullptr.
void free_config_texts(config_record* record);

// Reads, parses and checks the file into `config`; any problem ends the
// process through die().
void load_config(const char* path);

#endif  // ZAVOZER_DAEMON_CONFIG_H
