// The counters of the request path and the exposition of GET "/metrics".
//
// A thread finds its block through a thread-local slot that also holds the
// identity of the registry it belongs to; the first count of a thread in a
// registry allocates its block (nothrow: without memory that thread counts
// nothing) and links it in under the registry's lock. Blocks live until the
// registry is freed, after the server's threads have stopped, so a count
// never outlives what it writes into and nothing a thread counted is lost
// when it ends.
//
// Histogram buckets are counted one bucket per request and made cumulative
// when rendered. Label values are fixed texts of this file (route names,
// statuses, file and kind names): nothing a client sends becomes a label.
#include "http/metrics.h"

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include <new>

#include "common/version.h"
#include "http/context.h"
#include "platform/platform.h"
#include "reader/havrel.h"

namespace {

// Indexed by the value of route_id, so its order must follow the enum in metrics.h; "-" is the
// label of a request the router refused before any route.
constexpr const char* route_names[route_id_count] = {
    "/v1/health",
    "/v1/db",
    "/v1/lookup/",
    "/v1/lookup",
    "/attributes/restSearch",
    "/metrics",
    "-",
};

// status_slot maps each of these statuses to its own index, so 200 goes to slot 0 and 404 to slot
// 3; any other status, such as 418, goes to the last slot (8), which is rendered as "other".
constexpr unsigned counted_statuses[status_slots - 1] = {200, 400, 401, 404,
                                                         405, 413, 500, 503};

// Upper bounds of the duration buckets, in nanoseconds and as shown.
constexpr int64_t bucket_ns[duration_buckets - 1] = {
    100000,     250000,     500000,     1000000,    2500000,   5000000,
    10000000,   25000000,   50000000,   100000000,  250000000, 500000000,
    1000000000, 2500000000, 5000000000, 10000000000};
// There is one name per bucket: the first sixteen are the bounds in bucket_ns written in seconds
// (1000000 ns is shown as "0.001"), and "+Inf" catches every duration above 10 s.
constexpr const char* bucket_names[duration_buckets] = {
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005",
    "0.01",   "0.025",   "0.05",   "0.1",   "0.25",   "0.5",
    "1",      "2.5",     "5",      "10",    "+Inf"};

// Indexed by the kind that count_value receives; count_value drops any kind from value_kinds on
// before it indexes.
constexpr const char* kind_names[value_kinds] = {"text", "ipv4", "ipv6"};

// Pairs the file bit given to havrel_get_file_info and havrel_get_load_counts with the label value
// shown for that file.
struct file_name {
  uint32_t bit;
  const char* name;
};
// render_database loops over a literal 3 and sizes its arrays as 3, so a fourth entry here also
// needs those counts changed.
constexpr file_name files[] = {{HAVREL_FILE_THRT, "thrt"},
                               {HAVREL_FILE_OVERLAY, "overlay"},
                               {HAVREL_FILE_PREV, "prev"}};

// init_metrics hands out the next value plus one, so the first registry gets 1 and no initialized
// registry has id 0, the id free_metrics leaves behind.
std::atomic<uint64_t> registry_ids{0};

// The registry id tells which registry the block was linked into, so a block is only reused for
// the registry that owns and frees it.
struct thread_slot {
  uint64_t registry = 0;
  counter_block* block = nullptr;
};

// There is one slot per thread, shared by every registry. A thread that counts into another
// registry gets a new block there, while its old block stays on the first registry's list and is
// freed with it.
thread_local thread_slot this_thread;

// The fast path takes no lock. Only the first count of a thread in a registry allocates and links
// a block; a null result drops that one count, and the next call tries again.
counter_block* thread_block(server_context& server) noexcept {
  metrics_registry& registry = server.metrics;
  if (this_thread.registry == registry.id && this_thread.block != nullptr)
    return this_thread.block;
  // The empty braces start every counter at zero.
  counter_block* block = new (std::nothrow) counter_block{};
  if (block == nullptr) return nullptr;
  {
    // The lock keeps add_up and free_metrics from walking the list while this thread pushes onto
    // its head.
    std::lock_guard<std::mutex> guard(registry.lock);
    block->next = registry.head;
    registry.head = block;
  }
  // The slot is set only after the block is linked, so every block the thread counts into is one a
  // scrape can see.
  this_thread = {registry.id, block};
  return block;
}

// Only the owning thread writes a counter: a plain load and store, no
// locked read-modify-write.
inline void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) noexcept {
  // A separate load and store is enough only because one thread writes each block. A concurrent
  // add_up sees the old or the new value, never a torn one.
  counter.store(counter.load(std::memory_order_relaxed) + by,
                std::memory_order_relaxed);
}

// A linear search over the eight counted statuses; an unlisted status falls through to the "other"
// slot.
size_t status_slot(unsigned status) noexcept {
  for (size_t i = 0; i < status_slots - 1; ++i)
    if (counted_statuses[i] == status) return i;
  return status_slots - 1;
}

// Returns the first bucket whose bound is at least ns, so bounds are inclusive: 1000000 ns lands
// in bucket 3 ("0.001"), 1000001 ns in bucket 4 ("0.0025"), and zero or a negative value in bucket
// 0.
size_t bucket_of(int64_t ns) noexcept {
  size_t i = 0;
  while (i < duration_buckets - 1 && ns > bucket_ns[i]) ++i;
  return i;
}

// The sums over every block, taken under the registry's lock.
struct totals {
  // Every field starts at zero so that add_up can simply add each block into it.
  uint64_t requests[route_id_count][status_slots] = {};
  uint64_t durations[route_id_count][duration_buckets] = {};
  uint64_t duration_ns[route_id_count] = {};
  uint64_t values[value_kinds] = {};
  uint64_t matches[value_kinds] = {};
  uint64_t connections_opened = 0;
  uint64_t connections_closed = 0;
};

// The lock is held for the whole walk, so no block is linked or freed midway. The loads are
// relaxed and a request bumps its counters one after another, so the totals of a single request
// may be caught half counted.
void add_up(metrics_registry& registry, totals* t) {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::lock_guard<std::mutex> guard(registry.lock);
  for (const counter_block* b = registry.head; b != nullptr; b = b->next) {
    for (size_t r = 0; r < route_id_count; ++r) {
      for (size_t s = 0; s < status_slots; ++s)
        t->requests[r][s] += b->requests[r][s].load(relaxed);
      for (size_t d = 0; d < duration_buckets; ++d)
        t->durations[r][d] += b->durations[r][d].load(relaxed);
      t->duration_ns[r] += b->duration_ns[r].load(relaxed);
    }
    for (size_t k = 0; k < value_kinds; ++k) {
      t->values[k] += b->values[k].load(relaxed);
      t->matches[k] += b->matches[k].load(relaxed);
    }
    t->connections_opened += b->connections_opened.load(relaxed);
    t->connections_closed += b->connections_closed.load(relaxed);
  }
}

// The text writer: one family header, then its samples.
class exposition {
 public:
  // The writer only appends to *out and never clears it.
  explicit exposition(std::string* out) : out_(out) {}

  // The help texts are literals of this file and are appended unescaped.
  void family(const char* name, const char* type, const char* help) {
    out_->append("# HELP ").append(name).append(" ").append(help);
    out_->append("\n# TYPE ").append(name).append(" ").append(type);
    out_->push_back('\n');
  }
  // `labels` is the text between the braces, or empty.
  void sample(const char* name, const std::string& labels, double value) {
    // "%.15g" keeps 15 significant digits and drops trailing zeros: 1500000000 ns summed is shown
    // as "1.5".
    char number[64];
    snprintf(number, sizeof number, "%.15g", value);
    put(name, labels, number);
  }
  void sample(const char* name, const std::string& labels, uint64_t value) {
    char number[32];
    snprintf(number, sizeof number, "%" PRIu64, value);
    put(name, labels, number);
  }
  void sample(const char* name, const std::string& labels, int64_t value) {
    char number[32];
    snprintf(number, sizeof number, "%" PRId64, value);
    put(name, labels, number);
  }

 private:
  // An empty labels string gives "name value" with no braces.
  void put(const char* name, const std::string& labels, const char* number) {
    out_->append(name);
    if (!labels.empty()) out_->append("{").append(labels).append("}");
    out_->append(" ").append(number).push_back('\n');
  }
  std::string* out_;
};

// The value is not escaped, so it must hold no quote, backslash or newline.
std::string label(const char* name, const char* value) {
  return std::string(name) + "=\"" + value + "\"";
}

void render_requests(exposition& x, const totals& t) {
  x.family("zavozer_http_requests_total", "counter",
           "Requests answered, by route and status.");
  for (size_t r = 0; r < route_id_count; ++r) {
    for (size_t s = 0; s < status_slots; ++s) {
      // Pairs never seen are left out, so only route and status pairs with at least one request
      // appear.
      if (t.requests[r][s] == 0) continue;
      char status[16];
      if (s == status_slots - 1)
        snprintf(status, sizeof status, "other");
      else
        snprintf(status, sizeof status, "%u", counted_statuses[s]);
      x.sample("zavozer_http_requests_total",
               label("route", route_names[r]) + "," + label("status", status),
               t.requests[r][s]);
    }
  }
  x.family("zavozer_http_request_duration_seconds", "histogram",
           "Time from the request line to the queued reply, by route.");
  for (size_t r = 0; r < route_id_count; ++r) {
    // Makes the per-bucket counts cumulative. For bucket counts {2, 0, 1, 0, ...} the "le" samples
    // read 2, 2, 3, and then 3 up to "+Inf".
    uint64_t cumulative = 0;
    for (size_t d = 0; d < duration_buckets; ++d) {
      cumulative += t.durations[r][d];
      x.sample(
          "zavozer_http_request_duration_seconds_bucket",
          label("route", route_names[r]) + "," + label("le", bucket_names[d]),
          cumulative);
    }
    // The sum is kept as integer nanoseconds and converted to seconds only here.
    x.sample("zavozer_http_request_duration_seconds_sum",
             label("route", route_names[r]),
             static_cast<double>(t.duration_ns[r]) / 1e9);
    // The count equals the last cumulative value, that is the "+Inf" bucket.
    x.sample("zavozer_http_request_duration_seconds_count",
             label("route", route_names[r]), cumulative);
  }
  x.family("zavozer_http_connections_open", "gauge",
           "Client connections open now.");
  // Both totals cover every thread, so a connection opened on one thread and closed on another
  // still nets out.
  x.sample("zavozer_http_connections_open", "",
           t.connections_opened - t.connections_closed);
}

void render_values(exposition& x, const totals& t) {
  x.family("zavozer_lookup_values_total", "counter",
           "Values looked up, by kind.");
  // Every kind is shown, zero counts included.
  for (size_t k = 0; k < value_kinds; ++k)
    x.sample("zavozer_lookup_values_total", label("kind", kind_names[k]),
             t.values[k]);
  x.family("zavozer_lookup_matches_total", "counter",
           "Values looked up that the database knows, by kind, before any "
           "key's grants are applied.");
  for (size_t k = 0; k < value_kinds; ++k)
    x.sample("zavozer_lookup_matches_total", label("kind", kind_names[k]),
             t.matches[k]);
}

// The snapshot's figures and the load outcomes of every configured file.
void render_database(exposition& x, server_context& server) {
  // These stay zero when there is no reader: generation 0 and no file held.
  havrel_stats stats{};
  havrel_file_info info[3] = {};
  int held[3] = {};
  // Every figure below this point is read at scrape time rather than counted.
  havrel_reader* reader = thread_reader(&server);
  if (reader != nullptr) {
    // Stats and file info come from one pinned snapshot, so they agree with each other; the pin is
    // released before any text is written.
    const havrel_snapshot* snapshot = havrel_reader_enter(reader);
    havrel_get_stats(snapshot, &stats);
    for (size_t i = 0; i < 3; ++i) {
      // Each call is told the size of the structure it fills.
      info[i].struct_size = sizeof info[i];
      // Only a return of 1 marks the file as held; any other result counts as no version in
      // service.
      held[i] = havrel_get_file_info(snapshot, files[i].bit, &info[i]) == 1;
    }
    havrel_reader_leave(reader);
  }
  havrel_load_counts counts[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    counts[i].struct_size = sizeof counts[i];
    // Load outcomes come from the database handle, not the snapshot. On any result other than
    // HAVREL_OK the counts are reset to zero, which also clears configured and leaves the file out
    // of every per-file family.
    if (havrel_get_load_counts(server.db, files[i].bit, &counts[i]) !=
        HAVREL_OK)
      counts[i] = havrel_load_counts{};
  }

  x.family("zavozer_db_generation", "gauge",
           "Generation of the snapshot in service (0: none yet).");
  // Shows 0 when there is no reader or no snapshot yet.
  x.sample("zavozer_db_generation", "", stats.generation);

  x.family("zavozer_db_loads_total", "counter",
           "Loads of each configured file (at start-up and at each reload), "
           "by outcome: loaded a new version, found unchanged, failed.");
  for (size_t i = 0; i < 3; ++i) {
    if (!counts[i].configured) continue;
    const std::string f = label("file", files[i].name);
    x.sample("zavozer_db_loads_total", f + "," + label("outcome", "loaded"),
             counts[i].loaded);
    x.sample("zavozer_db_loads_total", f + "," + label("outcome", "unchanged"),
             counts[i].unchanged);
    x.sample("zavozer_db_loads_total", f + "," + label("outcome", "failed"),
             counts[i].failed);
  }
  x.family("zavozer_db_last_failure_timestamp_seconds", "gauge",
           "When a load of the file last failed (0: never); the reason is "
           "in the log.");
  for (size_t i = 0; i < 3; ++i) {
    if (counts[i].configured)
      x.sample("zavozer_db_last_failure_timestamp_seconds",
               label("file", files[i].name), counts[i].last_failure);
  }

  // One gauge family over the files: `loaded` for every configured file,
  // the others only for a file with a version in service.
  auto per_file = [&](const char* name, const char* help, auto value) {
    x.family(name, "gauge", help);
    for (size_t i = 0; i < 3; ++i) {
      // info is read only for a file that is both configured and held, so the zeroed info of other
      // files is never shown.
      if (counts[i].configured && held[i])
        x.sample(name, label("file", files[i].name), value(info[i]));
    }
  };
  // Unlike the families below, this one shows every configured file, as 0 or 1.
  x.family("zavozer_file_loaded", "gauge",
           "1 when a version of the file is in service.");
  for (size_t i = 0; i < 3; ++i) {
    if (counts[i].configured)
      x.sample("zavozer_file_loaded", label("file", files[i].name),
               int64_t{held[i]});
  }
  using info_t = const havrel_file_info&;
  // The return type of each lambda picks the sample overload, which is why load_ns is turned into
  // a double and the checksum into a uint64_t.
  per_file("zavozer_file_size_bytes", "Size of the version in service.",
           [](info_t f) { return f.size_bytes; });
  per_file("zavozer_file_mtime_seconds",
           "Modification time of the version in service.",
           [](info_t f) { return f.mtime; });
  per_file("zavozer_file_load_timestamp_seconds",
           "When the version in service was loaded.",
           [](info_t f) { return f.loaded_at; });
  per_file("zavozer_file_load_duration_seconds",
           "How long the load of the version in service took.",
           [](info_t f) { return static_cast<double>(f.load_ns) / 1e9; });
  per_file("zavozer_file_content_crc32c",
           "CRC32C identifying the contents of the version in service: the "
           "checksum the file stores (thrt, overlay), or one of the whole "
           "file (prev). Equal on replicas that serve the same file.",
           [](info_t f) { return uint64_t{f.content_crc32c}; });
}

void render_daemon(exposition& x, server_context& server) {
  daemon_figures d{};
  // The figure source is optional: without it every daemon figure is zero and tls is false.
  if (server.figures.read != nullptr)
    server.figures.read(server.figures.closure, &d);
  x.family("zavozer_keys_loaded", "gauge", "API keys in force.");
  x.sample("zavozer_keys_loaded", "", d.keys_loaded);
  x.family("zavozer_key_reloads_total", "counter",
           "Reloads of the key file, by outcome (a failed one keeps the "
           "previous keys).");
  x.sample("zavozer_key_reloads_total", label("outcome", "loaded"),
           d.key_reloads_loaded);
  x.sample("zavozer_key_reloads_total", label("outcome", "failed"),
           d.key_reloads_failed);
  // The TLS families appear only when the figures report TLS.
  if (d.tls) {
    x.family("zavozer_tls_certificate_not_after_seconds", "gauge",
             "Expiry of the TLS certificate in service, since the epoch.");
    x.sample("zavozer_tls_certificate_not_after_seconds", "", d.tls_not_after);
    x.family("zavozer_tls_certificate_reloads_total", "counter",
             "Reloads of changed TLS certificate and key files, by outcome "
             "(a failed one keeps the previous pair).");
    x.sample("zavozer_tls_certificate_reloads_total",
             label("outcome", "loaded"), d.tls_reloads_loaded);
    x.sample("zavozer_tls_certificate_reloads_total",
             label("outcome", "failed"), d.tls_reloads_failed);
  }

  // p is not zeroed first, so read_process_figures must set every field; a negative field leaves
  // its family out entirely.
  process_figures p;
  read_process_figures(&p);
  x.family("process_start_time_seconds", "gauge",
           "Start time of the process since the epoch, in seconds.");
  // The start time comes from the daemon's figures, not from read_process_figures.
  x.sample("process_start_time_seconds", "", d.start_time);
  if (p.cpu_seconds >= 0) {
    x.family("process_cpu_seconds_total", "counter",
             "User and system CPU time spent, in seconds.");
    x.sample("process_cpu_seconds_total", "", p.cpu_seconds);
  }
  if (p.resident_bytes >= 0) {
    x.family("process_resident_memory_bytes", "gauge",
             "Resident memory size in bytes.");
    x.sample("process_resident_memory_bytes", "", p.resident_bytes);
  }
  if (p.virtual_bytes >= 0) {
    x.family("process_virtual_memory_bytes", "gauge",
             "Virtual memory size in bytes.");
    x.sample("process_virtual_memory_bytes", "", p.virtual_bytes);
  }
  if (p.open_fds >= 0) {
    x.family("process_open_fds", "gauge", "Open file descriptors.");
    x.sample("process_open_fds", "", p.open_fds);
  }
  if (p.max_fds >= 0) {
    x.family("process_max_fds", "gauge", "Limit of open file descriptors.");
    x.sample("process_max_fds", "", p.max_fds);
  }
}

}  // namespace

void init_metrics(metrics_registry* registry) noexcept {
  // A relaxed increment suffices because only the uniqueness of the id matters.
  registry->id = registry_ids.fetch_add(1, std::memory_order_relaxed) + 1;
}

void free_metrics(metrics_registry* registry) noexcept {
  std::lock_guard<std::mutex> guard(registry->lock);
  counter_block* b = registry->head;
  while (b != nullptr) {
    // next is read before the block is deleted.
    counter_block* next = b->next;
    delete b;
    b = next;
  }
  registry->head = nullptr;
  // A thread still holding a block of this registry must not find it again.
  registry->id = 0;
}

int64_t metrics_clock_ns() noexcept {
  timespec ts;
  // The monotonic clock does not jump when the wall clock is set, so durations stay non-negative
  // between two readings.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 12 s and 500 ns give 12000000500.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void count_request(server_context& server, route_id route, unsigned status,
                   int64_t start_ns) noexcept {
  counter_block* b = thread_block(server);
  if (b == nullptr) return;
  const size_t r = static_cast<size_t>(route);
  // A start of 0 means no start was taken: the request counts in bucket 0 and adds nothing to the
  // sum.
  const int64_t ns = start_ns != 0 ? metrics_clock_ns() - start_ns : 0;
  bump(b->requests[r][status_slot(status)]);
  bump(b->durations[r][bucket_of(ns)]);
  // A negative duration is counted as 0 in the sum, just as bucket_of puts it in bucket 0.
  bump(b->duration_ns[r], static_cast<uint64_t>(ns > 0 ? ns : 0));
}

void count_value(server_context& server, uint8_t kind, int status) noexcept {
  // Both checks come before thread_block, so a dropped value never allocates a block.
  if (status < 0 || kind >= value_kinds) return;
  counter_block* b = thread_block(server);
  if (b == nullptr) return;
  bump(b->values[kind]);
  // Any status of 0 or more counts as a value looked up; only 1 also counts as a match.
  if (status == 1) bump(b->matches[kind]);
}

void count_connection(server_context& server, bool opened) noexcept {
  counter_block* b = thread_block(server);
  if (b == nullptr) return;
  bump(opened ? b->connections_opened : b->connections_closed);
}

// The totals are summed and the lock released before any text is built or the reader and daemon
// figures are read. The output is appended to *out.
void render_metrics(server_context& server, std::string* out) {
  totals t;
  add_up(server.metrics, &t);
  exposition x(out);
  x.family("zavozer_build_info", "gauge",
           "Always 1; the labels name the daemon's version and its reader "
           "library's.");
  x.sample("zavozer_build_info",
           label("version", ZAVOZER_VERSION) + "," +
               label("reader", havrel_version()),
           int64_t{1});
  render_requests(x, t);
  render_values(x, t);
  render_database(x, server);
  render_daemon(x, server);
}
