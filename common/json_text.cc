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
