// zavozer: the entry, start-up, the main loop and shutdown.
//
// Start-up runs in a fixed order (configuration, keys, listener, database)
// and any failure ends the process through die() without freeing anything.
// Check mode (-t) stops after the first database load; digest mode (-k)
// leaves from option parsing. Serving, the main thread only sleeps in a
// one-second poll and turns the two signal flags and the reload timer into
// reloads; all request work runs on the HTTP server's pool threads.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "common/log.h"
#include "daemon/config.h"
#include "daemon/database.h"
#include "daemon/keys.h"
#include "daemon/server.h"
#include "daemon/usage.h"

namespace {

// Parsing stops at the first operand. glibc's getopt would otherwise move
// operands behind later options and parse those; '+' asks it not to.
#ifdef __GLIBC__
constexpr char option_string[] = "+c:tkh";
#else
constexpr char option_string[] = "c:tkh";
#endif

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;

void handle_signal(int signal_number) {
  if (signal_number == SIGHUP) {
    reload_requested = 1;
  } else {
    stop_requested = 1;
  }
}

// No SA_RESTART: a signal that lands on the main thread cuts its poll short.
void install_signal_handling() {
  struct sigaction action {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void serve() {
  time_t reload_time = time(nullptr);
  while (!stop_requested) {
    poll(nullptr, 0, 1000);
    const time_t now = time(nullptr);
    if (reload_requested) {
      // Cleared before the reload: a SIGHUP during it gets its own pass.
      reload_requested = 0;
      reload_keys();
      reload_database();
      reload_time = now;
    }
    // Signed: a clock that steps back waits until it has caught up.
    if (config.reload_seconds != 0 &&
        static_cast<int64_t>(now) - static_cast<int64_t>(reload_time) >=
            static_cast<int64_t>(config.reload_seconds)) {
      reload_database();
      reload_time = now;
    }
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
  release_tls();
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

  install_signal_handling();
  start_server();
  serve();
  shut_down();
}
