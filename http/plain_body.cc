// The in-place scanner of the plain body shape. It only ever says yes to a
// body the JSON library reads the same way: one object, one member, one
// array of strings whose bytes stand for themselves. Everything it is not
// sure of is a no, and the caller then hands the body to the library.
#include "http/plain_body.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <bit>

namespace {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Nonzero when some byte of `w` is a zero byte.
constexpr uint64_t zero_byte(uint64_t w) { return (w - ones) & ~w & highs; }

// Nonzero when some byte of the eight in `w` ends a run of plain string
// bytes: a quote, a backslash, a byte below 0x20 or from 0x7f on.
constexpr uint64_t run_stop(uint64_t w) {
  return ((w - ones * 0x20) & ~w & highs) | (w & highs) |
         zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
         zero_byte(w ^ (ones * 0x7f));
}

struct cursor {
  const char* p;
  const char* end;

  void skip_blanks() noexcept {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
  }
  bool take(char c) noexcept {
    skip_blanks();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // A string of plain bytes, quotes included; its bytes go to *text.
  bool plain_string(std::string_view* text) noexcept {
    skip_blanks();
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    for (;;) {
      while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        const uint64_t stops = run_stop(w);
        if (stops != 0) {
          // The flag of the first byte in memory marks the first stop
          // exactly when that byte is the lowest of the word (the borrows
          // that may flag bytes wrongly only reach above a true stop);
          // elsewhere the bytes are looked at one by one.
          if constexpr (std::endian::native == std::endian::little)
            p += std::countr_zero(stops) / 8;
          break;
        }
        p += 8;
      }
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *text = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p;
    }
  }
};

}  // namespace

size_t scan_plain_body(const char* data, size_t length, std::string_view member,
                       size_t limit, havrel_lookup_item* items) noexcept {
  // The library is handed at most INT_MAX bytes; a longer body is its to
  // refuse.
  if (length == 0 || length > INT_MAX) return 0;
  cursor c{data, data + length};
  std::string_view name;
  if (!c.take('{') || !c.plain_string(&name) || name != member ||
      !c.take(':') || !c.take('['))
    return 0;
  size_t count = 0;
  for (;;) {
    std::string_view value;
    if (!c.plain_string(&value) || count == limit) return 0;
    if (items != nullptr) items[count] = {value.data(), value.size()};
    ++count;
    if (c.take(',')) continue;
    if (c.take(']')) break;
    return 0;
  }
  if (!c.take('}')) return 0;
  c.skip_blanks();
  return c.p == c.end ? count : 0;
}
