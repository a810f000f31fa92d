// Loading a large threat file from the page cache, against the two costs it
// cannot avoid: the CRC32C of every byte and mapping every page.
//
// The file (about 1 GiB: 3 million IPv4 ranges, 400 000 IPv6 ranges and 10
// million text values) is built with the writer into $ZAVOZER_BENCH_DIR (or
// /tmp) before the benchmarks run and deleted afterwards.
//
//   load        havrel_open + havrel_close: map, validate, unmap
//   crc32c      the checksum alone, over the bytes of a mapping kept open
//   touch_pages mmap, read one byte of every 4 KiB page, munmap: the cost of
//               bringing a page-cached mapping into the page tables
//   read_words  summing every 64-bit word of the mapping: the memory
//               bandwidth that bounds any pass over a file this size
//   crc32c_1mib the checksum over a 1 MiB buffer that stays in the cache:
//               the speed of the CRC code itself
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

void load(benchmark::State& state) {
  havrel_options o{sizeof o, file_path.c_str(), nullptr, nullptr, 0};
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
BENCHMARK(load)->Unit(benchmark::kMillisecond)->MinTime(3);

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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(file_path.c_str());
  return 0;
}
