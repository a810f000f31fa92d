// CRC32C, the checksum of the data files and the key of every text value.
//
// The hardware path feeds the SSE4.2 crc32 instruction 8 bytes at a time,
// then 4, 2 and 1. One stream is bound by the instruction's latency (three
// cycles), so long buffers are cut into three equal blocks that run as three
// independent streams and are joined afterwards: a CRC register advanced over
// n zero bytes is the register multiplied by x^(8n) modulo the polynomial, a
// linear map that a four-way byte table applies in four loads. The tables are
// built at compile time for the two block lengths in use.
//
// Registers inside this file are "raw": without the initial and final
// complement, which the public functions add. The portable path is
// slicing-by-8 and gives the same values.
#include "format/crc32c.h"

#include <string.h>

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The Castagnoli polynomial, bit-reflected.
constexpr uint32_t poly = 0x82F63B78u;

using byte_table = std::array<uint32_t, 256>;

constexpr std::array<byte_table, 8> make_slicing_tables() {
  std::array<byte_table, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ poly : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (int s = 1; s < 8; ++s) {
      uint32_t prev = t[s - 1][b];
      t[s][b] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

constexpr std::array<byte_table, 8> slicing = make_slicing_tables();

uint32_t raw_portable(uint32_t c, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = slicing[7][lo & 0xFF] ^ slicing[6][(lo >> 8) & 0xFF] ^
        slicing[5][(lo >> 16) & 0xFF] ^ slicing[4][lo >> 24] ^
        slicing[3][hi & 0xFF] ^ slicing[2][(hi >> 8) & 0xFF] ^
        slicing[1][(hi >> 16) & 0xFF] ^ slicing[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = (c >> 8) ^ slicing[0][(c ^ *p) & 0xFF];
    ++p;
    --n;
  }
  return c;
}

// a * b modulo the polynomial, both in the reflected representation in which
// x^0 is the top bit.
constexpr uint32_t mult_mod_poly(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ poly : b >> 1;
  }
  return product;
}

// The four byte tables of "advance a raw register over `bytes` zero bytes".
struct shift_tables {
  std::array<byte_table, 4> t;
};

constexpr shift_tables make_shift_tables(size_t bytes) {
  uint32_t x_power = 1u << 31;  // x^0
  for (size_t i = 0; i < bytes * 8; ++i) {
    x_power = (x_power & 1) != 0 ? (x_power >> 1) ^ poly : x_power >> 1;
  }
  shift_tables s{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      s.t[k][b] = mult_mod_poly(x_power, b << (8 * k));
    }
  }
  return s;
}

inline uint32_t shift(const shift_tables& s, uint32_t c) {
  return s.t[0][c & 0xFF] ^ s.t[1][(c >> 8) & 0xFF] ^ s.t[2][(c >> 16) & 0xFF] ^
         s.t[3][c >> 24];
}

// Block lengths of the three streams: long blocks keep the joins rare on big
// files, short ones let buffers of a few kilobytes use all three streams.
constexpr size_t long_block = 8192;
constexpr size_t short_block = 256;
constexpr shift_tables long_shift = make_shift_tables(long_block);
constexpr shift_tables short_shift = make_shift_tables(short_block);

#if defined(__x86_64__)

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

__attribute__((target("sse4.2"))) inline uint64_t three_streams(
    uint64_t c0, const uint8_t* p, size_t block, const shift_tables& s) {
  uint64_t c1 = 0;
  uint64_t c2 = 0;
  const uint8_t* end = p + block;
  while (p < end) {
    c0 = _mm_crc32_u64(c0, load64(p));
    c1 = _mm_crc32_u64(c1, load64(p + block));
    c2 = _mm_crc32_u64(c2, load64(p + 2 * block));
    p += 8;
  }
  uint32_t joined =
      shift(s, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
  return shift(s, joined) ^ static_cast<uint32_t>(c2);
}

__attribute__((target("sse4.2"))) uint32_t raw_hardware(uint32_t crc,
                                                        const uint8_t* p,
                                                        size_t n) {
  uint64_t c = crc;
  while (n >= 3 * long_block) {
    c = three_streams(c, p, long_block, long_shift);
    p += 3 * long_block;
    n -= 3 * long_block;
  }
  while (n >= 3 * short_block) {
    c = three_streams(c, p, short_block, short_shift);
    p += 3 * short_block;
    n -= 3 * short_block;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, load64(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  if (n >= 4) {
    uint32_t v;
    memcpy(&v, p, 4);
    c32 = _mm_crc32_u32(c32, v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    c32 = _mm_crc32_u16(c32, v);
    p += 2;
    n -= 2;
  }
  if (n >= 1) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

const bool have_sse42 = __builtin_cpu_supports("sse4.2");

#else

const bool have_sse42 = false;
uint32_t raw_hardware(uint32_t crc, const uint8_t* p, size_t n) {
  return raw_portable(crc, p, n);
}

#endif

}  // namespace

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t raw = have_sse42 ? raw_hardware(~crc, p, length)
                            : raw_portable(~crc, p, length);
  return ~raw;
}

uint32_t crc32c(const void* data, size_t length) {
  return crc32c_extend(0, data, length);
}

uint32_t crc32c_portable_extend(uint32_t crc, const void* data, size_t length) {
  return ~raw_portable(~crc, static_cast<const uint8_t*>(data), length);
}

bool crc32c_hardware() { return have_sse42; }
