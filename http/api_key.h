// An API key as a request sees it: the name the access log shows, the
// SHA-256 digest it was matched by, and the grants that decide what of a
// result it may see. Whoever loads the key file fills these records; a
// request works on its own copy of the matched one.
#ifndef ZAVOZER_HTTP_API_KEY_H
#define ZAVOZER_HTTP_API_KEY_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t key_name_max = 64;
// The bounds of a key text, in bytes, as a client sends it.
constexpr size_t key_text_min = 32;
constexpr size_t key_text_max = 512;

struct api_key {
  char name[key_name_max + 1];
  uint8_t digest[32];
  int32_t max_tlp;     // 0 clear, 1 green, 2 amber, 3 red
  int32_t restricted;  // 0 or 1
  int32_t context;     // 0 or 1
};

#endif  // ZAVOZER_HTTP_API_KEY_H
