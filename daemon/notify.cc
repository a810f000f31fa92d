// The readiness message goes out only once the signals are blocked for the
// main loop and the server listens: a manager that sends SIGHUP as soon as
// it hears READY=1 then reaches a daemon that reloads instead of one that
// dies of the signal's default action, and a client sent in at that moment
// finds the port open.
#include "daemon/notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"

void notify_ready() {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (length >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) {
    log_msg("NOTIFY_SOCKET %s is not a socket name this daemon can use", name);
    return;
  }
#ifndef __linux__
  if (name[0] == '@') {
    log_msg("NOTIFY_SOCKET %s: abstract socket names exist only on Linux",
            name);
    return;
  }
#endif
  memcpy(address.sun_path, name, length);
  // An abstract name starts with a 0 byte and is exactly as long as given.
  if (name[0] == '@') address.sun_path[0] = '\0';
  const socklen_t size = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_msg("NOTIFY_SOCKET: %s", strerror(errno));
    return;
  }
  static constexpr char ready[] = "READY=1";
  if (sendto(fd, ready, sizeof ready - 1, 0,
             reinterpret_cast<const sockaddr*>(&address), size) < 0)
    log_msg("NOTIFY_SOCKET %s: %s", name, strerror(errno));
  close(fd);
}
