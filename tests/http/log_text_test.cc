// Escaping of client text in log lines, and the library's messages written
// through http_logger, which may quote a request.
#include "http/log_text.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "http/handler.h"

namespace {

// Each out_size counts the terminating NUL, and an escape is written whole or not at all: for
// "ab\x1b", size 6 leaves room for "ab" only, while size 7 fits "ab\x1b" (six characters) plus the
// NUL; the return value excludes the NUL.
TEST(log_text, escapes_everything_but_printable_ascii) {
  struct escape_case {
    std::string in;
    size_t out_size;
    std::string out;
  };
  const escape_case cases[] = {
      {"GET /v1/db ~!", 64, "GET /v1/db ~!"},
      {std::string("a\0b", 3), 64, "a\\x00b"},
      {"\r\n\t\x1b\x7f\x80\xff", 64, "\\x0d\\x0a\\x09\\x1b\\x7f\\x80\\xff"},
      {"back\\slash", 64, "back\\x5cslash"},
      // Cut where the next piece would not fit whole.
      {"ab\x1b", 6, "ab"},
      {"ab\x1b", 7, "ab\\x1b"},
      {"abc", 1, ""},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.out);
    char out[64];
    // Prefilling with '#' makes any unterminated or overlong output show up in the string
    // comparison.
    memset(out, '#', sizeof out);
    size_t n = escape_for_log(c.in, out, c.out_size);
    EXPECT_EQ(n, c.out.size());
    EXPECT_EQ(std::string(out), c.out);
  }
}

TEST(log_text, method_is_cut_at_32_bytes) {
  char out[logged_method_size];
  method_for_log(std::string(32, 'M').c_str(), out);
  EXPECT_EQ(std::string(out), std::string(32, 'M'));
  method_for_log(std::string(33, 'M').c_str(), out);
  EXPECT_EQ(std::string(out), std::string(32, 'M') + "...");
  // The largest output: 32 bytes escaped to four characters each, plus "...", is 131 characters
  // before the NUL.
  const std::string worst(1000, '\x1b');
  method_for_log(worst.c_str(), out);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "\\x1b";
  EXPECT_EQ(std::string(out), expected + "...");
}

// Calls http_logger as libmicrohttpd would and returns what reached
// standard error.
std::string logged_by_library(const char* fmt, ...) {
  // Flushing first keeps earlier buffered output out of the captured file.
  fflush(stderr);
  FILE* sink = tmpfile();
  if (sink == nullptr) return "tmpfile failed";
  // Descriptor 2 is saved so the real standard error can be restored afterwards.
  const int saved = dup(2);
  dup2(fileno(sink), 2);
  va_list ap;
  va_start(ap, fmt);
  http_logger(nullptr, fmt, ap);
  va_end(ap);
  // Flushing before restoring descriptor 2 makes sure the logger's text reaches the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // The writes left the file position at the end.
  rewind(sink);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  fclose(sink);
  return text;
}

// A trailing CRLF becomes one newline, while CR and LF inside an argument are escaped, so a quoted
// request cannot start a forged log line.
TEST(log_text, library_messages_are_escaped_and_one_line) {
  EXPECT_EQ(logged_by_library("Error processing '%s'.\r\n", "GET"),
            "zavozer: http: Error processing 'GET'.\n");
  EXPECT_EQ(
      logged_by_library("Bad header `%s'\n", "X\r\nzavozer: forged\x1b[2J"),
      "zavozer: http: Bad header `X\\x0d\\x0azavozer: forged\\x1b[2J'\n");
}

}  // namespace
