// Loading a large threat file from the page cache, against the costs it
// cannot avoid.
//
// The file (about 710 MiB: 3 million IPv4 ranges, 400 000 IPv6 ranges and 10
// million text values) is built with the writer into $ZAVOZER_BENCH_DIR (or
// /tmp) before the benchmarks run and deleted afterwards.
//
//   load_copy     havrel_open + havrel_close as the daemon loads by default:
//                 read into anonymous memory, checksum, check, free
//   load_map      the same with HAVREL_OPEN_MAP_FILES: map, validate, unmap
//   copy_steps    the bare steps of a copying load, chunk by chunk as the
//                 load takes them: fault in anonymous memory, copy from the
//                 page cache (pread), checksum; then free. With huge pages
//                 (as the load asks for) and without.
//   fault_pages   mmap anonymous memory, write one byte of every page,
//                 munmap: the page-fault share of copy_steps
//   crc32c        the checksum alone, over the bytes of a mapping kept open
//   touch_pages   mmap, read one byte of every 4 KiB page, munmap: the cost of
//                 bringing a page-cached mapping into the page tables
//   read_words    summing every 64-bit word of the mapping: the memory
//                 bandwidth that bounds any pass over a file this size
//   crc32c_1mib   the checksum over a 1 MiB buffer that stays in the cache:
//                 the speed of the CRC code itself
//
// Before the benchmarks it prints the wall time of the process's first
// loads; after them, the anonymous memory (RssAnon) of this process with the
// file loaded in each mode, and at the peak of a reload, while a reader
// keeps the old version pinned and the new one is published.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "reader/havrel.h"
#include "writer/thrt_writer.h"

namespace {

std::string file_path;
size_t file_size = 0;

bool build_file() {
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(42);
  thrt_writer w;
  for (int i = 0; i < 8; ++i) w.add_feed("feed-" + std::to_string(i));
  std::vector<uint32_t> records;
  for (int i = 0; i < 1000; ++i) {
    thrt_record r;
    r.confidence = static_cast<uint8_t>(i % 101);
    r.part_flags = 1 + (i % 3 == 0 ? 2 : 0);
    r.tlp = static_cast<uint8_t>(1u << (i % 4));
    r.categories = static_cast<uint16_t>(i);
    r.feeds = static_cast<uint64_t>(i % 255) + 1;
    if (i % 2 == 0) r.tags = "[\"tag-" + std::to_string(i) + "\"]";
    records.push_back(w.add_record(r));
  }
  // IPv4: one range every 1400 addresses, up to 1000 long.
  for (uint32_t i = 0; i < 3000000; ++i) {
    const uint32_t first = i * 1400u;
    w.add_ipv4(first, first + static_cast<uint32_t>(rng() % 1000),
               records[i % records.size()]);
  }
  for (uint32_t i = 0; i < 400000; ++i) {
    ipv6_address f{0x20,
                   0x01,
                   0x0d,
                   0xb8,
                   static_cast<uint8_t>(i >> 16),
                   static_cast<uint8_t>(i >> 8),
                   static_cast<uint8_t>(i)};
    ipv6_address l = f;
    for (int k = 8; k < 16; ++k) l[k] = 0xFF;
    w.add_ipv6(f, l, records[i % records.size()]);
  }
  char text[96];
  for (uint32_t i = 0; i < 10000000; ++i) {
    const int n = snprintf(text, sizeof text, "h%u-%016llx.example.com", i,
                           static_cast<unsigned long long>(rng()));
    w.add_text(std::string_view(text, static_cast<size_t>(n)),
               records[i % records.size()]);
  }
  std::string error;
  if (!w.write(file_path, &error)) {
    fprintf(stderr, "load_bench: %s\n", error.c_str());
    return false;
  }
  struct stat st;
  if (stat(file_path.c_str(), &st) != 0) return false;
  file_size = static_cast<size_t>(st.st_size);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  fprintf(stderr, "load_bench: built %s, %zu bytes, in %.1f s\n",
          file_path.c_str(), file_size, secs);
  return true;
}

void load(benchmark::State& state, uint32_t flags) {
  havrel_options o{sizeof o, file_path.c_str(), nullptr, nullptr, flags};
  for (auto _ : state) {
    havrel_db* db = nullptr;
    char msg[256] = "";
    if (havrel_open(&db, &o, msg, sizeof msg) != HAVREL_OK) {
      state.SkipWithError(msg);
      break;
    }
    havrel_close(db);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK_CAPTURE(load, copy, 0u)
    ->Name("load_copy")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK_CAPTURE(load, map, HAVREL_OPEN_MAP_FILES)
    ->Name("load_map")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Chunk by chunk, as the copying load reads: each chunk is copied into
// fresh anonymous memory (which faults its pages in) and checksummed while
// it is in the cache.
void copy_steps(benchmark::State& state) {
  const uint64_t chunk = static_cast<uint64_t>(state.range(0));
  const bool huge = state.range(1) != 0;
  const int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    void* copy = mmap(nullptr, file_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) {
      state.SkipWithError("mmap");
      break;
    }
    if (huge) madvise(copy, file_size, MADV_HUGEPAGE);
    uint8_t* p = static_cast<uint8_t*>(copy);
    uint32_t crc = 0;
    for (uint64_t at = 0; at < file_size;) {
      const uint64_t n = file_size - at < chunk ? file_size - at : chunk;
      const ssize_t got = pread(fd, p + at, n, static_cast<off_t>(at));
      if (got <= 0) break;
      crc = crc32c_extend(crc, p + at, static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
    benchmark::DoNotOptimize(crc);
    munmap(copy, file_size);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
// Arguments: bytes per chunk, and 1 for huge pages (as the load asks for).
BENCHMARK(copy_steps)
    ->Args({128 << 10, 1})
    ->Args({128 << 10, 0})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void fault_pages(benchmark::State& state) {
  const long page = sysconf(_SC_PAGESIZE);
  const bool huge = state.range(0) != 0;
  for (auto _ : state) {
    void* copy = mmap(nullptr, file_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) {
      state.SkipWithError("mmap");
      break;
    }
    if (huge) madvise(copy, file_size, MADV_HUGEPAGE);
    volatile uint8_t* p = static_cast<uint8_t*>(copy);
    for (size_t off = 0; off < file_size; off += static_cast<size_t>(page)) {
      p[off] = 1;
    }
    munmap(copy, file_size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK(fault_pages)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void crc(benchmark::State& state) {
  const int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32c(map, file_size));
  }
  munmap(map, file_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK(crc)->Name("crc32c")->Unit(benchmark::kMillisecond)->MinTime(3);

void read_words(benchmark::State& state) {
  const int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  const uint64_t* words = static_cast<const uint64_t*>(map);
  const size_t n = file_size / 8;
  for (auto _ : state) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a += words[i];
      b += words[i + 1];
      c += words[i + 2];
      d += words[i + 3];
    }
    benchmark::DoNotOptimize(a + b + c + d);
  }
  munmap(map, file_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK(read_words)->Unit(benchmark::kMillisecond)->MinTime(3);

void crc_cached(benchmark::State& state) {
  std::vector<uint8_t> buffer(1 << 20);
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<uint8_t>(i * 131);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32c(buffer.data(), buffer.size()));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(crc_cached)->Name("crc32c_1mib")->MinTime(2);

void touch_pages(benchmark::State& state) {
  const long page = sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    const int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    void* map = mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap");
      break;
    }
    const volatile uint8_t* p = static_cast<const uint8_t*>(map);
    uint8_t sum = 0;
    for (size_t off = 0; off < file_size; off += static_cast<size_t>(page)) {
      sum = static_cast<uint8_t>(sum + p[off]);
    }
    benchmark::DoNotOptimize(sum);
    munmap(map, file_size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK(touch_pages)->Unit(benchmark::kMillisecond)->MinTime(3);

// One load and close, timed on the wall clock: the first loads of the
// process, before the benchmarks repeat them, show what a load costs when
// the memory for the copy is not yet in use (fresh huge pages can take far
// longer than the pages a repeated load gets back).
double timed_load_ms(uint32_t flags) {
  havrel_options o{sizeof o, file_path.c_str(), nullptr, nullptr, flags};
  const auto start = std::chrono::steady_clock::now();
  havrel_db* db = nullptr;
  if (havrel_open(&db, &o, nullptr, 0) != HAVREL_OK) return -1;
  havrel_close(db);
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// RssAnon of this process in KiB, from /proc/self/status.
long rss_anon_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

// Loads the file with `flags`, then publishes a copy of it under a new name
// while a reader keeps the first version pinned, as a reload of a replaced
// file does; prints RssAnon before, loaded, and at that peak.
void report_memory(const char* mode, uint32_t flags) {
  const std::string second = file_path + ".2";
  if (link(file_path.c_str(), second.c_str()) != 0) return;
  const long before = rss_anon_kib();
  havrel_options o{sizeof o, file_path.c_str(), nullptr, nullptr, flags};
  havrel_db* db = nullptr;
  if (havrel_open(&db, &o, nullptr, 0) != HAVREL_OK) {
    unlink(second.c_str());
    return;
  }
  havrel_reader* r = havrel_reader_new(db);
  const havrel_snapshot* old = havrel_reader_enter(r);
  const long loaded = rss_anon_kib();
  // The new version: same bytes, another inode (a rename over the path).
  const std::string copy = file_path + ".3";
  {
    FILE* in = fopen(file_path.c_str(), "rb");
    FILE* out = fopen(copy.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    size_t n;
    while (in != nullptr && out != nullptr &&
           (n = fread(buf.data(), 1, buf.size(), in)) > 0) {
      fwrite(buf.data(), 1, n, out);
    }
    if (in != nullptr) fclose(in);
    if (out != nullptr) fclose(out);
  }
  rename(copy.c_str(), file_path.c_str());
  uint32_t replaced = 0;
  havrel_reload(db, &replaced, nullptr, 0);
  const long peak = rss_anon_kib();
  benchmark::DoNotOptimize(old);
  havrel_reader_leave(r);
  havrel_reader_free(r);  // reclaims the old version
  const long after = rss_anon_kib();
  havrel_close(db);
  rename(second.c_str(), file_path.c_str());
  fprintf(stderr,
          "load_bench: RssAnon %s: %ld MiB before open, %ld MiB loaded, "
          "%ld MiB while a reload (replaced %u) holds both versions, "
          "%ld MiB after the old one is freed; file %zu MiB\n",
          mode, before / 1024, loaded / 1024, peak / 1024, replaced,
          after / 1024, file_size >> 20);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* dir = getenv("ZAVOZER_BENCH_DIR");
  file_path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
              "/zavozer-load-bench-" + std::to_string(getpid()) + ".thrt";
  if (!build_file()) {
    unlink(file_path.c_str());
    return 1;
  }
  fprintf(stderr, "load_bench: CRC32C %s\n",
          crc32c_hardware() ? "hardware" : "portable");
  const double first_copy = timed_load_ms(0);
  const double second_copy = timed_load_ms(0);
  const double first_map = timed_load_ms(HAVREL_OPEN_MAP_FILES);
  fprintf(stderr,
          "load_bench: first loads: copy %.0f ms, then %.0f ms; map %.0f ms\n",
          first_copy, second_copy, first_map);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_memory("copy", 0);
  report_memory("map", HAVREL_OPEN_MAP_FILES);
  unlink(file_path.c_str());
  return 0;
}
