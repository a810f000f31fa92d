// Value parsing over arbitrary bytes, checked against the platform's
// inet_pton: a value that parses as an address must give the same bytes,
// and a strict dotted quad must be IPv4 on both sides.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "format/crc32c.h"
#include "reader/havrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* value = reinterpret_cast<const char*>(data);
  havrel_value v;
  int status = havrel_parse_value(value, size, &v);
  havrel_result r;
  int looked = havrel_lookup(nullptr, 1, value, size, &r);
  if (status != HAVREL_OK) {
    if (v.kind != 0 || v.key_valid != 0 || looked != status) abort();
    return 0;
  }
  if (looked != 0 || r.kind != v.kind) abort();
  if (v.kind == HAVREL_KIND_TEXT) {
    if (!v.key_valid || v.key != crc32c(value, size)) abort();
    unsigned char a[4];
    if (inet_pton(AF_INET, std::string(value, size).c_str(), a) == 1) abort();
    return 0;
  }
  if (v.key_valid) abort();
  std::string text(value, size);  // no NUL inside: the parse refused those
  if (v.kind == HAVREL_KIND_IPV4) {
    unsigned char a[4];
    if (inet_pton(AF_INET, text.c_str(), a) != 1) abort();
    uint32_t want = (uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
    if (v.ipv4 != want) abort();
  } else {
    unsigned char a[16];
    if (inet_pton(AF_INET6, text.c_str(), a) == 1 &&
        memcmp(a, v.ipv6, 16) != 0) {
      abort();
    }
  }
  return 0;
}
