// HTTPS: the protocol floor, the certificate chain and key read and checked
// through GnuTLS, the credentials each handshake is handed, renewal without
// a restart and the expiry warnings.
#ifndef ZAVOZER_DAEMON_TLS_H
#define ZAVOZER_DAEMON_TLS_H

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "http/context.h"

// Only TLS 1.2 and 1.3, only forward-secret AEAD suites.
extern const char* const tls_default_priorities;

// The priority string in force: tls_priorities if set, else the default.
const char* tls_priorities();

// Checks the priority string and loads the configured pair, logging its
// subject and not-after time. Dies with "config: tls_priorities ...",
// "tls_cert: ..." or "tls_key: ..." on failure. Runs in check mode too.
void tls_load_initial();

// The certificate callback handed to libmicrohttpd: the pair in service.
int tls_retrieve(gnutls_session_t session, const gnutls_datum_t* req_ca_dn,
                 int nreqs, const gnutls_pk_algorithm_t* pk_algos,
                 int pk_algos_length, gnutls_pcert_st** pcert,
                 unsigned int* pcert_length, gnutls_privkey_t* pkey) noexcept;

// The connection hooks that keep a pair alive while connections that may
// hold it are open.
connection_pins tls_connection_pins();

// Figures of the pair in service: its not-after time and how its reloads
// went (a reload that found the files unchanged counts as neither).
struct tls_figures {
  std::atomic<int64_t> not_after_unix{0};
  std::atomic<uint64_t> reloads_ok{0};
  std::atomic<uint64_t> reloads_failed{0};
};

// The not-after time and the reload counts of the pair in service.
const tls_figures* tls_figures_in_service();

// Reload duty: loads the pair again when either file changed on disk
// (device, inode, size or modification time), applying every start-up
// check. A pair that fails is logged once and the previous one serves on.
void tls_reload(time_t now);

// Each pass of the main loop: frees the replaced pairs that no open
// connection can hold any more, and repeats the expiry warning once a day.
void tls_tick(time_t now);

// After the server has stopped: frees every pair.
void tls_release();

#endif  // ZAVOZER_DAEMON_TLS_H
