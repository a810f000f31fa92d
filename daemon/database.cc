// The process's one database handle: opened once at start-up, reloaded only
// from the main loop, closed at shutdown. db_handle and lookup_skip_private
// are written before the server starts and only read afterwards, so the
// request threads read them without a lock.
#include "daemon/database.h"

#include <stdint.h>

#include "common/log.h"
#include "daemon/config.h"

havrel_db* db_handle = nullptr;
int lookup_skip_private = 0;

namespace {

// The library's message, or the status text when it left none.
const char* reason(const char* msg, int status) {
  return msg[0] ? msg : havrel_strerror(status);
}

}  // namespace

void open_database(bool check_mode) {
  havrel_options options{};
  options.struct_size = sizeof options;
  static_assert(sizeof(havrel_options) == 40);
  options.thrt_path = config.thrt;
  options.overlay_path = config.overlay;
  options.prev_path = config.prev;
  options.flags = config.skip_private ? HAVREL_OPEN_SKIP_PRIVATE : 0u;
  if (config.map_files) options.flags |= HAVREL_OPEN_MAP_FILES;
  // Serve mode keeps a handle whose first load failed, so a reload can fix
  // it without a restart; check mode must report the failure instead.
  if (!check_mode) options.flags |= HAVREL_OPEN_KEEP_ON_ERROR;

  char msg[msg_buffer_size];
  msg[0] = '\0';
  const int status = havrel_open(&db_handle, &options, msg, sizeof msg);
  if (status != HAVREL_OK) {
    if (check_mode || !db_handle) die("open: %s", reason(msg, status));
    log_msg("open: %s; serving without it until a reload loads it",
            reason(msg, status));
  }
  lookup_skip_private = havrel_skip_private(db_handle);
}

void reload_database() {
  uint32_t replaced = 0;
  char msg[msg_buffer_size];
  msg[0] = '\0';
  const int status = havrel_reload(db_handle, &replaced, msg, sizeof msg);
  if (status != HAVREL_OK) log_msg("reload: %s", reason(msg, status));
  if (replaced != 0) {
    log_msg("reload: replaced%s%s%s",
            (replaced & HAVREL_FILE_THRT) ? " thrt" : "",
            (replaced & HAVREL_FILE_OVERLAY) ? " overlay" : "",
            (replaced & HAVREL_FILE_PREV) ? " prev" : "");
  }
}
