// Threat-file validation over arbitrary bytes. Every valid file holds the
// 512 KiB /16 index of its IPv4 ranges, so the input leaves it out and the
// harness builds it: an input is
//
//   the 152-byte header, a count n, n index patches of 10 bytes each
//   (u16 /16, u64 entry, little-endian), then the rest of the file;
//
// and the image validated is the header, the index, then the rest. The
// index is built from the image's own IPv4 ranges as the writer builds it
// (when the header's range table lies in the rest), then patched, so that
// the fuzzer spends its bytes on the variable part and still reaches every
// index check. The header's file_size and CRC32C are fixed up last so
// inputs reach the entry checks. An input shorter than the header is
// validated as it is. A file that validates answers lookups of every kind,
// singly and in a batch.
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <string.h>

#include "format/crc32c.h"
#include "fuzz_image.h"
#include "reader/internal.h"

namespace {

using namespace thrt_layout;

constexpr size_t patch_size = 10;
constexpr size_t index_at = header_size;
// Bounds the /16s the harness walks for one input: a range may span all
// 65536 of them.
constexpr uint64_t index_work_limit = uint64_t{1} << 20;

// The image at the end of one buffer kept for the whole run: its last
// byte is the buffer's last, so a read past the file meets the heap's
// redzone as with an exact-size copy, and the bytes before the image are
// poisoned, so a read before it is caught too. What it saves is a fresh
// 512 KiB allocation, and its page faults, for every input.
class tail_image {
 public:
  // An image of `size` bytes, all zero.
  void reset(size_t size) {
    if (size > capacity_) {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), capacity_);
      bytes_.reset(new uint8_t[size]);
      capacity_ = size;
    }
    start_ = bytes_.get() + (capacity_ - size);
    size_ = size;
    ASAN_UNPOISON_MEMORY_REGION(start_, size_);
    ASAN_POISON_MEMORY_REGION(bytes_.get(), capacity_ - size_);
    memset(start_, 0, size_);
  }
  uint8_t* data() { return start_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {start_, size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  uint8_t* start_ = nullptr;
  size_t size_ = 0;
};

void fix_up(tail_image& b) {
  if (b.size() < header_size) return;
  store_u64le(b.data() + off_file_size, b.size());
  uint32_t crc = crc32c(b.data(), off_crc32c);
  crc = crc32c_extend(crc, b.data() + off_after_crc32c,
                      b.size() - off_after_crc32c);
  store_u32le(b.data() + off_crc32c, crc);
}

// The index of the ranges the header names, when they lie after the index:
// each /16 gets the run of consecutive ranges that touch it.
void build_index(tail_image& b) {
  uint8_t* index = b.data() + index_at;
  const uint64_t ranges = load_u64le(b.data() + off_ipv4_ranges);
  const uint32_t count = load_u32le(b.data() + off_ipv4_range_count);
  const uint64_t rest = index_at + v4_index::bytes;
  if (ranges < rest || ranges > b.size() ||
      count > (b.size() - ranges) / range4::size)
    return;
  uint64_t work = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = b.data() + ranges + uint64_t{i} * range4::size;
    const uint32_t first = load_u32le(r + range4::first) >> 16;
    const uint32_t last = load_u32le(r + range4::last) >> 16;
    for (uint32_t k = first; k <= last && work < index_work_limit; ++k) {
      ++work;
      uint8_t* e = index + uint64_t{k} * v4_index::entry_size;
      const uint64_t entry = load_u64le(e);
      const uint32_t start =
          v4_index::run_count(entry) == 0 ? i : v4_index::run_start(entry);
      store_u64le(e, v4_index::entry(start, v4_index::run_count(entry) + 1));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header_size) {
    fuzz_image short_image(data, size);
    char msg[512];
    thrt_file f{};
    (void)thrt_validate(short_image.span(), "fuzz.thrt", msg, sizeof msg, &f);
    return 0;
  }
  size_t patches = 0;
  const uint8_t* patch = data + header_size;
  size_t rest = size - header_size;
  if (rest > 0) {
    patches = patch[0];
    ++patch;
    --rest;
    if (patches > rest / patch_size) patches = rest / patch_size;
    rest -= patches * patch_size;
  }
  const uint8_t* rest_data = patch + patches * patch_size;

  // Zeroed: every /16 without ranges has an empty run.
  static tail_image b;
  b.reset(header_size + v4_index::bytes + rest);
  memcpy(b.data(), data, header_size);
  if (rest != 0)
    memcpy(b.data() + header_size + v4_index::bytes, rest_data, rest);
  build_index(b);
  for (size_t i = 0; i < patches; ++i, patch += patch_size) {
    const uint16_t slash16 = static_cast<uint16_t>(patch[0] | patch[1] << 8);
    memcpy(b.data() + index_at + size_t{slash16} * v4_index::entry_size,
           patch + 2, 8);
  }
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
  // The first address of each range, looked up through the index.
  const uint64_t ranges = load_u64le(b.data() + off_ipv4_ranges);
  const uint32_t count = load_u32le(b.data() + off_ipv4_range_count);
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    const uint32_t first = load_u32le(
        b.data() + ranges + uint64_t{i} * range4::size + range4::first);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", first >> 24, (first >> 16) & 255,
             (first >> 8) & 255, first & 255);
    havrel_result r;
    havrel_lookup(&snap, 0, text, strlen(text), &r);
  }
  return 0;
}
