// Prevalence validation over arbitrary bytes; a file that validates answers
// a few lookups (the probe reads up to 64 slots of the table).
#include "fuzz_image.h"
#include "reader/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_image b(data, size);
  char msg[512];
  prev_file f{};  // owns nothing: the image is b's
  if (prev_validate(b.span(), "fuzz.prev", msg, sizeof msg, &f) != HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.prev = &f;
  havrel_prevalence_result r;
  for (const char* v : {"192.0.2.1", "evil.example", "x", "known"}) {
    havrel_prevalence(&snap, v, strlen(v), &r);
  }
  havrel_prev_reporting_edges(&snap);
  return 0;
}
