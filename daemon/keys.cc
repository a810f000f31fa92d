// API keys: the key file, the set in force, digest mode and the SIGHUP swap.
//
// The daemon never holds a key text, only its SHA-256 digest. A key set is
// built whole by load_key_file, never changed afterwards, published by a
// pointer store under the write side of key_set_lock, and freed by whoever
// replaces it once the lock is released. Readers copy the api_key they need
// under the read side, so a freed set is unreachable.
//
// Line numbers in messages count the non-empty lines of the file (comment
// and blank-only lines included, empty lines not), so an operator can find
// the line even though empty lines vanish before parsing.
//
// A request's key is found by digesting its text and comparing the digest
// with every entry, every byte of each, without an early exit, so that the
// time it takes says nothing about which key, or how much of one, matched.
#include "daemon/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "common/vocab.h"
#include "daemon/config.h"

key_set* current_keys = nullptr;
pthread_rwlock_t key_set_lock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

constexpr size_t key_file_limit_bytes = 1048576;
constexpr size_t max_tokens = 3;
constexpr size_t grant_msg_size = 256;
// fgets buffer of digest mode: a 512-byte key, then one byte that tells a
// longer line apart, then the NUL.
constexpr size_t digest_line_size = key_text_max + 2;

// The read side of key_set_lock, held while a request's key is found.
class read_lock {
 public:
  explicit read_lock(pthread_rwlock_t* lock) noexcept : lock_(lock) {
    pthread_rwlock_rdlock(lock_);
  }
  ~read_lock() { pthread_rwlock_unlock(lock_); }
  read_lock(const read_lock&) = delete;
  read_lock& operator=(const read_lock&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

// The write side of key_set_lock, held for the pointer swap only.
class write_lock {
 public:
  explicit write_lock(pthread_rwlock_t* lock) : lock_(lock) {
    pthread_rwlock_wrlock(lock_);
  }
  ~write_lock() { pthread_rwlock_unlock(lock_); }
  write_lock(const write_lock&) = delete;
  write_lock& operator=(const write_lock&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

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

    std::string_view tokens[max_tokens + 1];
    const size_t count = split_tokens(line, tokens);
    if (count == 0) continue;
    if (count == 1 || count > max_tokens) {
      format_msg(msg, "%s:%u: want <name> <sha256> [grants]", path,
                 line_number);
      return false;
    }
    if (set->entry_count == max_keys) {
      format_msg(msg, "%s: more than %d keys", path,
                 static_cast<int>(max_keys));
      return false;
    }

    api_key& key = set->entries[set->entry_count];
    if (!valid_name(tokens[0])) {
      format_msg(msg,
                 "%s:%u: a name is 1 to %d letters, digits, '-', '_' or '.'",
                 path, line_number, static_cast<int>(key_name_max));
      return false;
    }
    memcpy(key.name, tokens[0].data(), tokens[0].size());
    key.name[tokens[0].size()] = '\0';
    if (!parse_digest(tokens[1], key.digest)) {
      format_msg(msg, "%s:%u: the digest is 64 hex characters (zavozer -k)",
                 path, line_number);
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
  }
  if (set->entry_count == 0) {
    format_msg(msg, "%s holds no key", path);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Every request digests the key it presents: the algorithm is fetched from
// the provider once, not per call, and each thread reuses its own context.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct digest_context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~digest_context() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void sha256_digest(const void* data, size_t length, uint8_t out[32]) {
  thread_local digest_context local;
  const EVP_MD* md = sha256_algorithm();
  unsigned int n = 0;
  if (md == nullptr || local.ctx == nullptr ||
      EVP_DigestInit_ex(local.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, data, length) != 1 ||
      EVP_DigestFinal_ex(local.ctx, out, &n) != 1 || n != 32) {
    // Without a usable context, the one-shot call still gives the digest.
    SHA256(static_cast<const unsigned char*>(data), length, out);
  }
}

bool find_key(void* /*closure*/, const char* text, size_t length,
              api_key* out) noexcept {
  uint8_t digest[32];
  sha256_digest(text, length, digest);
  bool found = false;
  read_lock guard(&key_set_lock);
  if (current_keys == nullptr) return false;
  for (uint64_t i = 0; i < current_keys->entry_count; ++i) {
    const api_key& entry = current_keys->entries[i];
    uint8_t diff = 0;
    for (size_t b = 0; b < sizeof digest; ++b)
      diff |= static_cast<uint8_t>(entry.digest[b] ^ digest[b]);
    if (diff == 0) {
      *out = entry;
      found = true;
    }
  }
  return found;
}

key_set* load_key_file(const char* path, char* msg) {
  size_t size = 0;
  struct stat st;
  char* text = read_whole_file(path, key_file_limit_bytes, &size, &st, msg);
  if (!text) return nullptr;

  key_set* set = nullptr;
  if (st.st_mode & 022) {
    format_msg(msg, "%s is writable by group or other", path);
  } else if (memchr(text, '\0', size)) {
    format_msg(msg, "%s holds a NUL byte", path);
  } else {
    set = static_cast<key_set*>(calloc(1, sizeof(key_set)));
    if (set)
      set->entries = static_cast<api_key*>(calloc(max_keys, sizeof(api_key)));
    if (!set || !set->entries) {
      free_key_set(set);
      set = nullptr;
      format_msg(msg, "out of memory");
    } else if (!parse_key_text(path, std::string_view(text, size), set, msg)) {
      free_key_set(set);
      set = nullptr;
    }
  }
  free(text);
  return set;
}

void free_key_set(key_set* set) {
  if (!set) return;
  free(set->entries);
  free(set);
}

void digest_mode() {
  char line[digest_line_size];
  if (!fgets(line, sizeof line, stdin)) {
    fputs("zavozer: no key on stdin\n", stderr);
    exit(1);
  }
  size_t length = strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
    --length;
  }
  if (length < key_text_min || length > key_text_max) {
    OPENSSL_cleanse(line, sizeof line);
    fprintf(stderr,
            "zavozer: a key is %d to %d characters (openssl rand -hex 32)\n",
            static_cast<int>(key_text_min), static_cast<int>(key_text_max));
    exit(1);
  }
  uint8_t digest[32];
  sha256_digest(line, length, digest);
  OPENSSL_cleanse(line, sizeof line);
  char hex[65];
  for (size_t i = 0; i < 32; ++i) {
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  printf("%s\n", hex);
  exit(0);
}

void reload_keys() {
  char msg[msg_buffer_size];
  key_set* fresh = load_key_file(config.keys, msg);
  if (!fresh) {
    log_msg("keys: %s; keeping the previous keys", msg);
    return;
  }
  key_set* old = nullptr;
  {
    write_lock guard(&key_set_lock);
    old = current_keys;
    current_keys = fresh;
  }
  // Freed outside the lock: no reader can reach `old` any more.
  free_key_set(old);
  log_msg("keys: %zu loaded", static_cast<size_t>(fresh->entry_count));
}
