// Small appenders the renderers share: numbers as libfastjson prints them
// (plain decimal), NUL-terminated strings through the common escaper, and
// the fixed words that need no escaping.
#ifndef ZAVOZER_HTTP_JSON_APPEND_H
#define ZAVOZER_HTTP_JSON_APPEND_H

#include <stdint.h>
#include <string.h>

#include <charconv>
#include <string>

#include "common/json_text.h"

inline void append_uint(std::string* out, uint64_t value) {
  char digits[24];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

inline void append_int(std::string* out, int64_t value) {
  char digits[24];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

inline void append_cstring(std::string* out, const char* text) {
  append_json_string(out, text, strlen(text));
}

// A member name or a word of the daemon's own vocabulary (letters, digits,
// '-', '_'), which never needs an escape: quoted and copied as it is.
inline void append_word(std::string* out, const char* word) {
  out->push_back('"');
  out->append(word);
  out->push_back('"');
}

#endif  // ZAVOZER_HTTP_JSON_APPEND_H
