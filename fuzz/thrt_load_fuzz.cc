// The threat-file loader over arbitrary bytes. The header's file_size and
// CRC32C are fixed up first so inputs reach the entry checks; a file that
// loads answers lookups of every kind, singly and in a batch.
#include <vector>

#include "fuzz_file.h"
#include "reader/internal.h"

namespace {

void fix_up(std::vector<uint8_t>& b) {
  if (b.size() < thrt_layout::header_size) return;
  uint64_t size = b.size();
  memcpy(b.data() + thrt_layout::off_file_size, &size, 8);
  uint32_t crc = crc32c(b.data(), thrt_layout::off_crc32c);
  crc = crc32c_extend(crc, b.data() + thrt_layout::off_after_crc32c,
                      b.size() - thrt_layout::off_after_crc32c);
  fuzz_file::put_u32(b.data() + thrt_layout::off_crc32c, crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  fix_up(b);
  fuzz_file::put(b.data(), b.size());
  char msg[512];
  thrt_file* f = nullptr;
  if (thrt_load(fuzz_file::path().c_str(), msg, sizeof msg, &f) != HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.thrt = f;
  static const char* values[] = {
      "192.0.2.1", "10.1.2.3",    "0.0.0.0",          "255.255.255.255",
      "::1",       "2001:db8::1", "ffff::",           "evil.example",
      "a",         "abc",         "d41d8cd98f00b204", "x@example.org"};
  havrel_lookup_item items[sizeof values / sizeof values[0]];
  havrel_result results[sizeof values / sizeof values[0]];
  size_t n = 0;
  for (const char* v : values) {
    havrel_result r;
    havrel_lookup(&snap, 1, v, strlen(v), &r);
    items[n++] = {v, strlen(v)};
  }
  havrel_lookup_batch(&snap, 0, items, n, results, nullptr);
  for (uint32_t i = 0; i <= 64; ++i) havrel_feed_name(&snap, i);
  thrt_destroy(f);
  return 0;
}
