// SipHash against OpenSSL's implementation (c = 1, d = 3, the prevalence
// file's variant) and against the published SipHash-2-4 vectors, which check
// the round function and the padding shared by both variants.
#include "format/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// OpenSSL's SipHash MAC with the given rounds; its 8-byte output is the
// little-endian encoding of the 64-bit hash.
uint64_t openssl_siphash(unsigned c_rounds, unsigned d_rounds,
                         const uint8_t key[16], const uint8_t* data,
                         size_t length) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size),
                         OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
                         OSSL_PARAM_construct_uint("d-rounds", &d_rounds),
                         OSSL_PARAM_construct_end()};
  uint8_t out[8] = {};
  size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data, length), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EXPECT_EQ(out_len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return le64(out);
}

TEST(SipHash, PublishedSipHash24Vectors) {
  // Key 00 01 .. 0f, message 00 01 .. (n - 1); the output bytes as published.
  struct vector_case {
    size_t length;
    uint8_t out[8];
  };
  const vector_case cases[] = {
      {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
      {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
      {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
      {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
      {4, {0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf}},
      {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
      {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
  };
  uint8_t key[16];
  uint8_t msg[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
  for (const vector_case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash(2, 4, le64(key), le64(key + 8), msg, c.length),
              le64(c.out));
  }
}

TEST(SipHash, OneThreeMatchesOpenSslOverLengthsAndKeys) {
  std::mt19937_64 rng(20261212);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1000u, 4095u, 4096u, 65537u}) {
    lengths.push_back(n);
  }
  // One buffer, read at an odd offset so the 8-byte reads are unaligned.
  std::vector<uint8_t> buf(65537 + 1);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t length : lengths) {
    for (int k = 0; k < 3; ++k) {
      uint8_t key[16];
      for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
      SCOPED_TRACE(testing::Message() << "length " << length << " key " << k);
      uint64_t want = openssl_siphash(1, 3, key, buf.data() + 1, length);
      EXPECT_EQ(siphash13(le64(key), le64(key + 8), buf.data() + 1, length),
                want);
    }
  }
}

}  // namespace
