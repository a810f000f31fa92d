// The server context: everything the HTTP layer needs, handed to
// libmicrohttpd as the closure of its callbacks by whoever starts the
// server. The HTTP layer reads no global of its caller's: the settings are
// copied in, the keys are found through functions the caller supplies
// (which keep their own lock and index), and the database is reached through
// the handle and the registry of per-thread readers held here.
//
// Everything but the registries and the watchdog is written before the
// server starts and only read while it runs; those take their own mutexes.
#ifndef ZAVOZER_HTTP_CONTEXT_H
#define ZAVOZER_HTTP_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "http/api_key.h"
#include "http/metrics.h"
#include "http/readers.h"
#include "http/watchdog.h"
#include "reader/havrel.h"

struct server_settings {
  uint64_t max_body;         // bytes of a request body
  uint32_t timeout_seconds;  // a whole request must be in within this
  uint32_t max_batch;        // values of one POST
  int32_t unmarked_tlp;      // level (0..3) of a threat part without a TLP bit
  int skip_private;          // passed to every lookup
  bool access_log;           // one log line per request
  bool thrt_configured;      // a threat file is configured: health needs it
};

// Finds the key whose text is `text` (`length` bytes, within the key text
// bounds). True with a copy of its record in *out and the serial of the key
// set it was found in in *serial; false when no key in force has that text.
// Runs on the pool threads, concurrently.
using key_find_fn = bool (*)(void* closure, const char* text, size_t length,
                             api_key* out, uint64_t* serial) noexcept;

// The serial of the key set in force: it changes whenever the set is
// replaced, and is never 0 while a set is in force.
using key_serial_fn = uint64_t (*)(void* closure) noexcept;

struct key_lookup {
  key_find_fn find;
  key_serial_fn serial;
  void* closure;
};

// Told of each connection's start, before its TLS handshake, and of its
// end, on the thread that serves it. Whoever supplies TLS credentials uses
// it to keep every pair a connection may have been handed alive until that
// connection closes. pin's value comes back to unpin; a connection whose
// record could not be made is never unpinned, which only keeps more alive.
struct connection_pins {
  uint64_t (*pin)(void* closure) noexcept;
  void (*unpin)(void* closure, uint64_t pinned) noexcept;
  void* closure;
};

// What the program that runs the server tells GET "/metrics" about itself.
struct daemon_figures {
  uint64_t keys_loaded;
  uint64_t key_reloads_loaded;
  uint64_t key_reloads_failed;
  int64_t start_time;  // wall-clock seconds when the process started
  // The TLS certificate in service; all zero for plain HTTP.
  bool tls;
  int64_t tls_not_after;  // seconds since the epoch
  uint64_t tls_reloads_loaded;
  uint64_t tls_reloads_failed;
};

// Fills *out; runs on the pool threads, concurrently.
using figures_fn = void (*)(void* closure, daemon_figures* out) noexcept;

struct figure_source {
  figures_fn read;
  void* closure;
};

struct server_context {
  server_settings settings;
  key_lookup keys;
  figure_source figures;
  connection_pins pins;  // both null for plain HTTP
  havrel_db* db;
  reader_registry readers;
  watchdog watch;
  metrics_registry metrics;
};

// The calling thread's reader of the context's database, or nullptr.
inline havrel_reader* thread_reader(server_context* server) noexcept {
  return thread_reader(&server->readers, server->db);
}

#endif  // ZAVOZER_HTTP_CONTEXT_H
