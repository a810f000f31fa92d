// Shared pieces of zavozer-db: how a subcommand reports bad input and bad
// usage, the option parser every subcommand uses, a line reader over a file
// or standard input, CSV records, small number parsers, and progress on a
// terminal.
//
// Bad input throws input_error and bad usage throws usage_error; main()
// turns them into one line on standard error and exit status 1 or 2, and a
// status_error into its own line and status. No subcommand writes its output
// before all of its input has been read and checked, so a throw never leaves
// a partial or replaced file behind; the one exception is exit_not_durable,
// thrown after the rename, which says so.
#ifndef ZAVOZER_TOOLS_DB_TOOL_H
#define ZAVOZER_TOOLS_DB_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reader/havrel.h"

// The exit statuses of zavozer-db; the usage text, the manual page and the
// README list the same.
enum exit_status : int {
  exit_ok = 0,
  // Bad input or a failed write: the output is untouched.
  exit_bad_input = 1,
  exit_usage = 2,
  // The new output is in place, but its directory could not be flushed.
  exit_not_durable = 3,
  // The new output would have lost too much of the file it replaces; the
  // old file is untouched.
  exit_refused = 4,
};

// "FILE:LINE: message" (line 0: "FILE: message"). The column, where a JSON
// parser gives one, is kept apart: the skipped-line reports show it.
class input_error : public std::runtime_error {
 public:
  input_error(const std::string& file, uint64_t line, const std::string& what,
              uint64_t column = 0);
  uint64_t line() const { return line_; }
  // "FILE:LINE:COLUMN: message", or what() without a column.
  std::string with_column() const;

 private:
  std::string file_;
  uint64_t line_;
  uint64_t column_;
  std::string message_;
};

class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure with its own exit status; what() is the whole line after
// "zavozer-db: ".
class status_error : public std::runtime_error {
 public:
  status_error(exit_status status, const std::string& what)
      : std::runtime_error(what), status_(status) {}
  exit_status status() const { return status_; }

 private:
  exit_status status_;
};

// --max-errors N: up to N bad lines are reported, with their column where
// there is one, and skipped; the next one ends the run as the first would
// without the option (N = 0, the default).
class error_budget {
 public:
  // `out` receives the reports; nullptr keeps them quiet (fuzzing).
  explicit error_budget(uint64_t max_errors, FILE* out = stderr)
      : max_(max_errors), out_(out) {}
  // Reports the line and skips it, or throws `e` when the budget is spent.
  void skip(const input_error& e);
  uint64_t skipped() const { return skipped_; }
  // "zavozer-db: skipped N bad lines" when any were.
  void report() const;

 private:
  uint64_t max_;
  FILE* out_;
  uint64_t skipped_ = 0;
};

// Options of a subcommand, parsed with getopt_long: "-oFILE", "-o FILE",
// "--output=FILE", "--output FILE" and "--" all work the same in every
// subcommand. `take` gets each option's value (the long option's `val`, see
// below) and its argument (nullptr for flags); the operands are returned in
// order. "-h" and "--help" print `help` and return false.
struct option_spec {
  const char* name;  // long name
  bool has_argument;
  int id;  // a short option's letter, or a number from 256 up
};
bool parse_options(int argc, char** argv, const char* help,
                   const std::vector<option_spec>& options,
                   const std::function<void(int id, const char* arg)>& take,
                   std::vector<std::string>* operands);

// The options that every building subcommand takes (threat, overlay,
// prev): where the output goes and what may replace what.
struct build_options {
  std::string output;        // -o
  std::string compare_with;  // --compare-with; empty: the output itself
  uint64_t max_shrink_percent = 50;
  bool allow_shrink = false;
  int mode = -1;  // --mode; -1: the replaced file's mode, or the umask's
  uint64_t max_errors = 0;
  bool drop_colliding = false;  // threat and prev only
};
enum build_option_id : int {
  opt_compare_with = 256,
  opt_max_shrink,
  opt_allow_shrink,
  opt_mode,
  opt_max_errors,
  opt_drop_colliding,
  opt_first_own,  // the subcommand's own options start here
};
// The shared options; `colliding` adds --drop-colliding.
std::vector<option_spec> build_option_specs(bool colliding);
// Handles one of the shared options; false when `id` is not one of them.
bool take_build_option(int id, const char* arg, build_options* o);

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
// value the daemon could never look up (empty, over 4096 bytes, a NUL byte)
// or one that leading or trailing blanks keep from matching what clients
// send.
havrel_value parse_input_value(std::string_view value, const std::string& file,
                               uint64_t line);

// Reads `text` as an IPv4 or IPv6 address: HAVREL_KIND_IPV4 or
// HAVREL_KIND_IPV6 with the address (IPv6 as a 128-bit number), 0 when it
// is none.
int address_of(std::string_view text, uint32_t* v4, unsigned __int128* v6);

// True for a CIDR block ("192.0.2.0/24", any prefix text) or a range of two
// addresses ("192.0.2.1-192.0.2.9"): values that only the range tables of
// a threat file can hold.
bool is_address_block(std::string_view value);

// "attack, malware, ..., proxy": the category names, for messages.
std::string category_names();

// Reads a file (or standard input for "-") line by line through a large
// buffer. A line excludes its "\n" and a "\r" before it; the last line needs
// no newline. A line longer than 16 MiB is an input error.
// A UTF-8 byte-order mark at the start of the input is dropped.
class line_reader {
 public:
  explicit line_reader(const std::string& path);
  // Reads `bytes` as if they were a file named `name` (fuzzing, tests).
  line_reader(const std::string& name, std::string_view bytes);
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // False at the end of the input. The view stays valid until the next
  // call, and the byte after it is 0 (where the line break was), so that a
  // parser may read the line as a C string.
  bool next(std::string_view* line);
  uint64_t line_number() const { return line_; }
  const std::string& name() const { return name_; }
  uint64_t bytes_read() const { return total_; }

 private:
  bool fill();

  std::string name_;
  std::string_view memory_;  // the in-memory input, if any
  bool from_memory_ = false;
  bool bom_checked_ = false;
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
// double quotes may hold commas, line breaks and "" for a quote). Returns
// false with *error set on a malformed record; *open is set (when given) if
// the record ends inside a quoted field, so that the next line continues it.
bool split_csv(std::string_view record, std::vector<std::string>* fields,
               std::string* error, bool* open = nullptr);

// CSV records over a line reader: a quoted field may run over several
// lines (joined with "\n"); a record is numbered by its first line.
class csv_reader {
 public:
  explicit csv_reader(line_reader& in) : in_(in) {}
  // False at the end of the input. Otherwise *line is the record's first
  // line and either *error is empty and *fields holds the record (no fields
  // at all for an empty line) or *error says what is wrong with it. A
  // record over 16 MiB throws input_error.
  bool next(std::vector<std::string>* fields, uint64_t* line,
            std::string* error);

 private:
  line_reader& in_;
  std::string record_;
};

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
