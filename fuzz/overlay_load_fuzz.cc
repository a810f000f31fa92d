// Overlay validation over arbitrary bytes. The trailer is fixed up to the
// right CRC32C first, so inputs reach the entry checks and the slot table
// instead of stopping at the checksum (the checksum itself has unit tests);
// a file that validates is then probed with a few values, among them its
// own first key.
#include "format/crc32c.h"
#include "fuzz_image.h"
#include "reader/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace overlay_layout;
  fuzz_image b(data, size);
  if (b.size() >= min_size) {
    const size_t body = b.size() - trailer_size;
    store_u32le(b.data() + body, crc32c(b.data(), body));
  }
  char msg[512];
  overlay_file f{};  // owns nothing but its slot table: the image is b's
  if (overlay_validate(b.span(), "fuzz.ovl", msg, sizeof msg, &f) !=
      HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.overlay = &f;
  havrel_result r;
  if (load_u32le(f.header + off_count) > 0) {
    const uint8_t* e = f.entries;
    const char* key = reinterpret_cast<const char*>(
        f.pool + load_u32le(e + entry::key_offset));
    havrel_lookup(&snap, 1, key, load_u32le(e + entry::key_len), &r);
    if (!(r.flags & HAVREL_HIT_OVERLAY)) abort();  // its own key must match
  }
  for (const char* v : {"192.0.2.1", "::1", "evil.example", "a"}) {
    havrel_lookup(&snap, 0, v, strlen(v), &r);
  }
  return 0;
}
