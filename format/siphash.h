// SipHash with a chosen number of compression and finalisation rounds; the
// prevalence file keys its table with SipHash-1-3.
#ifndef ZAVOZER_FORMAT_SIPHASH_H
#define ZAVOZER_FORMAT_SIPHASH_H

#include <stddef.h>
#include <stdint.h>

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 const void* data, size_t length);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data,
                          size_t length) {
  return siphash(1, 3, k0, k1, data, length);
}

#endif  // ZAVOZER_FORMAT_SIPHASH_H
