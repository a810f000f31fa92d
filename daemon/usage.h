// The daemon's usage text.
#ifndef ZAVOZER_DAEMON_USAGE_H
#define ZAVOZER_DAEMON_USAGE_H

// The usage text on standard error, then exit(2).
[[noreturn]] void print_usage();

#endif  // ZAVOZER_DAEMON_USAGE_H
