// HTTP server start-up. The listen address is numeric only (no resolver at
// start-up, no surprise from /etc/hosts); plain HTTP is refused anywhere but
// loopback unless the operator says a TLS proxy sits in front. The TLS
// pair is read and checked before the database is opened, so check mode
// tests it too; libmicrohttpd gets no files, only the certificate callback
// of daemon/tls.cc and the priority string.
//
// The HTTP layer gets the settings, the key lookup and the database handle
// in one server context, filled here just before the server starts (the
// database is open by then) and handed to every callback as its closure.
#include "daemon/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "common/log.h"
#include "daemon/config.h"
#include "daemon/database.h"
#include "daemon/keys.h"
#include "daemon/tls.h"
#include "http/context.h"
#include "http/handler.h"

namespace {

sockaddr_storage listen_addr;
bool tls = false;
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
  if (tls) {
    const tls_figures* f = tls_figures_in_service();
    out->tls = true;
    out->tls_not_after = f->not_after_unix.load(std::memory_order_relaxed);
    out->tls_reloads_loaded = f->reloads_ok.load(std::memory_order_relaxed);
    out->tls_reloads_failed = f->reloads_failed.load(std::memory_order_relaxed);
  }
}

void fill_server_context() {
  server.settings.max_body = config.max_body;
  server.settings.timeout_seconds = config.timeout_seconds;
  server.settings.max_batch = config.max_batch;
  server.settings.unmarked_tlp = config.unmarked_tlp;
  server.settings.skip_private = lookup_skip_private;
  server.settings.access_log = config.access_log != 0;
  server.settings.thrt_configured = config.thrt != nullptr;
  server.keys = {&find_key, &key_serial, nullptr};
  server.figures = {&read_figures, nullptr};
  if (tls) server.pins = tls_connection_pins();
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
    if (MHD_is_feature_supported(MHD_FEATURE_HTTPS_CERT_CALLBACK) != MHD_YES)
      die("config: this libmicrohttpd cannot take a certificate callback");
    tls_load_initial();
    tls = true;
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
  unsigned int flags =
      MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (is_ipv6()) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;

  MHD_OptionItem items[9];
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
    // The callback hands each handshake the pair in service, so a renewed
    // pair needs no restart.
    items[n++] = {MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
                  reinterpret_cast<void*>(&tls_retrieve)};
    items[n++] = {MHD_OPTION_HTTPS_PRIORITIES, 0,
                  const_cast<char*>(tls_priorities())};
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
