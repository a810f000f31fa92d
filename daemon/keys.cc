// API keys in force: the set the requests are checked against, the SIGHUP
// swap, the SHA-256 digests and digest mode.
//
// The key file holds no key text, only its SHA-256 digest; the HTTP layer
// remembers the text a connection authenticated with (key_memo.h) until the
// connection ends or the set is replaced, which the serial of each set
// tells it. A key set,
// built whole by load_key_file, is published by a pointer store under the
// write side of key_set_lock and freed by whoever replaces it once the lock
// is released. Readers copy the api_key they need under the read side, so a
// freed set is unreachable.
//
// A request's key is found by digesting its text and looking the digest up
// by binary search in the set's digests, in sorted order; the one candidate
// it lands on is then compared in constant time. The search's comparisons
// exit early and its path depends on the digest, and that is harmless: the
// digest is SHA-256 of what the client sent, which the client cannot steer
// toward a stored digest, so how long the search takes tells nothing that
// helps forge a key, and the number of keys hardly matters.
#include "daemon/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/log.h"
#include "daemon/config.h"

key_set* current_keys = nullptr;
pthread_rwlock_t key_set_lock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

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

bool find_key(void* /*closure*/, const char* text, size_t length, api_key* out,
              uint64_t* serial) noexcept {
  uint8_t digest[32];
  sha256_digest(text, length, digest);
  read_lock guard(&key_set_lock);
  if (current_keys == nullptr) return false;
  const key_set& set = *current_keys;
  // The first entry whose digest is not below the presented one.
  size_t low = 0;
  size_t high = static_cast<size_t>(set.entry_count);
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (memcmp(set.entries[set.by_digest[middle]].digest, digest,
               sizeof digest) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == set.entry_count) return false;
  const api_key& candidate = set.entries[set.by_digest[low]];
  if (CRYPTO_memcmp(candidate.digest, digest, sizeof digest) != 0) return false;
  *out = candidate;
  *serial = set.serial;
  return true;
}

uint64_t key_serial(void* /*closure*/) noexcept {
  read_lock guard(&key_set_lock);
  return current_keys != nullptr ? current_keys->serial : 0;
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

std::atomic<uint64_t> key_reloads_loaded{0};
std::atomic<uint64_t> key_reloads_failed{0};

void reload_keys() {
  char msg[msg_buffer_size];
  key_set* fresh = load_key_file(config.keys, msg);
  if (!fresh) {
    log_msg("keys: %s; keeping the previous keys", msg);
    key_reloads_failed.fetch_add(1, std::memory_order_relaxed);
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
  key_reloads_loaded.fetch_add(1, std::memory_order_relaxed);
  log_msg("keys: %zu loaded", static_cast<size_t>(fresh->entry_count));
}
