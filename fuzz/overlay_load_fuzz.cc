// The overlay loader over arbitrary bytes. The trailer is fixed up to the
// right CRC32C first, so inputs reach the entry checks and the slot table
// instead of stopping at the checksum (the checksum itself has unit tests);
// a file that loads is then probed with a few values, among them its own
// first key.
#include <vector>

#include "fuzz_file.h"
#include "reader/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  if (b.size() >= overlay_layout::min_size) {
    const size_t body = b.size() - overlay_layout::trailer_size;
    fuzz_file::put_u32(b.data() + body, crc32c(b.data(), body));
  }
  fuzz_file::put(b.data(), b.size());
  char msg[512];
  overlay_file* f = nullptr;
  if (overlay_load(fuzz_file::path().c_str(), msg, sizeof msg, &f) !=
      HAVREL_OK) {
    return 0;
  }
  havrel_snapshot snap{};
  snap.overlay = f;
  const overlay_index* ix = f->index;
  namespace layout = overlay_layout;
  uint32_t count = load_u32le(ix->header + layout::off_count);
  havrel_result r;
  if (count > 0) {
    const uint8_t* e = ix->entries;
    const char* key = reinterpret_cast<const char*>(
        ix->pool + load_u32le(e + layout::entry::key_offset));
    havrel_lookup(&snap, 1, key, load_u32le(e + layout::entry::key_len), &r);
    if (!(r.flags & HAVREL_HIT_OVERLAY)) abort();  // its own key must match
  }
  for (const char* v : {"192.0.2.1", "::1", "evil.example", "a"}) {
    havrel_lookup(&snap, 0, v, strlen(v), &r);
  }
  overlay_destroy(f);
  return 0;
}
