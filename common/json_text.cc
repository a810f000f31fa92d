// JSON string literals written straight into a text buffer, escaped byte for
// byte as libfastjson's plain serialisation escapes them, so that a reply
// rendered here equals the serialised object tree.
#include "common/json_text.h"

void append_json_string(std::string* out, const char* text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      length = i;
      break;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    out->append(text + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '/':
        out->append("\\/");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out->append(escape, sizeof escape);
      }
    }
  }
  if (start < length) out->append(text + start, length - start);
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
