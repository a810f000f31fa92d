// Which values are addresses: the strict text forms of IPv4 and IPv6
// addresses. The reader classifies every value it looks up with them, and
// the threat-file writer with the same code decides which values it may
// store as texts (an address is only ever searched in the range tables), so
// producer and reader cannot disagree on a value.
//
// Nothing is normalised: an address written any other way (leading zeros, a
// blank, a zone suffix, brackets) is no address. Both parsers are one pass,
// allocate nothing, and are inline so that the lookup path keeps them in its
// own code.
#ifndef ZAVOZER_FORMAT_ADDRESS_H
#define ZAVOZER_FORMAT_ADDRESS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>

// Longest value a lookup accepts, in bytes.
constexpr size_t max_value_bytes = 4096;

// What a value is: the order of the enumerators is the kind a lookup
// reports.
enum class value_form : uint8_t { text = 0, ipv4 = 1, ipv6 = 2 };

namespace address_detail {

// Digit value + 1 for the 22 hex characters, 0 for every other byte: one
// load both tests and converts.
constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0' + 1);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 11);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 11);
  return t;
}
inline constexpr std::array<uint8_t, 256> hex_plus_one = make_hex_table();

}  // namespace address_detail

// Four decimal parts 0..255 separated by single dots, no leading zeros; the
// first part in the most significant byte.
inline bool parse_ipv4_text(const char* s, size_t n, uint32_t* out) {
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

// Groups of one to four hex digits separated by single colons, one "::"
// for a run of at least one zero group, and an optional dotted-quad tail in
// the last four bytes; network byte order.
inline bool parse_ipv6_text(const char* s, size_t n, uint8_t out[16]) {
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
      uint8_t h = address_detail::hex_plus_one[static_cast<uint8_t>(s[i])];
      if (h == 0) break;
      if (++group_digits > 4) return false;
      group = group * 16 + (h - 1u);
      ++i;
    }
    if (i < n && s[i] == '.') {
      // The group's digits start an IPv4 tail that must end the text.
      uint32_t v4;
      if (written > 12 || !parse_ipv4_text(s + start, n - start, &v4)) {
        return false;
      }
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

// The form of a value's bytes: IPv4 when they are a strict dotted quad
// (which fits 15 bytes), else IPv6 when they are an IPv6 address (45 bytes
// at most), else text. Writes only the address of the form it returns.
inline value_form address_form(const char* s, size_t n, uint32_t* ipv4,
                               uint8_t ipv6[16]) {
  if (n <= 15) {
    uint32_t v4;
    if (parse_ipv4_text(s, n, &v4)) {
      *ipv4 = v4;
      return value_form::ipv4;
    }
  }
  if (n <= 45) {
    uint8_t v6[16];
    if (parse_ipv6_text(s, n, v6)) {
      memcpy(ipv6, v6, 16);
      return value_form::ipv6;
    }
  }
  return value_form::text;
}

#endif  // ZAVOZER_FORMAT_ADDRESS_H
