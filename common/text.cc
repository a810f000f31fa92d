/*
 * Hex and percent decoding built on hex_value: parse_hex fills a byte array from digit pairs,
 * while percent_decode shrinks a text in place.
 */
#include "common/text.h"

bool parse_hex(const char* text, size_t size, uint8_t* out) {
  for (size_t i = 0; i < size; ++i) {
    const int high = hex_value(static_cast<unsigned char>(text[2 * i]));
    const int low = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool percent_decode(char* text, size_t length, size_t* decoded) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%') {
      text[out++] = text[i];
      continue;
    }
    // A '%' needs two more bytes after it: in "a%4" the '%' sits at i = 1 with only two bytes
    // left, so it is refused.
    if (length - i < 3) return false;
    const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    // out never passes i, so writing in place never overwrites unread bytes.
    text[out++] = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *decoded = out;
  return true;
}
