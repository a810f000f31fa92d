// CRC32C: the hardware and portable paths against a bit-at-a-time reference,
// over every short length, unaligned starts, the three-stream sizes and
// split continuations.
#include "format/crc32c.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

namespace {

// Compares crc32c, crc32c_extend and crc32c_portable_extend against reference, a bit-at-a-time
// CRC32C, over seeded random bytes. The runs cover every length up to 1100 at eight start offsets,
// then large sizes split at three cut points. reference starts from all ones, shifts each bit out
// with the reflected Castagnoli polynomial 0x82F63B78 and inverts at the end.
uint32_t reference(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32c, CheckValue) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_portable_extend(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
  // 32 zero bytes, a published test vector of the Castagnoli CRC.
  const uint8_t zeros[32] = {};
  EXPECT_EQ(crc32c(zeros, sizeof zeros), 0x8A9136AAu);
}

TEST(Crc32c, MatchesReferenceOverLengthsAndAlignments) {
  const std::vector<uint8_t> data = random_bytes(1200 + 8, 1);
  // Starts 0 to 7 cover every offset from an 8-byte boundary.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; n <= 1100; ++n) {
      const uint8_t* p = data.data() + start;
      const uint32_t want = reference(p, n);
      ASSERT_EQ(crc32c(p, n), want) << "start " << start << " length " << n;
      ASSERT_EQ(crc32c_portable_extend(0, p, n), want)
          << "start " << start << " length " << n;
    }
  }
}

TEST(Crc32c, LargeBuffersAndContinuation) {
  // Sizes around the three-stream block boundaries (3 x 256, 3 x 8192).
  const std::vector<uint8_t> data = random_bytes(200000 + 8, 2);
  // 49152 + 768 + 9 is two large three-stream blocks, one small block and a 9-byte tail.
  for (size_t n : {767u, 768u, 769u, 24575u, 24576u, 24577u, 49152u + 768u + 9u,
                   100000u, 199999u}) {
    for (size_t start : {0u, 3u}) {
      SCOPED_TRACE(n);
      const uint8_t* p = data.data() + start;
      const uint32_t want = reference(p, n);
      EXPECT_EQ(crc32c(p, n), want);
      EXPECT_EQ(crc32c_portable_extend(0, p, n), want);
      // Each cut checks that a finished CRC of the prefix, passed back as the starting value,
      // continues to the CRC of the whole buffer; 0 is the starting value for an empty prefix.
      for (size_t cut : {size_t{1}, n / 3, n - 1}) {
        EXPECT_EQ(crc32c_extend(crc32c(p, cut), p + cut, n - cut), want);
        EXPECT_EQ(crc32c_portable_extend(crc32c_portable_extend(0, p, cut),
                                         p + cut, n - cut),
                  want);
      }
    }
  }
}

}  // namespace
