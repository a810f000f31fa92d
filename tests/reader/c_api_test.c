/* Compiled as C11 with -pedantic -Werror: the public header must stay C.
 * Also a small check that the C-visible calls behave from C. */
#include <stdio.h>
#include <string.h>

#include "reader/havrel.h"

/* Calls the public API from C through check, which prints each failed condition and counts it in
   failures; main returns 1 if any check failed. It covers open refusing options with no paths,
   parsing an IPv4 value, a status text, the version string, and the queries that accept a null
   handle or snapshot. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: %s\n", what);
    ++failures;
  }
}

int main(void) {
  havrel_options options;
  havrel_db* db = NULL;
  havrel_value value;
  havrel_stats stats;
  havrel_file_info info;
  havrel_load_counts counts;
  char msg[64];

  /* Zeroing leaves all three paths null, which open refuses with HAVREL_E_ARGUMENT while leaving
     db null. */
  memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  check(havrel_open(&db, &options, msg, sizeof msg) == HAVREL_E_ARGUMENT,
        "open without paths");
  check(strcmp(msg, "havrel_open: no file to open") == 0, "open message");
  check(db == NULL, "no handle");

  check(havrel_parse_value("192.0.2.1", 9, &value) == HAVREL_OK, "parse");
  check(value.kind == HAVREL_KIND_IPV4 && value.ipv4 == 0xC0000201u,
        "parse result");
  check(strcmp(havrel_strerror(HAVREL_E_CHECKSUM), "checksum mismatch") == 0,
        "strerror");
  check(strcmp(havrel_version(), "1.3.0") == 0, "version");
  havrel_get_stats(NULL, &stats);
  check(stats.loaded == 0 && stats.generation == 0, "stats of nothing");
  /* The 0xff fill shows that a null snapshot still zeroes the size and checksum fields. */
  memset(&info, 0xff, sizeof info);
  info.struct_size = sizeof info;
  check(havrel_get_file_info(NULL, HAVREL_FILE_PREV, &info) == 0 &&
            info.size_bytes == 0 && info.content_crc32c == 0,
        "file info of nothing");
  counts.struct_size = sizeof counts;
  check(havrel_get_load_counts(NULL, HAVREL_FILE_PREV, &counts) ==
            HAVREL_E_ARGUMENT,
        "load counts without a handle");
  havrel_close(NULL);
  return failures == 0 ? 0 : 1;
}
