// Deadlines for whole requests. The library's own timeout only measures
// silence, so a client that sends one byte a second keeps its connection,
// and the memory and the slot under the per-address limit that come with
// it, for as long as it likes. Here every request, headers and body, must
// be in within timeout_seconds of the connection's accept or of the reply
// before it on the same connection; a watchdog thread shuts down the socket
// of one that is late.
//
// One connection_watch per connection, made and dropped by the library's
// connection notifications; the handler stops the clock when the whole
// request is in (its answer is no longer the client's to delay) and the
// completion callback starts it again for the next request. The same record
// carries the connection's key memo (key_memo.h), which only the pool
// thread serving the connection touches.
#ifndef ZAVOZER_HTTP_WATCHDOG_H
#define ZAVOZER_HTTP_WATCHDOG_H

#include <microhttpd.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/key_memo.h"

struct connection_watch;

struct watchdog {
  int64_t limit_ms = 0;
  std::mutex lock;
  std::condition_variable wake;
  connection_watch* head = nullptr;  // guarded by lock
  bool stopping = false;             // guarded by lock
  std::thread thread;
};

// Starts the watchdog thread over `dog` with a limit of `limit_seconds`;
// false when the thread cannot be made.
[[nodiscard]] bool start_watchdog(watchdog* dog,
                                  unsigned limit_seconds) noexcept;

// Ends the thread. Connections may still come and go afterwards (their
// notifications only touch the list), but none is cut any more.
void stop_watchdog(watchdog* dog) noexcept;

// The library's connection notification; `cls` is the server context.
void notify_connection(void* cls, MHD_Connection* connection,
                       void** socket_context,
                       MHD_ConnectionNotificationCode code) noexcept;

// The whole request is in: no deadline while it is answered.
void request_arrived(MHD_Connection* connection) noexcept;

// The reply went out: the next request on the connection has its own
// timeout_seconds from now.
void reply_finished(MHD_Connection* connection) noexcept;

// The connection's key memo, or nullptr when the connection has no record.
key_memo* key_memo_of(MHD_Connection* connection) noexcept;

#endif  // ZAVOZER_HTTP_WATCHDOG_H
