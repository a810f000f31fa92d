// zavozer-db's JSON Lines feed reader over arbitrary bytes.
#include "feed_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_feed_reader(data, size, input_format::jsonl);
}
