// Classifies a value as a strict dotted-quad IPv4 address, an IPv6 address
// or text, in one pass and without allocating.
//
// Nothing is normalised: an address written any other way (leading zeros, a
// blank, a zone suffix, brackets) is text and is looked up by the CRC32C of
// its exact bytes, the same key the file producers compute.
#include <array>

#include "format/crc32c.h"
#include "reader/internal.h"

namespace {

// Digit value + 1 for the 22 hex characters, 0 for every other byte: one
// load both tests and converts.
constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0' + 1);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 11);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 11);
  return t;
}
constexpr std::array<uint8_t, 256> hex_value = make_hex_table();

// Four decimal parts 0..255 separated by single dots, no leading zeros.
bool parse_ipv4(const char* s, size_t n, uint32_t* out) {
  uint32_t address = 0;
  uint32_t part = 0;
  int dots = 0;
  size_t digits = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && part == 0) return false;  // 0 followed by a digit
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (part > 255) return false;
      ++digits;
    } else if (c == '.') {
      if (digits == 0 || dots == 3) return false;
      address = (address << 8) | part;
      part = 0;
      digits = 0;
      ++dots;
    } else {
      return false;
    }
  }
  if (digits == 0 || dots != 3) return false;
  *out = (address << 8) | part;
  return true;
}

bool parse_ipv6(const char* s, size_t n, uint8_t out[16]) {
  uint8_t buf[16] = {};
  size_t written = 0;
  size_t gap = 16;  // position of the double colon; 16 = none seen
  size_t i = 0;
  if (n > 0 && s[0] == ':') {
    if (n < 2 || s[1] != ':') return false;
    gap = 0;
    i = 2;
  }
  while (i < n) {
    const size_t start = i;
    uint32_t group = 0;
    int group_digits = 0;
    while (i < n) {
      uint8_t h = hex_value[static_cast<uint8_t>(s[i])];
      if (h == 0) break;
      if (++group_digits > 4) return false;
      group = group * 16 + (h - 1u);
      ++i;
    }
    if (i < n && s[i] == '.') {
      // The group's digits start an IPv4 tail that must end the text.
      uint32_t v4;
      if (written > 12 || !parse_ipv4(s + start, n - start, &v4)) return false;
      buf[written++] = static_cast<uint8_t>(v4 >> 24);
      buf[written++] = static_cast<uint8_t>(v4 >> 16);
      buf[written++] = static_cast<uint8_t>(v4 >> 8);
      buf[written++] = static_cast<uint8_t>(v4);
      i = n;
      break;
    }
    if (group_digits == 0 || written == 16) return false;
    buf[written++] = static_cast<uint8_t>(group >> 8);
    buf[written++] = static_cast<uint8_t>(group);
    if (i == n) break;
    if (s[i] != ':') return false;
    ++i;
    if (i == n) return false;  // a single colon at the end
    if (s[i] == ':') {
      if (gap != 16) return false;  // a second double colon
      gap = written;
      ++i;
    }
  }
  if (gap == 16) {
    if (written != 16) return false;
  } else {
    if (written >= 16) return false;  // :: must stand for a zero group
    const size_t tail = written - gap;
    memmove(buf + 16 - tail, buf + gap, tail);
    memset(buf + gap, 0, 16 - written);
  }
  memcpy(out, buf, 16);
  return true;
}

}  // namespace

int havrel_parse_value(const char* value, size_t length, havrel_value* out) {
  out->kind = HAVREL_KIND_TEXT;
  out->key_valid = 0;
  if (value == nullptr || length == 0) return HAVREL_E_ARGUMENT;
  if (length > HAVREL_MAX_VALUE) return HAVREL_E_TOO_LONG;
  if (memchr(value, 0, length) != nullptr) return HAVREL_E_ARGUMENT;
  if (length <= 15) {
    uint32_t v4;
    if (parse_ipv4(value, length, &v4)) {
      out->kind = HAVREL_KIND_IPV4;
      out->ipv4 = v4;
      return HAVREL_OK;
    }
  }
  if (length <= 45) {
    uint8_t v6[16];
    if (parse_ipv6(value, length, v6)) {
      out->kind = HAVREL_KIND_IPV6;
      memcpy(out->ipv6, v6, 16);
      return HAVREL_OK;
    }
  }
  out->key = crc32c(value, length);
  out->key_valid = 1;
  return HAVREL_OK;
}
