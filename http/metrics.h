// Counting for GET "/metrics". The request path counts into a block of
// counters owned by its own thread: each counter is written only by that
// thread (a relaxed load and store, no locked instruction) and its block
// sits on cache lines of its own, so no request writes a line that another
// thread writes. A scrape sums every block registered in the server's
// metrics registry; the registry's mutex is taken only when a thread
// registers its block and by the scrape.
//
// Everything else the scrape shows is read when it is asked for: the
// reader's per-file figures and load outcomes, the daemon's key figures
// (through the context's figure source) and the process's own figures.
#ifndef ZAVOZER_HTTP_METRICS_H
#define ZAVOZER_HTTP_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

// The routes requests are counted under: the access log's route names,
// plus "-" for a request the router refused before any route (401, 404,
// 405, 413).
enum class route_id : uint8_t {
  health,
  db,
  lookup_path,
  lookup,
  search,
  metrics,
  refused,
};
constexpr size_t route_id_count = 7;

constexpr size_t status_slots = 9;       // eight statuses and "other"
constexpr size_t duration_buckets = 17;  // sixteen bounds and +Inf
constexpr size_t value_kinds = 3;        // HAVREL_KIND_*

struct alignas(64) counter_block {
  std::atomic<uint64_t> requests[route_id_count][status_slots];
  std::atomic<uint64_t> durations[route_id_count][duration_buckets];
  std::atomic<uint64_t> duration_ns[route_id_count];
  std::atomic<uint64_t> values[value_kinds];
  std::atomic<uint64_t> matches[value_kinds];
  std::atomic<uint64_t> connections_opened;
  std::atomic<uint64_t> connections_closed;
  counter_block* next;  // guarded by the registry's lock
};

struct metrics_registry {
  std::mutex lock;
  counter_block* head = nullptr;  // guarded by lock
  uint64_t id = 0;                // set by init_metrics
};

// Gives the registry an identity of its own in this process, so that a
// thread's block is never taken for one of another registry.
void init_metrics(metrics_registry* registry) noexcept;

// Frees every block. No thread may count into the registry any more.
void free_metrics(metrics_registry* registry) noexcept;

struct server_context;

// Monotonic nanoseconds, the clock request durations are taken on.
int64_t metrics_clock_ns() noexcept;

// One answered request: its route, the status that went out and the time
// since `start_ns` (metrics_clock_ns when the request line came in).
void count_request(server_context& server, route_id route, unsigned status,
                   int64_t start_ns) noexcept;

// One value looked up (status >= 0) of `kind`; status 1 is a match.
void count_value(server_context& server, uint8_t kind, int status) noexcept;

// A connection opened or closed.
void count_connection(server_context& server, bool opened) noexcept;

// Renders the whole exposition (text format 0.0.4) into *out. Throws
// std::bad_alloc.
void render_metrics(server_context& server, std::string* out);

#endif  // ZAVOZER_HTTP_METRICS_H
