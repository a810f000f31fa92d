// Shared pieces of zavozer-db: how a subcommand reports bad input and bad
// usage, a line reader over a file or standard input, CSV field splitting,
// small number parsers, and progress on a terminal.
//
// Bad input throws input_error and bad usage throws usage_error; main()
// turns them into one line on standard error and exit status 1 or 2. No
// subcommand writes its output before all of its input has been read and
// checked, so a throw never leaves a partial or replaced file behind.
#ifndef ZAVOZER_TOOLS_DB_TOOL_H
#define ZAVOZER_TOOLS_DB_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reader/havrel.h"

// "FILE:LINE: message" (line 0: "FILE: message").
class input_error : public std::runtime_error {
 public:
  input_error(const std::string& file, uint64_t line, const std::string& what);
};

class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Subcommands: argv[0] is the subcommand's name. They return the exit
// status (0) or throw.
int run_threat(int argc, char** argv);
int run_overlay(int argc, char** argv);
int run_prev(int argc, char** argv);
int run_inspect(int argc, char** argv);
int run_lookup(int argc, char** argv);

// Prints one line "zavozer-db: FILE:LINE: warning: text" on stderr.
void warn_at(const std::string& file, uint64_t line, const std::string& text);

// Parses a value exactly as the daemon will, or throws input_error for a
// value the daemon could never look up (empty, over 4096 bytes, a NUL byte).
havrel_value parse_input_value(std::string_view value, const std::string& file,
                               uint64_t line);

// Reads a file (or standard input for "-") line by line through a large
// buffer. A line excludes its "\n" and a "\r" before it; the last line needs
// no newline. A line longer than 16 MiB is an input error.
class line_reader {
 public:
  explicit line_reader(const std::string& path);
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // False at the end of the input. The view stays valid until the next call.
  bool next(std::string_view* line);
  uint64_t line_number() const { return line_; }
  const std::string& name() const { return name_; }
  uint64_t bytes_read() const { return total_; }

 private:
  bool fill();

  std::string name_;
  int fd_ = -1;
  bool own_fd_ = false;
  bool eof_ = false;
  std::vector<char> buf_;
  size_t begin_ = 0;  // start of unread data in buf_
  size_t end_ = 0;    // end of data in buf_
  uint64_t line_ = 0;
  uint64_t total_ = 0;
};

// Splits one CSV record (RFC 4180: fields separated by commas, a field in
// double quotes may hold commas and "" for a quote). Quoted fields may not
// span lines. Returns false with *error set on a malformed record.
bool split_csv(std::string_view line, std::vector<std::string>* fields,
               std::string* error);

// Decimal digits only, no sign, no blanks; false when out of [0, max].
bool parse_decimal(std::string_view text, uint64_t max, uint64_t* out);

// Progress on standard error, only when it is a terminal: counts and a rate,
// rewritten in place at most a few times a second.
class progress {
 public:
  progress();
  void phase(const char* text);
  // Call often; prints only now and then.
  void tick(uint64_t values) {
    if (enabled_ && (values & 0xFFFF) == 0) report(values, false);
  }
  void done(uint64_t values);

 private:
  void report(uint64_t values, bool force);

  bool enabled_;
  double start_ = 0;
  double last_ = 0;
  std::string phase_;
};

#endif  // ZAVOZER_TOOLS_DB_TOOL_H
