// Diagnostics and whole-file reading.
//
// Every diagnostic is formatted into a stack buffer first and then written
// with one fprintf on stderr: the stream's own lock keeps lines from several
// threads whole, and nothing here allocates, so log_msg is safe to call from
// the HTTP pool threads while the main thread logs a reload.
//
// read_whole_file is the one way the daemon reads a small file (the
// configuration, the key file, the TLS files). Every reason it gives starts
// with the path, so callers only add their own prefix.
#include "common/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t line_buffer_size = 1024;

void write_line(const char* fmt, va_list ap) {
  char line[line_buffer_size];
  vsnprintf(line, sizeof line, fmt, ap);
  fprintf(stderr, "zavozer: %s\n", line);
}

// A descriptor that closes itself on every way out of read_whole_file.
struct unique_fd {
  int fd;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void log_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(fmt, ap);
  va_end(ap);
}

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(fmt, ap);
  va_end(ap);
  exit(1);
}

char* read_whole_file(const char* path, size_t limit, size_t* size,
                      struct stat* st, char* msg) {
  if (size) *size = 0;
  msg[0] = '\0';

  // O_NONBLOCK so that a FIFO without a writer (or a device) cannot hold
  // start-up or a reload in open(); such paths are refused right below, and
  // for a regular file the flag changes nothing about read().
  unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    format_msg(msg, "%s: %s", path, strerror(errno));
    return nullptr;
  }

  struct stat file_st;
  if (fstat(file.fd, &file_st) != 0 || !S_ISREG(file_st.st_mode)) {
    format_msg(msg, "%s: not a regular file", path);
    return nullptr;
  }
  if (file_st.st_size < 0 || static_cast<uint64_t>(file_st.st_size) > limit) {
    format_msg(msg, "%s: larger than %zu bytes", path, limit);
    return nullptr;
  }
  const size_t file_size = static_cast<size_t>(file_st.st_size);

  char* data = static_cast<char*>(malloc(file_size + 1));
  if (!data) {
    format_msg(msg, "%s: out of memory", path);
    return nullptr;
  }

  // Only the bytes fstat promised: a file that grows meanwhile is read as it
  // was, one that shrinks is a short read.
  size_t done = 0;
  while (done < file_size) {
    ssize_t n = read(file.fd, data + done, file_size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < file_size) {
    free(data);
    format_msg(msg, "%s: short read", path);
    return nullptr;
  }

  data[file_size] = '\0';
  if (size) *size = file_size;
  if (st) *st = file_st;
  return data;
}

void format_msg(char* msg, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, msg_buffer_size, fmt, ap);
  va_end(ap);
}
