// Texts that a hostile feed could send: many distinct texts with one
// CRC32C. CRC32C is linear over GF(2): for texts of one length, the CRC of
// a text with some bytes changed differs from the base's by the XOR of what
// each change alone contributes. With 64 positions that may each be 'a' or
// 'c', any set of changes whose contributions XOR to zero keeps the CRC;
// such sets form a space of dimension at least 32, and each distinct
// combination of its basis is a distinct text.
#ifndef ZAVOZER_TESTS_SUPPORT_COLLISIONS_H
#define ZAVOZER_TESTS_SUPPORT_COLLISIONS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "format/crc32c.h"

// `count` distinct texts "<prefix><64 letters a or c><suffix>", all with
// the CRC32C of the first, which is all 'a's. `count` is below 2^32.
inline std::vector<std::string> crc32c_collisions(size_t count,
                                                  const std::string& prefix,
                                                  const std::string& suffix) {
  constexpr size_t positions = 64;
  const std::string base = prefix + std::string(positions, 'a') + suffix;
  const uint32_t base_crc = crc32c(base.data(), base.size());
  // Gaussian elimination over the 64 contributions, keeping for each row
  // the set of positions it combines; a row that reduces to zero is a set
  // of changes that leaves the CRC alone.
  std::vector<std::pair<uint32_t, uint64_t>> pivots;  // value, positions
  std::vector<uint64_t> kernel;
  for (size_t i = 0; i < positions; ++i) {
    std::string t = base;
    t[prefix.size() + i] = 'c';
    uint32_t v = crc32c(t.data(), t.size()) ^ base_crc;
    uint64_t mask = uint64_t{1} << i;
    for (const auto& [pv, pm] : pivots) {
      const uint32_t top = uint32_t{1} << (31 - __builtin_clz(pv));
      if (v & top) {
        v ^= pv;
        mask ^= pm;
      }
    }
    if (v == 0) {
      kernel.push_back(mask);
    } else {
      pivots.push_back({v, mask});
      // Keep pivots ordered by their top bit, highest first, so that each
      // reduction step clears a distinct top bit.
      for (size_t j = pivots.size() - 1;
           j > 0 &&
           __builtin_clz(pivots[j].first) < __builtin_clz(pivots[j - 1].first);
           --j) {
        std::swap(pivots[j], pivots[j - 1]);
      }
    }
  }
  std::vector<std::string> out;
  for (uint64_t k = 0; out.size() < count; ++k) {
    uint64_t changes = 0;
    for (size_t b = 0; b < kernel.size() && b < 64; ++b) {
      if (k >> b & 1) changes ^= kernel[b];
    }
    std::string t = base;
    for (size_t i = 0; i < positions; ++i) {
      if (changes >> i & 1) t[prefix.size() + i] = 'c';
    }
    out.push_back(std::move(t));
  }
  return out;
}

#endif  // ZAVOZER_TESTS_SUPPORT_COLLISIONS_H
