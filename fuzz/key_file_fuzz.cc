// The key-file parser over arbitrary text. A text is either refused with
// one message that names the file, or it gives 1 to 1024 keys, each with a
// valid name, names and digests unique, grants within their range; and
// the message of a refusal names a line that exists.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "daemon/key_file.h"

namespace {

constexpr std::string_view path = "fuzz.keys";

bool name_ok(const char* name) {
  const size_t length = strnlen(name, key_name_max + 1);
  if (length == 0 || length > key_name_max) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The line number of a "fuzz.keys:N: ..." message is at most the number of
// non-empty lines.
bool line_number_ok(std::string_view msg, std::string_view text) {
  if (msg.size() <= path.size() + 1 || msg[path.size()] != ':' ||
      msg[path.size() + 1] < '0' || msg[path.size() + 1] > '9')
    return true;
  const unsigned long n = strtoul(msg.data() + path.size() + 1, nullptr, 10);
  unsigned long lines = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline != 0) ++lines;
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return n >= 1 && n <= lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  char msg[512];
  key_set* set = parse_key_file(path.data(), text, size, msg);
  if (set == nullptr) {
    if (std::string_view(msg).substr(0, path.size()) != path &&
        strcmp(msg, "out of memory") != 0)
      abort();
    if (!line_number_ok(msg, std::string_view(text, size))) abort();
    return 0;
  }
  if (set->entry_count == 0 || set->entry_count > max_keys) abort();
  for (uint64_t i = 0; i < set->entry_count; ++i) {
    const api_key& k = set->entries[i];
    if (!name_ok(k.name) || k.max_tlp < 0 || k.max_tlp > 3 ||
        (k.restricted | k.context) > 1 || k.restricted < 0 || k.context < 0)
      abort();
    for (uint64_t j = 0; j < i; ++j) {
      if (strcmp(k.name, set->entries[j].name) == 0 ||
          memcmp(k.digest, set->entries[j].digest, sizeof k.digest) == 0)
        abort();
    }
  }
  free_key_set(set);
  return 0;
}
