// HTTP server start-up: listen address, TLS material, the plaintext rule,
// and the libmicrohttpd daemon itself.
#ifndef ZAVOZER_DAEMON_SERVER_H
#define ZAVOZER_DAEMON_SERVER_H

#include <stdint.h>

// Builds the listen address, loads and checks the TLS pair or enforces the
// loopback rule. Dies on failure. Runs in check mode too.
void prepare_listener();

// Starts libmicrohttpd and the watchdog of request deadlines, and logs the
// listening line. Dies on failure. Every thread it starts inherits the
// caller's signal mask. `start_time` (wall-clock seconds) is when the
// process started, for the metrics.
void start_server(int64_t start_time);

// Stops the watchdog and the server and frees the readers of the server's
// threads; when it returns no request handler runs any more.
void stop_server();

#endif  // ZAVOZER_DAEMON_SERVER_H
