// zavozer: the entry, start-up, the main loop and shutdown.
//
// Start-up runs in a fixed order (configuration, keys, listener and TLS pair,
// database)
// and any failure ends the process through die() without freeing anything.
// Check mode (-t) stops after the first database load; digest mode (-k)
// leaves from option parsing. Serving, the main thread only waits for a
// signal, a second at most, and turns signals and the reload timer into
// reloads; all request work runs on the HTTP server's pool threads.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/log.h"
#include "common/version.h"
#include "daemon/config.h"
#include "daemon/database.h"
#include "daemon/keys.h"
#include "daemon/notify.h"
#include "daemon/server.h"
#include "daemon/tls.h"
#include "daemon/usage.h"

namespace {

// Parsing stops at the first operand. glibc's getopt would otherwise move
// operands behind later options and parse those; '+' asks it not to.
#ifdef __GLIBC__
constexpr char option_string[] = "+c:tkh";
#else
constexpr char option_string[] = "c:tkh";
#endif

// SIGHUP, SIGINT and SIGTERM are blocked in every thread: the mask is set
// before the server starts, and its threads inherit it. The main thread
// takes them with sigtimedwait, so no signal lands on a pool thread, none
// waits for the end of the main loop's one-second tick, and the two flags
// below are only ever touched by the main thread.
sigset_t daemon_signals;

std::atomic<bool> stop_requested{false};
std::atomic<bool> reload_requested{false};

void handle_signal(int signal_number) {
  if (signal_number == SIGHUP) {
    reload_requested.store(true, std::memory_order_relaxed);
  } else {
    stop_requested.store(true, std::memory_order_relaxed);
  }
}

void block_signals() {
  sigemptyset(&daemon_signals);
  sigaddset(&daemon_signals, SIGHUP);
  sigaddset(&daemon_signals, SIGTERM);
  sigaddset(&daemon_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &daemon_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Waits up to `limit` for one of the signals, then takes whatever else is
// pending without waiting.
void take_signals(timespec limit) {
  for (;;) {
    const int signal_number = sigtimedwait(&daemon_signals, nullptr, &limit);
    if (signal_number < 0) return;  // time is up (or another signal came)
    handle_signal(signal_number);
    limit = {0, 0};
  }
}

void serve() {
  time_t reload_time = time(nullptr);
  for (;;) {
    // A SIGHUP taken during the last pass's reload is served at once.
    take_signals(reload_requested.load(std::memory_order_relaxed)
                     ? timespec{0, 0}
                     : timespec{1, 0});
    if (stop_requested.load(std::memory_order_relaxed)) return;
    const time_t now = time(nullptr);
    // Cleared before the reload: a SIGHUP during it gets its own pass.
    if (reload_requested.exchange(false, std::memory_order_relaxed)) {
      reload_keys();
      reload_database();
      tls_reload(now);
      reload_time = now;
    }
    // Signed: a clock that steps back waits until it has caught up.
    if (config.reload_seconds != 0 &&
        static_cast<int64_t>(now) - static_cast<int64_t>(reload_time) >=
            static_cast<int64_t>(config.reload_seconds)) {
      reload_database();
      tls_reload(now);
      reload_time = now;
    }
    tls_tick(now);
    // A SIGTERM that came during a reload stops in this pass.
    take_signals({0, 0});
    if (stop_requested.load(std::memory_order_relaxed)) return;
  }
}

[[noreturn]] void shut_down() {
  log_msg("stopping");
  // Stopping the server frees the readers of its threads; with the threads
  // gone, the keys have no other user left and need no lock.
  stop_server();
  havrel_close(db_handle);
  free_key_set(current_keys);
  current_keys = nullptr;
  tls_release();
  exit(0);
}

struct command_line {
  const char* config_path = nullptr;
  bool check_mode = false;
};

// The options; digest mode and usage errors leave from here.
command_line parse_command_line(int argc, char** argv) {
  command_line parsed;
  int option;
  while ((option = getopt(argc, argv, option_string)) != -1) {
    switch (option) {
      case 'c':
        parsed.config_path = optarg;
        break;
      case 't':
        parsed.check_mode = true;
        break;
      case 'k':
        digest_mode();
      default:  // 'h', an unknown option or -c without a value
        print_usage();
    }
  }
  if (optind != argc) print_usage();
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t start_time = static_cast<int64_t>(time(nullptr));
  // Only as the sole argument; anywhere else getopt sees an unknown option
  // and the usage text goes out as before.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("zavozer %s\n", ZAVOZER_VERSION);
    return 0;
  }
  const command_line parsed = parse_command_line(argc, argv);
  const char* config_path = parsed.config_path;
  const bool check_mode = parsed.check_mode;
  if (!config_path) {
    // Readability, not existence: an unreadable local file falls through.
    config_path = access("zavozer.json", R_OK) == 0 ? "zavozer.json"
                                                    : "/etc/zavozer.json";
  }
  load_config(config_path);

  char msg[msg_buffer_size];
  current_keys = load_key_file(config.keys, msg);
  if (!current_keys) die("keys: %s", msg);

  prepare_listener();
  open_database(check_mode);

  if (check_mode) {
    printf("zavozer: %s ok, %zu keys\n", config_path,
           static_cast<size_t>(current_keys->entry_count));
    havrel_close(db_handle);
    free_key_set(current_keys);
    exit(0);
  }

  block_signals();
  start_server(start_time);
  notify_ready();
  serve();
  shut_down();
}
