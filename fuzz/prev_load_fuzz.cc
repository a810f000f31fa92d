// The prevalence loader over arbitrary bytes; a file that loads answers a
// few lookups (the probe reads up to 64 slots of the mapped table).
#include "fuzz_file.h"
#include "reader/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_file::put(data, size);
  char msg[512];
  prev_file* f = nullptr;
  if (prev_load(fuzz_file::path().c_str(), msg, sizeof msg, &f) != HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.prev = f;
  havrel_prevalence_result r;
  for (const char* v : {"192.0.2.1", "evil.example", "x", "known"}) {
    havrel_prevalence(&snap, v, strlen(v), &r);
  }
  havrel_prev_reporting_edges(&snap);
  prev_destroy(f);
  return 0;
}
