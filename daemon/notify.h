// Telling the service manager that the daemon serves: "READY=1" in one
// datagram to the socket named by $NOTIFY_SOCKET, written by hand.
#ifndef ZAVOZER_DAEMON_NOTIFY_H
#define ZAVOZER_DAEMON_NOTIFY_H

// Sends READY=1 when NOTIFY_SOCKET is set (a path, or an abstract name
// written with a leading '@'); does nothing when it is unset or empty. A
// failure is logged and serving goes on: the manager then times the start
// out, which says more than a daemon that refuses to run.
void notify_ready();

#endif  // ZAVOZER_DAEMON_NOTIFY_H
