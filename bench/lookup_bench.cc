// Lookup cost over a database of production size: 1 million IPv4 ranges,
// 100 thousand IPv6 ranges and 10 million texts in the threat file, a
// 1-million-entry overlay and a 10-million-entry prevalence file.
//
// Every figure is ns per value, single (havrel_lookup) and batched (batches
// of 1000 through havrel_lookup_batch), with the files copied into memory
// (the default) and mapped (HAVREL_OPEN_MAP_FILES), and also as a multiple
// of L, the
// random memory latency of this machine measured in the same run by a
// dependent pointer chase over 1 GiB. The reference for texts is an
// std::unordered_set<std::string> holding the same 10 million texts, with
// its heap use taken from mallinfo2 before and after building it.
//
// The database is written once with the writers and cached in
// ZAVOZER_BENCH_DATA; values are generated from their index, so queries are
// rebuilt without storing them.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "reader/havrel.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

constexpr uint32_t ipv4_ranges = 1000000;
constexpr uint32_t ipv6_ranges = 100000;
constexpr uint32_t texts = 10000000;
constexpr uint32_t overlay_every = 10;  // 1 million overlay entries
constexpr size_t queries = 1 << 20;
constexpr size_t batch = 1000;

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Text i: 32 hex digits, like an MD5 digest. Indices from `texts` on are
// not in the database.
std::string text_of(uint64_t i) {
  char buf[40];
  snprintf(buf, sizeof buf, "%016llx%016llx",
           static_cast<unsigned long long>(mix64(i)),
           static_cast<unsigned long long>(mix64(i ^ 0xABCDEF)));
  return buf;
}

// IPv4 range i lies in the 4096-address block i: it starts below offset
// 2048 and is at most 1024 long, so offsets 3500..4095 are never listed.
uint32_t ipv4_first(uint32_t i) {
  return (i << 12) + static_cast<uint32_t>(mix64(i) & 2047);
}
uint32_t ipv4_last(uint32_t i) {
  return ipv4_first(i) + static_cast<uint32_t>(mix64(i + 77) & 1023);
}

std::string ipv4_text(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
           (a >> 8) & 255, a & 255);
  return buf;
}

// IPv6 range i: 2001:db8:<i as two groups>::/112 plus a start offset.
ipv6_address ipv6_of(uint32_t i, uint16_t low) {
  ipv6_address a{0x20, 0x01, 0x0d, 0xb8};
  a[4] = static_cast<uint8_t>(i >> 24);
  a[5] = static_cast<uint8_t>(i >> 16);
  a[6] = static_cast<uint8_t>(i >> 8);
  a[7] = static_cast<uint8_t>(i);
  a[14] = static_cast<uint8_t>(low >> 8);
  a[15] = static_cast<uint8_t>(low);
  return a;
}

std::string dir() { return ZAVOZER_BENCH_DATA; }
std::string thrt_path() { return dir() + "/bench.thrt"; }
std::string overlay_path() { return dir() + "/bench.ovl"; }
std::string prev_path() { return dir() + "/bench.prev"; }

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void build_database() {
  std::filesystem::create_directories(dir());
  std::string error;
  if (!exists(thrt_path())) {
    fprintf(stderr, "writing %s\n", thrt_path().c_str());
    thrt_writer w;
    for (int f = 0; f < 8; ++f) w.add_feed("feed-" + std::to_string(f));
    std::vector<uint32_t> records;
    for (int r = 0; r < 16; ++r) {
      thrt_record rec;
      rec.confidence = static_cast<uint8_t>(50 + r);
      rec.part_flags = static_cast<uint8_t>(1 + r % 3);
      rec.tlp = static_cast<uint8_t>(1 << (r % 4));
      rec.categories = static_cast<uint16_t>(1 << r);
      rec.feeds = static_cast<uint64_t>(r % 8 + 1);
      if (r % 2) rec.tags = "[\"tag-" + std::to_string(r) + "\"]";
      records.push_back(w.add_record(rec));
    }
    for (uint32_t i = 0; i < ipv4_ranges; ++i) {
      w.add_ipv4(ipv4_first(i), ipv4_last(i), records[i % 16]);
    }
    for (uint32_t i = 0; i < ipv6_ranges; ++i) {
      w.add_ipv6(ipv6_of(i, 0), ipv6_of(i, 0xffff), records[i % 16]);
    }
    for (uint32_t i = 0; i < texts; ++i)
      w.add_text(text_of(i), records[i % 16]);
    if (!w.write(thrt_path(), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
  }
  if (!exists(overlay_path())) {
    fprintf(stderr, "writing %s\n", overlay_path().c_str());
    overlay_writer o;
    for (uint32_t i = 0; i < texts; i += overlay_every) {
      if ((i / overlay_every) % 2) {
        o.tag(text_of(i), 1, "[\"local\"]");
      } else {
        o.list(text_of(i), 90, 1, 4);
      }
    }
    if (!o.write(overlay_path(), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
  }
  if (!exists(prev_path())) {
    fprintf(stderr, "writing %s\n", prev_path().c_str());
    prev_writer p;
    for (uint32_t i = 0; i < texts; ++i) {
      p.add(text_of(i), {i % 1000 + 1, static_cast<uint16_t>(i % 50),
                         static_cast<uint16_t>(i % 7)});
    }
    p.set_reporting_edges(50);
    if (!p.write(prev_path(), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
  }
}

// One set of query values and the items pointing at them.
struct query_set {
  std::vector<std::string> values;
  std::vector<havrel_lookup_item> items;
  void finish() {
    items.clear();
    for (const std::string& v : values) items.push_back({v.data(), v.size()});
  }
};

enum query_kind {
  ipv4_hit,
  ipv4_miss,
  ipv6_hit,
  text_hit,
  text_miss,
  text_overlay,
  kind_count
};
const char* kind_names[] = {"ipv4_hit",        "ipv4_miss",
                            "ipv6_hit",        "text_hit",
                            "text_miss_bloom", "text_overlay_prevalence"};

query_set make_queries(query_kind kind) {
  std::mt19937_64 rng(1000 + kind);
  query_set q;
  q.values.reserve(queries);
  for (size_t n = 0; n < queries; ++n) {
    switch (kind) {
      case ipv4_hit: {
        uint32_t i = static_cast<uint32_t>(rng() % ipv4_ranges);
        uint32_t span = ipv4_last(i) - ipv4_first(i) + 1;
        q.values.push_back(
            ipv4_text(ipv4_first(i) + static_cast<uint32_t>(rng() % span)));
        break;
      }
      case ipv4_miss: {
        uint32_t i = static_cast<uint32_t>(rng() % ipv4_ranges);
        q.values.push_back(
            ipv4_text((i << 12) + 3500 + static_cast<uint32_t>(rng() % 596)));
        break;
      }
      case ipv6_hit: {
        uint32_t i = static_cast<uint32_t>(rng() % ipv6_ranges);
        char buf[64];
        snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x", i >> 16, i & 0xffff,
                 static_cast<unsigned>(rng() % 0x10000));
        q.values.push_back(buf);
        break;
      }
      case text_hit:
        q.values.push_back(text_of(rng() % texts));
        break;
      case text_miss:
        q.values.push_back(text_of(texts + rng() % (1ull << 40)));
        break;
      case text_overlay:
        q.values.push_back(
            text_of(rng() % (texts / overlay_every) * overlay_every));
        break;
      default:
        break;
    }
  }
  q.finish();
  return q;
}

// Shared state, built in main before the benchmarks run.
struct state_t {
  // Index 0: files copied into memory; 1: files mapped.
  havrel_db* thrt_only[2] = {};
  havrel_db* full[2] = {};
  havrel_reader* thrt_reader[2] = {};
  havrel_reader* full_reader[2] = {};
  query_set q[kind_count];
  std::unordered_set<std::string>* set = nullptr;
  double latency_ns = 0;  // L
};
state_t g;

// The thread's CPU time: the machine is shared, and time spent descheduled
// is not lookup time (time stalled on memory is CPU time and counts).
double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

void report(benchmark::State& state, double ns, uint64_t values) {
  double per = ns / static_cast<double>(values);
  state.counters["ns_per_value"] = per;
  state.counters["per_L"] = per / g.latency_ns;
  state.SetItemsProcessed(static_cast<int64_t>(values));
}

// Dependent loads over a random cycle through 1 GiB: each load's address is
// the previous load's value, so nothing overlaps.
double measure_latency_ns() {
  const size_t n = (size_t{1} << 30) / sizeof(uint64_t);
  std::vector<uint64_t> next(n);
  for (size_t i = 0; i < n; ++i) next[i] = i;
  std::mt19937_64 rng(3);
  for (size_t i = n - 1; i > 0; --i) {  // Sattolo: one cycle over all
    size_t j = rng() % i;
    std::swap(next[i], next[j]);
  }
  uint64_t p = 0;
  for (int i = 0; i < 1000000; ++i) p = next[p];  // warm the TLB walk caches
  const int steps = 20000000;
  double t0 = now_ns();
  for (int i = 0; i < steps; ++i) p = next[p];
  double t1 = now_ns();
  benchmark::DoNotOptimize(p);
  return (t1 - t0) / steps;
}

// Second argument 1: cycle over the first 1024 queries only, so that the
// data stays in the cache and the figure is the compute cost alone.
size_t query_mask(const benchmark::State& state) {
  return state.range(1) ? 1023 : queries - 1;
}

// Third argument 1: the handle that maps its files.
havrel_reader* reader_for(const benchmark::State& state, bool full) {
  const int mapped = state.range(2) != 0 ? 1 : 0;
  return full ? g.full_reader[mapped] : g.thrt_reader[mapped];
}

void BM_single(benchmark::State& state) {
  query_kind kind = static_cast<query_kind>(state.range(0));
  const size_t mask = query_mask(state);
  bool full = kind == text_overlay;
  havrel_reader* reader = reader_for(state, full);
  const query_set& q = g.q[kind];
  size_t i = 0;
  uint64_t done = 0;
  int64_t matched = 0;
  double ns = 0;
  for (auto _ : state) {
    const havrel_snapshot* snap = havrel_reader_enter(reader);
    double t0 = now_ns();
    for (int n = 0; n < 100000; ++n) {
      const havrel_lookup_item& it = q.items[i++ & mask];
      havrel_result r;
      matched += havrel_lookup(snap, 0, it.value, it.length, &r);
      if (full) {
        havrel_prevalence_result p;
        havrel_prevalence(snap, it.value, it.length, &p);
        matched += p.count != 0;
      }
    }
    ns += now_ns() - t0;
    done += 100000;
    havrel_reader_leave(reader);
  }
  benchmark::DoNotOptimize(matched);
  state.counters["matched"] = static_cast<double>(matched) / done;
  report(state, ns, done);
}

void BM_batch(benchmark::State& state) {
  query_kind kind = static_cast<query_kind>(state.range(0));
  const size_t limit = query_mask(state) + 1;
  bool full = kind == text_overlay;
  havrel_reader* reader = reader_for(state, full);
  const query_set& q = g.q[kind];
  std::vector<havrel_result> results(batch);
  std::vector<int> statuses(batch);
  size_t off = 0;
  uint64_t done = 0;
  uint64_t matched = 0;
  double ns = 0;
  for (auto _ : state) {
    const havrel_snapshot* snap = havrel_reader_enter(reader);
    double t0 = now_ns();
    for (int n = 0; n < 100; ++n) {
      if (off + batch > limit) off = 0;
      matched += havrel_lookup_batch(snap, 0, q.items.data() + off, batch,
                                     results.data(), statuses.data());
      if (full) {
        for (size_t k = 0; k < batch; ++k) {
          havrel_prevalence_result p;
          havrel_prevalence(snap, q.items[off + k].value,
                            q.items[off + k].length, &p);
          matched += p.count != 0;
        }
      }
      off += batch;
    }
    ns += now_ns() - t0;
    done += 100 * batch;
    havrel_reader_leave(reader);
  }
  state.counters["matched"] = static_cast<double>(matched) / done;
  report(state, ns, done);
}

void BM_unordered_set(benchmark::State& state) {
  query_kind kind = static_cast<query_kind>(state.range(0));
  const query_set& q = g.q[kind];
  size_t i = 0;
  uint64_t done = 0;
  uint64_t found = 0;
  double ns = 0;
  for (auto _ : state) {
    double t0 = now_ns();
    for (int n = 0; n < 100000; ++n) {
      found += g.set->count(q.values[i++ & (queries - 1)]);
    }
    ns += now_ns() - t0;
    done += 100000;
  }
  state.counters["matched"] = static_cast<double>(found) / done;
  report(state, ns, done);
}

void BM_latency(benchmark::State& state) {
  // Measured once in main; this entry only reports it.
  for (auto _ : state) {
  }
  state.counters["L_ns"] = g.latency_ns;
}

havrel_db* open_db(bool full, uint32_t flags) {
  havrel_options opt{};
  opt.struct_size = sizeof opt;
  opt.flags = flags;
  std::string t = thrt_path(), o = overlay_path(), p = prev_path();
  opt.thrt_path = t.c_str();
  if (full) {
    opt.overlay_path = o.c_str();
    opt.prev_path = p.c_str();
  }
  char msg[512] = "";
  havrel_db* db = nullptr;
  if (havrel_open(&db, &opt, msg, sizeof msg) != HAVREL_OK) {
    fprintf(stderr, "open: %s\n", msg);
    exit(1);
  }
  return db;
}

}  // namespace

BENCHMARK(BM_latency)->Iterations(1);
// Arguments: query kind, cache-resident queries, mapped files.
BENCHMARK(BM_single)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kind_count - 1, 1),
                   {0, 1},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_batch)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kind_count - 1, 1),
                   {0, 1},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_set)
    ->Arg(text_hit)
    ->Arg(text_miss)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  build_database();
  g.latency_ns = measure_latency_ns();
  fprintf(stderr, "L (dependent loads over 1 GiB): %.1f ns\n", g.latency_ns);
  const uint32_t modes[2] = {0, HAVREL_OPEN_MAP_FILES};
  for (int m = 0; m < 2; ++m) {
    g.thrt_only[m] = open_db(false, modes[m]);
    g.full[m] = open_db(true, modes[m]);
    g.thrt_reader[m] = havrel_reader_new(g.thrt_only[m]);
    g.full_reader[m] = havrel_reader_new(g.full[m]);
  }
  for (int k = 0; k < kind_count; ++k) {
    g.q[k] = make_queries(static_cast<query_kind>(k));
  }

  // The same 10 million texts in an unordered_set, and its heap use.
  struct mallinfo2 before = mallinfo2();
  g.set = new std::unordered_set<std::string>();
  g.set->reserve(texts);
  for (uint32_t i = 0; i < texts; ++i) g.set->insert(text_of(i));
  struct mallinfo2 after = mallinfo2();
  double set_bytes = static_cast<double>((after.uordblks + after.hblkhd) -
                                         (before.uordblks + before.hblkhd));

  // The threat file's own cost per value: the whole file over every value
  // it holds, and its text part (slots, filter and text bytes) per text.
  const havrel_snapshot* snap = havrel_reader_enter(g.thrt_reader[0]);
  havrel_stats st;
  havrel_get_stats(snap, &st);
  havrel_reader_leave(g.thrt_reader[0]);
  struct stat fst;
  stat(thrt_path().c_str(), &fst);
  double file_bytes = static_cast<double>(fst.st_size);
  uint32_t bloom_bits = 0;
  if (FILE* f = fopen(thrt_path().c_str(), "rb")) {
    if (fseek(f, 32, SEEK_SET) != 0 || fread(&bloom_bits, 4, 1, f) != 1) {
      bloom_bits = 0;
    }
    fclose(f);
  }
  // Slots, filter, and each text with its NUL (32 hex digits + 1).
  double text_bytes =
      16.0 * st.thrt_hash_slots + bloom_bits / 8.0 + 33.0 * texts;
  fprintf(stderr,
          "unordered_set<std::string>: %.1f bytes per text (mallinfo2)\n"
          "threat file: %.0f bytes, %.1f bytes per value over all %u values;"
          " text part %.1f bytes per text (%u slots)\n",
          set_bytes / texts, file_bytes,
          file_bytes / (texts + ipv4_ranges + ipv6_ranges),
          texts + ipv4_ranges + ipv6_ranges, text_bytes / texts,
          st.thrt_hash_slots);
  for (int k = 0; k < kind_count; ++k) {
    fprintf(stderr, "arg %d = %s\n", k, kind_names[k]);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int m = 0; m < 2; ++m) {
    havrel_reader_free(g.thrt_reader[m]);
    havrel_reader_free(g.full_reader[m]);
    havrel_close(g.thrt_only[m]);
    havrel_close(g.full[m]);
  }
  return 0;
}
