// HTTPS credentials. The daemon reads and checks the certificate chain and
// the key itself, so check mode reports a bad pair instead of the server
// failing to listen, and hands libmicrohttpd a certificate callback instead
// of the files, so a renewed pair can replace the old one while the server
// runs.
//
// A pair (tls_pair) is immutable once published. The one in service sits
// behind `in_service`; a handshake's callback reads it with one acquire
// load and takes no lock. A pair that is replaced stays allocated until no
// connection can hold it, because GnuTLS keeps the pointers it was handed
// for the life of the session:
//  1. Every connection pins, under pins_lock and before its handshake, the
//     pair in service at that moment, and unpins it when it closes.
//  2. A reload publishes the new pair and appends the old one to the
//     retired list in one critical section of pins_lock.
//  3. A connection is handed the pair in service at its handshake, which
//     is the pair it pinned or a newer one, never an older one. Retired
//     pairs are freed strictly from the oldest and only while the oldest
//     has no pin left, so every pair from the oldest pinned one on, which
//     covers all that open connections can hold, stays.
//  4. A connection whose pin came after that section took the lock after
//     the publisher released it, so its handshake (later, on the thread
//     that serves it) loads the new pair or a newer one, never a retired
//     one.
// Reloads, tick and release run on the main thread only.
#include "daemon/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>

#include "common/log.h"
#include "daemon/config.h"

const char* const tls_default_priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:"
    "+ECDHE-RSA";

namespace {

constexpr size_t tls_file_limit = 262144;
constexpr int64_t warn_days = 14;
constexpr int64_t seconds_per_day = 86400;

struct tls_pair {
  gnutls_pcert_st* chain = nullptr;  // leaf first
  unsigned chain_length = 0;
  gnutls_privkey_t key = nullptr;
  int64_t not_after = 0;
  char subject[256] = "";
  uint64_t connections = 0;  // pins; guarded by pins_lock
  tls_pair* next = nullptr;  // retired list, oldest first
};

// What a file looked like when a load was last tried; a reload tries again
// only when one of the two differs.
struct file_identity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

std::atomic<tls_pair*> in_service{nullptr};
std::mutex pins_lock;
tls_pair* retired_head = nullptr;  // guarded by pins_lock
tls_pair* retired_tail = nullptr;  // guarded by pins_lock

file_identity cert_identity;
file_identity key_identity;
time_t last_warning = 0;
tls_figures figures;

void free_pair(tls_pair* pair) noexcept {
  if (pair == nullptr) return;
  for (unsigned i = 0; i < pair->chain_length; ++i)
    gnutls_pcert_deinit(&pair->chain[i]);
  delete[] pair->chain;
  if (pair->key != nullptr) gnutls_privkey_deinit(pair->key);
  delete pair;
}

file_identity identity_of(const char* path) {
  file_identity id;
  struct stat st;
  if (stat(path, &st) != 0) return id;
  id.present = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  return id;
}

bool same_identity(const file_identity& a, const file_identity& b) {
  if (a.present != b.present) return false;
  return !a.present ||
         (a.device == b.device && a.inode == b.inode && a.size == b.size &&
          a.modified.tv_sec == b.modified.tv_sec &&
          a.modified.tv_nsec == b.modified.tv_nsec);
}

// "2027-03-01 12:00:00 UTC"
void format_utc(int64_t when, char (&out)[32]) {
  const time_t t = static_cast<time_t>(when);
  struct tm parts;
  if (gmtime_r(&t, &parts) == nullptr ||
      strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    snprintf(out, sizeof out, "%lld", static_cast<long long>(when));
}

// The key text, overwritten with zero bytes and freed on every way out.
struct key_text {
  char* text = nullptr;
  size_t size = 0;
  ~key_text() { wipe(); }
  void wipe() {
    if (text == nullptr) return;
    gnutls_memset(text, 0, size);
    free(text);
    text = nullptr;
  }
};

struct cert_list {
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  ~cert_list() {
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
    gnutls_free(certs);
  }
};

// The chain, leaf first. False with the reason in msg.
bool parse_chain(const char* path, const char* text, size_t size,
                 cert_list* list, char* msg) {
  const gnutls_datum_t data{
      reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
      static_cast<unsigned>(size)};
  const int status = gnutls_x509_crt_list_import2(
      &list->certs, &list->count, &data, GNUTLS_X509_FMT_PEM,
      GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
  if (status == GNUTLS_E_CERTIFICATE_LIST_UNSORTED) {
    format_msg(msg,
               "tls_cert: %s: the chain is out of order (the leaf first, then "
               "each certificate's issuer)",
               path);
    return false;
  }
  if (status < 0 || list->count == 0) {
    format_msg(
        msg, "tls_cert: %s: no PEM certificate could be read (%s)", path,
        gnutls_strerror(status < 0 ? status : GNUTLS_E_NO_CERTIFICATE_FOUND));
    return false;
  }
  return true;
}

bool same_public_key(gnutls_x509_crt_t leaf, gnutls_privkey_t key) {
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return false;
  unsigned char key_id[64];
  unsigned char cert_id[64];
  size_t key_id_size = sizeof key_id;
  size_t cert_id_size = sizeof cert_id;
  const bool same = gnutls_pubkey_import_privkey(pub, key, 0, 0) >= 0 &&
                    gnutls_pubkey_get_key_id(pub, GNUTLS_KEYID_USE_SHA256,
                                             key_id, &key_id_size) >= 0 &&
                    gnutls_x509_crt_get_key_id(leaf, GNUTLS_KEYID_USE_SHA256,
                                               cert_id, &cert_id_size) >= 0 &&
                    key_id_size == cert_id_size &&
                    memcmp(key_id, cert_id, key_id_size) == 0;
  gnutls_pubkey_deinit(pub);
  return same;
}

// Reads and checks the configured pair. nullptr with the reason, prefixed
// "tls_cert: " or "tls_key: ", in msg.
tls_pair* load_pair(char* msg) {
  const char* cert_path = config.tls_cert;
  const char* key_path = config.tls_key;
  char reason[msg_buffer_size];

  size_t cert_size = 0;
  char* cert_text =
      read_whole_file(cert_path, tls_file_limit, &cert_size, nullptr, reason);
  if (cert_text == nullptr) {
    format_msg(msg, "tls_cert: %s", reason);
    return nullptr;
  }
  cert_list certs;
  const bool chain_ok =
      parse_chain(cert_path, cert_text, cert_size, &certs, msg);
  free(cert_text);
  if (!chain_ok) return nullptr;

  key_text key_file;
  struct stat st;
  key_file.text =
      read_whole_file(key_path, tls_file_limit, &key_file.size, &st, reason);
  if (key_file.text == nullptr) {
    format_msg(msg, "tls_key: %s", reason);
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) {
    format_msg(msg, "tls_key: %s is readable by group or other", key_path);
    return nullptr;
  }

  tls_pair* pair = new (std::nothrow) tls_pair;
  if (pair == nullptr) {
    format_msg(msg, "tls_cert: out of memory");
    return nullptr;
  }
  const gnutls_datum_t key_data{reinterpret_cast<unsigned char*>(key_file.text),
                                static_cast<unsigned>(key_file.size)};
  int status = gnutls_privkey_init(&pair->key);
  if (status >= 0)
    status = gnutls_privkey_import_x509_raw(pair->key, &key_data,
                                            GNUTLS_X509_FMT_PEM, nullptr, 0);
  // GnuTLS holds its own parsed copy now (or nothing): the text goes.
  key_file.wipe();
  if (status < 0) {
    format_msg(msg, "tls_key: %s: no PEM private key could be read (%s)",
               key_path, gnutls_strerror(status));
    free_pair(pair);
    return nullptr;
  }
  if (!same_public_key(certs.certs[0], pair->key)) {
    format_msg(msg, "tls_key: %s does not match the first certificate in %s",
               key_path, cert_path);
    free_pair(pair);
    return nullptr;
  }

  pair->chain = new (std::nothrow) gnutls_pcert_st[certs.count];
  if (pair->chain == nullptr) {
    format_msg(msg, "tls_cert: out of memory");
    free_pair(pair);
    return nullptr;
  }
  unsigned imported = certs.count;
  status =
      gnutls_pcert_import_x509_list(pair->chain, certs.certs, &imported, 0);
  if (status < 0) {
    format_msg(msg, "tls_cert: %s: %s", cert_path, gnutls_strerror(status));
    free_pair(pair);
    return nullptr;
  }
  pair->chain_length = imported;

  pair->not_after =
      static_cast<int64_t>(gnutls_x509_crt_get_expiration_time(certs.certs[0]));
  gnutls_datum_t dn{nullptr, 0};
  if (gnutls_x509_crt_get_dn3(certs.certs[0], &dn, 0) >= 0) {
    snprintf(pair->subject, sizeof pair->subject, "%.*s",
             static_cast<int>(dn.size), reinterpret_cast<const char*>(dn.data));
  }
  gnutls_free(dn.data);
  return pair;
}

// The load line, and the warning while fewer than warn_days are left.
void log_expiry(const tls_pair* pair, time_t now, bool loaded) {
  char until[32];
  format_utc(pair->not_after, until);
  if (loaded) {
    log_msg("tls_cert: %s: subject %s, chain of %u, not after %s",
            config.tls_cert, pair->subject[0] ? pair->subject : "(empty)",
            pair->chain_length, until);
  }
  const int64_t left = pair->not_after - static_cast<int64_t>(now);
  if (left >= warn_days * seconds_per_day) return;
  last_warning = now;
  if (left <= 0) {
    log_msg("tls_cert: %s: warning: the certificate expired on %s",
            config.tls_cert, until);
  } else {
    log_msg(
        "tls_cert: %s: warning: the certificate expires in %lld days, on %s",
        config.tls_cert, static_cast<long long>(left / seconds_per_day), until);
  }
}

uint64_t pin(void*) noexcept {
  std::lock_guard<std::mutex> guard(pins_lock);
  tls_pair* pair = in_service.load(std::memory_order_relaxed);
  if (pair != nullptr) ++pair->connections;
  return reinterpret_cast<uintptr_t>(pair);
}

void unpin(void*, uint64_t pinned) noexcept {
  tls_pair* pair = reinterpret_cast<tls_pair*>(static_cast<uintptr_t>(pinned));
  if (pair == nullptr) return;
  std::lock_guard<std::mutex> guard(pins_lock);
  --pair->connections;
}

}  // namespace

const char* tls_priorities() {
  return config.tls_priorities != nullptr ? config.tls_priorities
                                          : tls_default_priorities;
}

void tls_load_initial() {
  const char* priorities = tls_priorities();
  gnutls_priority_t cache = nullptr;
  const char* error_at = nullptr;
  const int status = gnutls_priority_init(&cache, priorities, &error_at);
  if (status < 0) {
    const size_t offset = error_at != nullptr && error_at >= priorities
                              ? static_cast<size_t>(error_at - priorities)
                              : 0;
    die("config: tls_priorities \"%.200s\" is refused at byte %zu "
        "(\"%.40s\"): %s",
        priorities, offset, error_at != nullptr ? error_at : priorities,
        gnutls_strerror(status));
  }
  gnutls_priority_deinit(cache);

  cert_identity = identity_of(config.tls_cert);
  key_identity = identity_of(config.tls_key);
  char msg[msg_buffer_size];
  tls_pair* pair = load_pair(msg);
  if (pair == nullptr) die("%s", msg);
  in_service.store(pair, std::memory_order_release);
  figures.not_after_unix.store(pair->not_after, std::memory_order_relaxed);
  log_expiry(pair, time(nullptr), true);
}

int tls_retrieve(gnutls_session_t, const gnutls_datum_t*, int,
                 const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                 unsigned int* pcert_length, gnutls_privkey_t* pkey) noexcept {
  // Step 4: this connection's pin came first, so a retired pair is never
  // read here.
  const tls_pair* pair = in_service.load(std::memory_order_acquire);
  if (pair == nullptr) return -1;
  *pcert = pair->chain;
  *pcert_length = pair->chain_length;
  *pkey = pair->key;
  return 0;
}

connection_pins tls_connection_pins() { return {&pin, &unpin, nullptr}; }

const tls_figures* tls_figures_in_service() { return &figures; }

void tls_reload(time_t now) {
  if (in_service.load(std::memory_order_relaxed) == nullptr) return;
  const file_identity cert_now = identity_of(config.tls_cert);
  const file_identity key_now = identity_of(config.tls_key);
  if (same_identity(cert_now, cert_identity) &&
      same_identity(key_now, key_identity))
    return;
  // Taken before the read: a file that changes during it differs next time.
  cert_identity = cert_now;
  key_identity = key_now;

  char msg[msg_buffer_size];
  tls_pair* pair = load_pair(msg);
  if (pair == nullptr) {
    figures.reloads_failed.fetch_add(1, std::memory_order_relaxed);
    log_msg("%s; keeping the previous certificate", msg);
    return;
  }
  {
    // Step 2.
    std::lock_guard<std::mutex> guard(pins_lock);
    tls_pair* old = in_service.load(std::memory_order_relaxed);
    in_service.store(pair, std::memory_order_release);
    if (retired_tail != nullptr) {
      retired_tail->next = old;
    } else {
      retired_head = old;
    }
    retired_tail = old;
  }
  figures.not_after_unix.store(pair->not_after, std::memory_order_relaxed);
  figures.reloads_ok.fetch_add(1, std::memory_order_relaxed);
  log_expiry(pair, now, true);
}

void tls_tick(time_t now) {
  const tls_pair* current = in_service.load(std::memory_order_relaxed);
  if (current == nullptr) return;
  if (static_cast<int64_t>(now) - static_cast<int64_t>(last_warning) >=
      seconds_per_day)
    log_expiry(current, now, false);

  // Step 3: oldest first, and only while nothing older is pinned.
  tls_pair* freeable = nullptr;
  {
    std::lock_guard<std::mutex> guard(pins_lock);
    while (retired_head != nullptr && retired_head->connections == 0) {
      tls_pair* pair = retired_head;
      retired_head = pair->next;
      pair->next = freeable;
      freeable = pair;
    }
    if (retired_head == nullptr) retired_tail = nullptr;
  }
  while (freeable != nullptr) {
    tls_pair* pair = freeable;
    freeable = pair->next;
    free_pair(pair);
  }
}

void tls_release() {
  free_pair(in_service.exchange(nullptr, std::memory_order_relaxed));
  while (retired_head != nullptr) {
    tls_pair* pair = retired_head;
    retired_head = pair->next;
    free_pair(pair);
  }
  retired_tail = nullptr;
}
