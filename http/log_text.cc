// Escaping for log lines. The output size is fixed by the caller, so a
// hostile text can lengthen a line by at most four times its cut length,
// never push the fields after it past the log line's limit.
#include "http/log_text.h"

#include <string.h>

namespace {

bool printable(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x7f && c != '\\';
}

}  // namespace

size_t escape_for_log(std::string_view text, char* out,
                      size_t out_size) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  size_t n = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const size_t need = printable(c) ? 1 : 4;
    if (need > out_size - 1 - n) break;
    if (need == 1) {
      out[n++] = ch;
    } else {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 0xf];
    }
  }
  out[n] = '\0';
  return n;
}

void method_for_log(const char* method, char* out) noexcept {
  const size_t length = strnlen(method, logged_method_max + 1);
  const bool cut = length > logged_method_max;
  size_t n = escape_for_log({method, cut ? logged_method_max : length}, out,
                            logged_method_size);
  if (cut) memcpy(out + n, "...", 4);
}
