// HTTP server start-up. The listen address is numeric only (no resolver at
// start-up, no surprise from /etc/hosts); plain HTTP is refused anywhere but
// loopback unless the operator says a TLS proxy sits in front. The TLS
// certificate and key are read into memory before the database is opened,
// so check mode tests them too, and stay allocated while the server runs
// because libmicrohttpd reads them from there.
//
// The HTTP layer gets the settings, the key lookup and the database handle
// in one server context, filled here just before the server starts (the
// database is open by then) and handed to every callback as its closure.
#include "daemon/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/log.h"
#include "daemon/config.h"
#include "daemon/database.h"
#include "daemon/keys.h"
#include "http/context.h"
#include "http/handler.h"

namespace {

constexpr size_t tls_file_limit = 262144;

sockaddr_storage listen_addr;
char* tls_cert_text = nullptr;
char* tls_key_text = nullptr;
size_t tls_key_size = 0;
MHD_Daemon* http_daemon = nullptr;
server_context server;
int64_t process_start_time = 0;

// Systems whose socket addresses carry a length byte get it set; elsewhere
// the field does not exist and this does nothing.
template <typename T>
void set_sin_len(T* address) {
  if constexpr (requires { address->sin_len; }) address->sin_len = sizeof(T);
}
template <typename T>
void set_sin6_len(T* address) {
  if constexpr (requires { address->sin6_len; }) address->sin6_len = sizeof(T);
}

bool is_ipv6() { return listen_addr.ss_family == AF_INET6; }

bool is_loopback() {
  if (is_ipv6()) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&listen_addr);
    return memcmp(&a6->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&listen_addr);
  return (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
}

char* read_tls_file(const char* prefix, const char* path, size_t* size,
                    struct stat* st) {
  char msg[msg_buffer_size];
  msg[0] = '\0';
  char* text = read_whole_file(path, tls_file_limit, size, st, msg);
  if (text == nullptr) die("%s: %s", prefix, msg);
  return text;
}

size_t key_count() {
  pthread_rwlock_rdlock(&key_set_lock);
  size_t count = current_keys != nullptr
                     ? static_cast<size_t>(current_keys->entry_count)
                     : 0;
  pthread_rwlock_unlock(&key_set_lock);
  return count;
}

void read_figures(void* /*closure*/, daemon_figures* out) noexcept {
  out->keys_loaded = key_count();
  out->key_reloads_loaded = key_reloads_loaded.load(std::memory_order_relaxed);
  out->key_reloads_failed = key_reloads_failed.load(std::memory_order_relaxed);
  out->start_time = process_start_time;
}

void fill_server_context() {
  server.settings.max_body = config.max_body;
  server.settings.timeout_seconds = config.timeout_seconds;
  server.settings.max_batch = config.max_batch;
  server.settings.unmarked_tlp = config.unmarked_tlp;
  server.settings.skip_private = lookup_skip_private;
  server.settings.access_log = config.access_log != 0;
  server.settings.thrt_configured = config.thrt != nullptr;
  server.keys = {&find_key, nullptr};
  server.figures = {&read_figures, nullptr};
  server.db = db_handle;
  init_metrics(&server.metrics);
}

}  // namespace

void prepare_listener() {
  memset(&listen_addr, 0, sizeof listen_addr);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&listen_addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&listen_addr);
  if (inet_pton(AF_INET, config.listen, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    set_sin_len(a4);
    a4->sin_port = htons(static_cast<uint16_t>(config.port));
  } else if (inet_pton(AF_INET6, config.listen, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    set_sin6_len(a6);
    a6->sin6_port = htons(static_cast<uint16_t>(config.port));
  } else {
    die("config: listen \"%s\" is not a numeric IPv4 or IPv6 address",
        config.listen);
  }

  if (config.tls_cert != nullptr) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      die("config: this libmicrohttpd is built without TLS");
    tls_cert_text =
        read_tls_file("tls_cert", config.tls_cert, nullptr, nullptr);
    struct stat st;
    tls_key_text = read_tls_file("tls_key", config.tls_key, &tls_key_size, &st);
    if ((st.st_mode & 077) != 0)
      die("tls_key: %s is readable by group or other", config.tls_key);
    return;
  }
  if (!is_loopback() && !config.allow_plaintext)
    die("config: listen %s is not loopback; set tls_cert and tls_key, or "
        "allow_plaintext behind a TLS proxy",
        config.listen);
}

void start_server(int64_t start_time) {
  process_start_time = start_time;
  fill_server_context();
  bool tls = tls_cert_text != nullptr;
  unsigned int flags =
      MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (is_ipv6()) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;

  MHD_OptionItem items[8];
  size_t n = 0;
  items[n++] = {MHD_OPTION_SOCK_ADDR, 0, &listen_addr};
  items[n++] = {MHD_OPTION_THREAD_POOL_SIZE,
                static_cast<intptr_t>(config.threads), nullptr};
  items[n++] = {MHD_OPTION_CONNECTION_LIMIT,
                static_cast<intptr_t>(config.max_connections), nullptr};
  items[n++] = {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                static_cast<intptr_t>(config.per_ip_connections), nullptr};
  items[n++] = {MHD_OPTION_CONNECTION_TIMEOUT,
                static_cast<intptr_t>(config.timeout_seconds), nullptr};
  if (tls) {
    items[n++] = {MHD_OPTION_HTTPS_MEM_CERT, 0, tls_cert_text};
    items[n++] = {MHD_OPTION_HTTPS_MEM_KEY, 0, tls_key_text};
  }
  items[n++] = {MHD_OPTION_END, 0, nullptr};

  // Running before the first connection can come in, so that every
  // deadline is taken with the configured limit.
  if (!start_watchdog(&server.watch, config.timeout_seconds))
    die("cannot start the connection watchdog");
  // The URI callback makes each request's record and keeps its target as
  // sent; the connection notifications give every connection its deadline,
  // which the watchdog enforces.
  http_daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(config.port), nullptr, nullptr,
      &access_handler, &server, MHD_OPTION_EXTERNAL_LOGGER, &http_logger,
      &server, MHD_OPTION_ARRAY, items, MHD_OPTION_NOTIFY_COMPLETED,
      &request_completed, &server, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes,
      &server, MHD_OPTION_URI_LOG_CALLBACK, &begin_request, &server,
      MHD_OPTION_NOTIFY_CONNECTION, &notify_connection, &server,
      MHD_OPTION_END);
  if (http_daemon == nullptr) {
    // exit() would end a joinable thread's object: stop it first.
    stop_watchdog(&server.watch);
    die("cannot listen on %s port %u", config.listen, config.port);
  }
  log_msg("listening on %s port %u (%s), %u threads, %zu keys", config.listen,
          config.port, tls ? "TLS" : "plain HTTP", config.threads, key_count());
}

void stop_server() {
  if (http_daemon == nullptr) return;
  stop_watchdog(&server.watch);
  MHD_stop_daemon(http_daemon);
  http_daemon = nullptr;
  // The pool threads are gone: the readers and the counter blocks have no
  // user left.
  free_readers(&server.readers);
  free_metrics(&server.metrics);
}

void release_tls() {
  if (tls_key_text != nullptr) {
    // The whole buffer read, not just up to a first NUL: a key file with an
    // embedded NUL must not leave its tail behind.
    size_t length = strlen(tls_key_text);
    OPENSSL_cleanse(tls_key_text,
                    tls_key_size > length ? tls_key_size : length);
    free(tls_key_text);
    tls_key_text = nullptr;
    tls_key_size = 0;
  }
  free(tls_cert_text);
  tls_cert_text = nullptr;
}
