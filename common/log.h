// Diagnostics and whole-file reading: every line the daemon writes to
// standard error goes through log_msg, one write per line, so lines from
// several threads never mix.
#ifndef ZAVOZER_COMMON_LOG_H
#define ZAVOZER_COMMON_LOG_H

#include <stddef.h>
#include <sys/stat.h>

// Size of every message buffer the daemon hands to a fallible operation.
constexpr size_t msg_buffer_size = 512;

// Formats a reason into a message buffer of msg_buffer_size bytes (cut and
// always terminated).
void format_msg(char* msg, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "zavozer: <message>\n" to standard error (message cut at 1023 bytes).
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// log_msg, then exit(1). Frees nothing.
[[noreturn]] void die(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// Reads a whole regular file of at most `limit` bytes. Returns an owned
// buffer of size + 1 bytes (NUL after the data; free() it), or nullptr with
// the reason, path first, in msg (msg_buffer_size bytes). `size` and `st`
// may be null.
char* read_whole_file(const char* path, size_t limit, size_t* size,
                      struct stat* st, char* msg);

#endif  // ZAVOZER_COMMON_LOG_H
