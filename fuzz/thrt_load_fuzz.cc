// Threat-file validation over arbitrary bytes. The header's file_size and
// CRC32C are fixed up first so inputs reach the entry checks; a file that
// validates answers lookups of every kind, singly and in a batch.
#include "format/crc32c.h"
#include "fuzz_image.h"
#include "reader/internal.h"

namespace {

void fix_up(fuzz_image& b) {
  using namespace thrt_layout;
  if (b.size() < header_size) return;
  store_u64le(b.data() + off_file_size, b.size());
  uint32_t crc = crc32c(b.data(), off_crc32c);
  crc = crc32c_extend(crc, b.data() + off_after_crc32c,
                      b.size() - off_after_crc32c);
  store_u32le(b.data() + off_crc32c, crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_image b(data, size);
  fix_up(b);
  char msg[512];
  thrt_file f{};  // owns nothing: the image is b's
  if (thrt_validate(b.span(), "fuzz.thrt", msg, sizeof msg, &f) != HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.thrt = &f;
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
  return 0;
}
