// The key file: one key per line, "<name> <sha256 hex> [grants]", read whole
// into a new key set. Reading the file (its size and mode) and parsing its
// text are apart, so the text can be parsed without a file. A set is built
// whole here and never changed afterwards; the keys module publishes it.
//
// Line numbers in messages count the non-empty lines of the file (comment
// and blank-only lines included, empty lines not), so an operator can find
// the line even though empty lines vanish before parsing.
#include "daemon/key_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "common/vocab.h"

namespace {

constexpr size_t key_file_limit_bytes = 1048576;
constexpr size_t max_tokens = 3;
constexpr size_t grant_msg_size = 256;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > key_name_max) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool parse_digest(std::string_view text, uint8_t out[32]) {
  return text.size() == 64 && parse_hex(text.data(), 32, out);
}

// Applies the comma-separated grants to `key`. On an unknown word, writes
// the inner reason into `why` (grant_msg_size bytes) and returns false.
bool apply_grants(std::string_view grants, api_key& key, char* why) {
  static constexpr std::string_view tlp_prefix = "tlp:";
  while (!grants.empty()) {
    const size_t comma = grants.find(',');
    const std::string_view item = grants.substr(0, comma);
    grants = comma == std::string_view::npos ? std::string_view{}
                                             : grants.substr(comma + 1);
    if (item.empty()) continue;
    if (item.starts_with(tlp_prefix)) {
      const std::string_view word = item.substr(tlp_prefix.size());
      const int32_t level = tlp_level_of_word(word.data(), word.size());
      if (level < 0) {
        snprintf(why, grant_msg_size, "unknown TLP \"%.*s\"",
                 static_cast<int>(word.size()), word.data());
        return false;
      }
      key.max_tlp = level;
    } else if (item == "restricted") {
      key.restricted = 1;
    } else if (item == "context") {
      key.context = 1;
    } else {
      snprintf(why, grant_msg_size, "unknown grant \"%.*s\"",
               static_cast<int>(item.size()), item.data());
      return false;
    }
  }
  return true;
}

// Splits one line (comment already cut) into at most max_tokens + 1 tokens;
// the count tells "too many" apart without scanning further.
size_t split_tokens(std::string_view line, std::string_view* tokens) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size() && count <= max_tokens) {
    while (i < line.size() && is_separator(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    tokens[count++] = line.substr(start, i - start);
  }
  return count;
}

// Parses one line (comment already cut) into the next entry of `set`; a
// line of white space only adds nothing. False with the reason in msg.
bool parse_key_line(const char* path, unsigned line_number,
                    std::string_view line, key_set* set, char* msg) {
  std::string_view tokens[max_tokens + 1];
  const size_t count = split_tokens(line, tokens);
  if (count == 0) return true;
  if (count == 1 || count > max_tokens) {
    format_msg(msg, "%s:%u: want <name> <sha256> [grants]", path, line_number);
    return false;
  }
  if (set->entry_count == max_keys) {
    format_msg(msg, "%s: more than %d keys", path, static_cast<int>(max_keys));
    return false;
  }

  api_key& key = set->entries[set->entry_count];
  if (!valid_name(tokens[0])) {
    format_msg(msg, "%s:%u: a name is 1 to %d letters, digits, '-', '_' or '.'",
               path, line_number, static_cast<int>(key_name_max));
    return false;
  }
  memcpy(key.name, tokens[0].data(), tokens[0].size());
  key.name[tokens[0].size()] = '\0';
  if (!parse_digest(tokens[1], key.digest)) {
    format_msg(msg, "%s:%u: the digest is 64 hex characters (zavozer -k)", path,
               line_number);
    return false;
  }
  key.max_tlp = 0;
  if (count == 3) {
    char why[grant_msg_size];
    if (!apply_grants(tokens[2], key, why)) {
      format_msg(msg, "%s:%u: %s", path, line_number, why);
      return false;
    }
  }
  for (uint64_t i = 0; i < set->entry_count; ++i) {
    const api_key& earlier = set->entries[i];
    if (strcmp(earlier.name, key.name) == 0 ||
        memcmp(earlier.digest, key.digest, sizeof key.digest) == 0) {
      format_msg(msg, "%s:%u: name or digest repeated", path, line_number);
      return false;
    }
  }
  ++set->entry_count;
  return true;
}

// Parses the whole text into `set`; false with the reason in msg.
bool parse_key_text(const char* path, std::string_view text, key_set* set,
                    char* msg) {
  unsigned line_number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{}
                                             : text.substr(newline + 1);
    if (line.empty()) continue;
    ++line_number;
    line = line.substr(0, line.find('#'));
    if (!parse_key_line(path, line_number, line, set, msg)) return false;
  }
  if (set->entry_count == 0) {
    format_msg(msg, "%s holds no key", path);
    return false;
  }
  return true;
}

// Orders the entries by digest for lookup and gives the set its serial.
void index_key_set(key_set* set) {
  static std::atomic<uint64_t> last_serial{0};
  const uint16_t count = static_cast<uint16_t>(set->entry_count);
  for (uint16_t i = 0; i < count; ++i) set->by_digest[i] = i;
  const api_key* entries = set->entries;
  std::sort(set->by_digest, set->by_digest + count,
            [entries](uint16_t a, uint16_t b) {
              return memcmp(entries[a].digest, entries[b].digest,
                            sizeof entries[a].digest) < 0;
            });
  set->serial = last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

key_set* parse_key_file(const char* path, const char* text, size_t size,
                        char* msg) {
  if (memchr(text, '\0', size)) {
    format_msg(msg, "%s holds a NUL byte", path);
    return nullptr;
  }
  key_set* set = static_cast<key_set*>(calloc(1, sizeof(key_set)));
  if (set)
    set->entries = static_cast<api_key*>(calloc(max_keys, sizeof(api_key)));
  if (!set || !set->entries) {
    free_key_set(set);
    format_msg(msg, "out of memory");
    return nullptr;
  }
  if (!parse_key_text(path, std::string_view(text, size), set, msg)) {
    free_key_set(set);
    return nullptr;
  }
  index_key_set(set);
  return set;
}

key_set* load_key_file(const char* path, char* msg) {
  size_t size = 0;
  struct stat st;
  char* text = read_whole_file(path, key_file_limit_bytes, &size, &st, msg);
  if (!text) return nullptr;

  key_set* set = nullptr;
  if (st.st_mode & 022) {
    format_msg(msg, "%s is writable by group or other", path);
  } else {
    set = parse_key_file(path, text, size, msg);
  }
  free(text);
  return set;
}

void free_key_set(key_set* set) {
  if (!set) return;
  free(set->entries);
  free(set);
}
