// Value parsing per kind, and the reader enter/leave pair with one and two
// threads (each thread on its own slot: nothing shared is written).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "reader/havrel.h"
#include "writer/thrt_writer.h"

namespace {

void parse(benchmark::State& state, const std::string& value) {
  havrel_value v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        havrel_parse_value(value.data(), value.size(), &v));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(parse, ipv4, std::string("198.51.100.254"));
BENCHMARK_CAPTURE(parse, ipv6, std::string("2001:db8:85a3::8a2e:370:7334"));
BENCHMARK_CAPTURE(
    parse, text64,
    std::string(
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

// One handle for the enter/leave benchmark, opened on first use.
havrel_db* shared_db() {
  static havrel_db* db = [] {
    const std::string path =
        "/tmp/zavozer-reader-bench-" + std::to_string(getpid()) + ".thrt";
    thrt_writer w;
    std::string error;
    havrel_db* out = nullptr;
    if (w.write(path, &error)) {
      havrel_options o{sizeof o, path.c_str(), nullptr, nullptr, 0};
      if (havrel_open(&out, &o, nullptr, 0) != HAVREL_OK) out = nullptr;
    }
    unlink(path.c_str());  // the mapping keeps the data
    return out;
  }();
  return db;
}

void enter_leave(benchmark::State& state) {
  havrel_db* db = shared_db();
  havrel_reader* r = db != nullptr ? havrel_reader_new(db) : nullptr;
  if (r == nullptr) {
    state.SkipWithError("no reader");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(havrel_reader_enter(r));
    havrel_reader_leave(r);
  }
  havrel_reader_free(r);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(enter_leave)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
