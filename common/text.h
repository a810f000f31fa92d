// Small text helpers shared by every layer: hex digits, percent decoding.
// None of them allocates or reads past the length it is given.
#ifndef ZAVOZER_COMMON_TEXT_H
#define ZAVOZER_COMMON_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Value of one hex digit (either case), or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_hex(unsigned char c) { return hex_value(c) >= 0; }

// Decodes exactly 2 * size hex digits into `size` bytes; false (with `out`
// partly written) on any other character.
bool parse_hex(const char* text, size_t size, uint8_t* out);

// Decodes %XX escapes in place; false on a malformed escape or an escaped
// NUL, which would cut the text short. '+' stays '+': nothing here is
// form-encoded.
bool percent_decode(char* text, size_t length, size_t* decoded);

#endif  // ZAVOZER_COMMON_TEXT_H
