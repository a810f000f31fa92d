// Each fuzz input is validated as an image in memory: an exact-size heap
// copy, so that a read of one byte past the file is caught by the address
// sanitizer, and so that a target may fix up a checksum before validating.
#ifndef ZAVOZER_FUZZ_FUZZ_IMAGE_H
#define ZAVOZER_FUZZ_FUZZ_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <span>

class fuzz_image {
 public:
  fuzz_image(const uint8_t* data, size_t size)
      : bytes_(new uint8_t[size]), size_(size) {
    if (size != 0) memcpy(bytes_.get(), data, size);
  }
  // A zeroed image of `size` bytes, for a target that lays it out itself.
  explicit fuzz_image(size_t size) : bytes_(new uint8_t[size]()), size_(size) {}
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

#endif  // ZAVOZER_FUZZ_FUZZ_IMAGE_H
