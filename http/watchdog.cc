// The watchdog. Each connection carries its deadline in an atomic word
// that the pool thread serving it writes and the watchdog reads; the list
// of connections is guarded by the watchdog's mutex, which is also held
// while the watchdog shuts a socket down. The library sends the "closed"
// notification, which takes that mutex to unlink the connection, before
// it closes the socket, so the watchdog never touches a descriptor that
// has been closed or handed to another connection. It only ever calls
// shutdown(), never close(): the descriptor stays the library's.
//
// A connection past its deadline that has received nothing since its clock
// started is idle, not slow: the library's idle timeout, of the same
// length, closes it quietly as it always has. Only a connection that has
// begun a request and not finished it is cut here, and logged with its
// peer's address. The byte count that tells the two apart is taken by the
// watchdog, at its first pass after each reply, rather than by the pool
// thread on every request: bytes that come within that pass count as
// sent before the clock started, which at worst leaves a request that
// stalls right after its reply to the idle timeout.
#include "http/watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <new>

#include "common/log.h"
#include "http/context.h"
#include "http/metrics.h"
#include "http/reply.h"
#include "platform/platform.h"

struct connection_watch {
  // Milliseconds of the monotonic clock; 0 while a request is answered.
  std::atomic<int64_t> deadline_ms{0};
  // How many times the clock has started again after a reply.
  std::atomic<uint32_t> restarts{0};
  int fd = -1;
  // The watchdog's own, guarded by its lock: the TCP byte count it took
  // after the clock's last start (more since then means a request has
  // begun), and which start that was.
  uint64_t bytes_at_start = 0;
  bool bytes_known = true;
  uint32_t sampled_restart = 0;
  bool cut = false;
  char client[INET6_ADDRSTRLEN] = "-";
  uint64_t pinned = 0;               // the owner's pin, given back at the close
  connection_watch* prev = nullptr;  // guarded by the watchdog's lock
  connection_watch* next = nullptr;  // guarded by the watchdog's lock
  watchdog* dog = nullptr;
  key_memo memo;  // the serving pool thread's, not the watchdog's
};

namespace {

constexpr auto tick = std::chrono::milliseconds(200);

int64_t now_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

connection_watch* watch_of(MHD_Connection* connection) noexcept {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<connection_watch*>(info->socket_context)
                         : nullptr;
}

// One pass over the connections; the lock is held.
void cut_late(watchdog* dog) noexcept {
  const int64_t now = now_ms();
  for (connection_watch* w = dog->head; w != nullptr; w = w->next) {
    const uint32_t restarts = w->restarts.load(std::memory_order_acquire);
    // Where the system does not tell the byte count, a connection counts as
    // busy: an idle one past its deadline is cut and logged like a slow one.
    if (restarts != w->sampled_restart) {
      w->sampled_restart = restarts;
      w->bytes_known = tcp_bytes_received(w->fd, &w->bytes_at_start);
    }
    const int64_t deadline = w->deadline_ms.load(std::memory_order_acquire);
    if (w->cut || deadline == 0 || now < deadline) continue;
    uint64_t bytes = 0;
    if (w->bytes_known && tcp_bytes_received(w->fd, &bytes) &&
        bytes == w->bytes_at_start)
      continue;
    // The request may have come in whole since the first look.
    if (w->deadline_ms.load(std::memory_order_acquire) != deadline) continue;
    shutdown(w->fd, SHUT_RDWR);
    w->cut = true;
    log_msg(
        "http: %s: request not complete within %lld seconds; connection "
        "closed",
        w->client, static_cast<long long>(dog->limit_ms / 1000));
  }
}

void run(watchdog* dog) noexcept {
  std::unique_lock<std::mutex> guard(dog->lock);
  while (!dog->stopping) {
    dog->wake.wait_for(guard, tick);
    if (!dog->stopping) cut_late(dog);
  }
}

}  // namespace

bool start_watchdog(watchdog* dog, unsigned limit_seconds) noexcept {
  dog->limit_ms = static_cast<int64_t>(limit_seconds) * 1000;
  dog->stopping = false;
  try {
    dog->thread = std::thread(run, dog);
  } catch (...) {
    return false;
  }
  return true;
}

void stop_watchdog(watchdog* dog) noexcept {
  if (!dog->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(dog->lock);
    dog->stopping = true;
  }
  dog->wake.notify_one();
  dog->thread.join();
}

void notify_connection(void* cls, MHD_Connection* connection,
                       void** socket_context,
                       MHD_ConnectionNotificationCode code) noexcept {
  server_context& server = *static_cast<server_context*>(cls);
  watchdog* dog = &server.watch;
  count_connection(server, code == MHD_CONNECTION_NOTIFY_STARTED);
  const connection_pins& pins = server.pins;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    // Pinned first, whatever follows: the handshake may come next.
    const uint64_t pinned =
        pins.pin != nullptr ? pins.pin(pins.closure) : uint64_t{0};
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    // Without the memory for it the connection goes unwatched; the library's
    // idle timeout still applies.
    connection_watch* w = new (std::nothrow) connection_watch;
    if (w == nullptr) return;
    w->fd = info->connect_fd;
    w->dog = dog;
    w->pinned = pinned;
    client_address_text(connection, w->client);
    w->deadline_ms.store(now_ms() + dog->limit_ms, std::memory_order_release);
    std::lock_guard<std::mutex> guard(dog->lock);
    w->next = dog->head;
    if (dog->head != nullptr) dog->head->prev = w;
    dog->head = w;
    *socket_context = w;
    return;
  }
  connection_watch* w = static_cast<connection_watch*>(*socket_context);
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(dog->lock);
    if (w->prev != nullptr) w->prev->next = w->next;
    if (w->next != nullptr) w->next->prev = w->prev;
    if (dog->head == w) dog->head = w->next;
  }
  *socket_context = nullptr;
  key_memo_clear(&w->memo);
  if (pins.unpin != nullptr) pins.unpin(pins.closure, w->pinned);
  delete w;
}

void request_arrived(MHD_Connection* connection) noexcept {
  connection_watch* w = watch_of(connection);
  if (w != nullptr) w->deadline_ms.store(0, std::memory_order_release);
}

void reply_finished(MHD_Connection* connection) noexcept {
  connection_watch* w = watch_of(connection);
  if (w == nullptr) return;
  w->deadline_ms.store(now_ms() + w->dog->limit_ms, std::memory_order_release);
  w->restarts.fetch_add(1, std::memory_order_release);
}

key_memo* key_memo_of(MHD_Connection* connection) noexcept {
  connection_watch* w = watch_of(connection);
  return w != nullptr ? &w->memo : nullptr;
}
