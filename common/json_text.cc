// JSON string literals written straight into a text buffer, escaped byte for
// byte as libfastjson's plain serialisation escapes them, so that a reply
// rendered here equals the serialised object tree.
#include "common/json_text.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Nonzero when some byte of `w` is a zero byte.
constexpr uint64_t zero_byte(uint64_t w) { return (w - ones) & ~w & highs; }

// Nonzero when some byte of the eight in `w` needs an escape (below 0x20,
// NUL included, or '"', '\\', '/'); bytes from 0x80 on never do.
constexpr uint64_t needs_escape(uint64_t w) {
  return (((w - ones * 0x20) & ~w & highs) | zero_byte(w ^ (ones * '"')) |
          zero_byte(w ^ (ones * '\\')) | zero_byte(w ^ (ones * '/')));
}

}  // namespace

// Most texts need no escape at all: they are scanned eight bytes at a time
// and every run of bytes that needs none is copied whole.
void append_json_string(std::string* out, const char* text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  out->reserve(out->size() + length + 2);
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  for (;;) {
    while (i + 8 <= length) {
      uint64_t w;
      memcpy(&w, text + i, sizeof w);
      if (needs_escape(w) != 0) break;
      i += 8;
    }
    // Bytewise up to the end of this word (or of the text).
    const size_t stop = i + 8 <= length ? i + 8 : length;
    for (; i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
      out->append(text + start, i - start);
      start = i + 1;
      if (c == 0) {
        out->push_back('"');
        return;
      }
      switch (c) {
        case '"':
          out->append("\\\"", 2);
          break;
        case '\\':
          out->append("\\\\", 2);
          break;
        case '/':
          out->append("\\/", 2);
          break;
        case '\b':
          out->append("\\b", 2);
          break;
        case '\f':
          out->append("\\f", 2);
          break;
        case '\n':
          out->append("\\n", 2);
          break;
        case '\r':
          out->append("\\r", 2);
          break;
        case '\t':
          out->append("\\t", 2);
          break;
        default: {
          char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out->append(escape, sizeof escape);
        }
      }
    }
    if (i >= length) break;
  }
  out->append(text + start, length - start);
  out->push_back('"');
}

bool json_tail_ok(const char* text, size_t length, size_t end, json_tail rule) {
  for (size_t i = end; i < length; ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t';
    const bool line_end = c == '\r' || c == '\n';
    if (rule == json_tail::nothing || (!blank && !line_end) ||
        (line_end && rule == json_tail::blanks)) {
      return false;
    }
  }
  return true;
}
