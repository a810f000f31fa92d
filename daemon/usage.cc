/*
 * Writes the daemon's fixed usage text to standard error, then exits with status 2.
 */
#include "daemon/usage.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr char usage_text[] =
    "usage: zavozer [-c zavozer.json] [-t]\n"
    "       zavozer -k < key\n"
    "  -c  config file (default ./zavozer.json, then /etc/zavozer.json)\n"
    "  -t  check the config, the key file and the database, then exit\n"
    "  -k  read a key on stdin and print the digest the key file holds\n";
// Any edit that changes the text's length fails to compile until this count is updated.
static_assert(sizeof(usage_text) - 1 == 260);

}  // namespace

void print_usage() {
  // Minus one leaves out the terminating NUL.
  fwrite(usage_text, 1, sizeof(usage_text) - 1, stderr);
  exit(2);
}
