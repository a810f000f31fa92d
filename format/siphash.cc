// SipHash with c compression rounds per 8-byte block and d finalisation
// rounds. The prevalence file uses c = 1, d = 3; the tests also run c = 2,
// d = 4 against the published vectors to check the shared core.
//
// The message is read with memcpy, so any alignment works, and nothing is
// allocated: a lookup hashes every value it is asked about.
#include "format/siphash.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "blocks are read as little-endian words with memcpy");

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(uint64_t m, int c_rounds) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 const void* data, size_t length) {
  sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
              k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t blocks = length / 8;
  for (size_t i = 0; i < blocks; ++i, p += 8) {
    uint64_t m;
    memcpy(&m, p, 8);
    s.absorb(m, c_rounds);
  }
  // Last block: the remaining bytes, zero padded, with the length's low byte
  // in the top byte.
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  size_t rest = length & 7;
  if (rest != 0) {
    uint64_t tail = 0;
    memcpy(&tail, p, rest);
    last |= tail;
  }
  s.absorb(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
