// The process's one database handle and the daemon's use of it.
#ifndef ZAVOZER_DAEMON_DATABASE_H
#define ZAVOZER_DAEMON_DATABASE_H

#include "reader/havrel.h"

extern havrel_db* db_handle;
extern int lookup_skip_private;

// Opens the files named by the configuration. Check mode dies on any
// failure; serve mode keeps a handle whose first load failed and logs it.
void open_database(bool check_mode);

// Reloads through the handle and logs what failed and what was replaced.
void reload_database();

#endif  // ZAVOZER_DAEMON_DATABASE_H
