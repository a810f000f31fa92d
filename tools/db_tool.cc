// Line reading, CSV records, option parsing, number parsing, progress and
// the error types shared by the subcommands of zavozer-db.
#include "db_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/vocab.h"

namespace {

constexpr size_t initial_buffer = 1 << 20;
constexpr size_t max_line = 16 << 20;

std::string located(const std::string& file, uint64_t line,
                    const std::string& what) {
  if (line == 0) return file + ": " + what;
  return file + ":" + std::to_string(line) + ": " + what;
}

// A monotonic clock keeps the progress rate steady if the wall clock is changed during a run.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

// The file, line, column and bare message are kept apart so with_column can rebuild the text with
// a column added.
input_error::input_error(const std::string& file, uint64_t line,
                         const std::string& what, uint64_t column)
    : std::runtime_error(located(file, line, what)),
      file_(file),
      line_(line),
      column_(column),
      message_(what) {}

std::string input_error::with_column() const {
  if (column_ == 0 || line_ == 0) return what();
  return file_ + ":" + std::to_string(line_) + ":" + std::to_string(column_) +
         ": " + message_;
}

void error_budget::skip(const input_error& e) {
  if (skipped_ >= max_ || e.line() == 0) throw e;
  ++skipped_;
  if (out_ != nullptr) {
    fprintf(out_, "zavozer-db: %s\n", e.with_column().c_str());
  }
}

// Prints nothing when no line was skipped; the plural "s" is dropped only for exactly one.
void error_budget::report() const {
  if (skipped_ == 0 || out_ == nullptr) return;
  fprintf(out_, "zavozer-db: skipped %llu bad line%s\n",
          static_cast<unsigned long long>(skipped_), skipped_ == 1 ? "" : "s");
}

// Builds getopt_long tables from the specs, hands each recognised option to take, and collects the
// remaining words as operands. Returns false after printing help, true otherwise; every bad option
// throws usage_error.
bool parse_options(int argc, char** argv, const char* help,
                   const std::vector<option_spec>& options,
                   const std::function<void(int id, const char* arg)>& take,
                   std::vector<std::string>* operands) {
  std::vector<option> longs;
  std::string shorts = ":h";  // ':' first: a missing argument returns ':'
  for (const option_spec& o : options) {
    longs.push_back({o.name, o.has_argument ? required_argument : no_argument,
                     nullptr, o.id});
    // Ids below 256 double as short letters. For example, 'o' with an argument adds "o:"; larger
    // ids exist only as long options.
    if (o.id < 256) {
      shorts.push_back(static_cast<char>(o.id));
      if (o.has_argument) shorts.push_back(':');
    }
  }
  // --help is always accepted, and the table ends with the all-zero entry getopt_long needs.
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({nullptr, 0, nullptr, 0});
  // Turning off getopt's own messages makes every mistake surface as a usage_error below.
  opterr = 0;
  optind = 0;  // 0, not 1: getopt_long starts afresh for each subcommand
  for (;;) {
    const int c =
        getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    // The word before optind is used only to phrase the error messages.
    const std::string given = argv[optind - 1];
    if (c == 'h') {
      fputs(help, stdout);
      return false;
    }
    if (c == ':') throw usage_error(given + " needs an argument");
    if (c == '?') {
      // Unknown short options name their letter. Long ones are cut at '=', so "--colour=red"
      // reports "unknown option --colour".
      if (optopt != 0 && optopt < 256 && given.compare(0, 2, "--") != 0) {
        throw usage_error(std::string("unknown option -") +
                          static_cast<char>(optopt));
      }
      throw usage_error("unknown option " + given.substr(0, given.find('=')));
    }
    // optarg is passed through unchanged; take_build_option reads it only for options declared
    // with an argument.
    take(c, optarg);
  }
  for (int i = optind; i < argc; ++i) operands->emplace_back(argv[i]);
  return true;
}

// --drop-colliding is offered only when the subcommand asks for it.
std::vector<option_spec> build_option_specs(bool colliding) {
  std::vector<option_spec> v = {
      {"output", true, 'o'},
      {"compare-with", true, opt_compare_with},
      {"max-shrink", true, opt_max_shrink},
      {"allow-shrink", false, opt_allow_shrink},
      {"mode", true, opt_mode},
      {"max-errors", true, opt_max_errors},
  };
  if (colliding) v.push_back({"drop-colliding", false, opt_drop_colliding});
  return v;
}

// Returns false for ids it does not know, so the caller can handle options of its own; a bad value
// throws usage_error.
bool take_build_option(int id, const char* arg, build_options* o) {
  switch (id) {
    case 'o':
      o->output = arg;
      if (o->output.empty()) throw usage_error("-o needs a file name");
      return true;
    case opt_compare_with:
      o->compare_with = arg;
      return true;
    case opt_max_shrink:
      if (!parse_decimal(arg, 100, &o->max_shrink_percent)) {
        throw usage_error("--max-shrink needs a percentage 0 to 100");
      }
      return true;
    case opt_allow_shrink:
      o->allow_shrink = true;
      return true;
    case opt_mode: {
      const std::string_view m = arg;
      uint64_t mode = 0;
      // Takes one to four octal digits. For example, "0640" gives 6*64 + 4*8 = 416, and the
      // largest, "7777", is 4095. A digit outside 0–7 clears ok, so the value is thrown away.
      bool ok = !m.empty() && m.size() <= 4;
      for (char c : m) {
        ok = ok && c >= '0' && c <= '7';
        mode = mode * 8 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) throw usage_error("--mode needs octal permissions like 0640");
      o->mode = static_cast<int>(mode);
      return true;
    }
    case opt_max_errors:
      if (!parse_decimal(arg, UINT64_MAX / 2, &o->max_errors)) {
        throw usage_error("--max-errors needs a number");
      }
      return true;
    case opt_drop_colliding:
      o->drop_colliding = true;
      return true;
    default:
      return false;
  }
}

void warn_at(const std::string& file, uint64_t line, const std::string& text) {
  fprintf(stderr, "zavozer-db: %s\n",
          located(file, line, "warning: " + text).c_str());
}

// "-" reads standard input, shown as "<stdin>" in messages; descriptor 0 is not owned, so it is
// never closed.
line_reader::line_reader(const std::string& path)
    : name_(path == "-" ? "<stdin>" : path), buf_(initial_buffer) {
  if (path == "-") {
    fd_ = 0;
    return;
  }
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw input_error(name_, 0, strerror(errno));
  own_fd_ = true;
}

// The bytes are copied into buf_ on the first fill, so next can write its terminating zeros
// without touching the caller's memory.
line_reader::line_reader(const std::string& name, std::string_view bytes)
    : name_(name), memory_(bytes), from_memory_(true) {}

line_reader::~line_reader() {
  if (own_fd_) close(fd_);
}

// Moves the unread tail to the front, grows the buffer when the tail fills
// it, and reads more. False when nothing more could be read.
bool line_reader::fill() {
  // eof_ stays set: once input has ended, every later fill returns false at once.
  if (eof_) return false;
  if (from_memory_) {
    // The whole input is one buffer; there is never more to read.
    if (buf_.empty() && !memory_.empty()) {
      buf_.assign(memory_.begin(), memory_.end());
      end_ = buf_.size();
      total_ = buf_.size();
      return true;
    }
    eof_ = true;
    return false;
  }
  // Moving the tail overwrites earlier bytes, so a line view from next is valid only until the
  // following call.
  if (begin_ > 0) {
    memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer grows only when one unfinished line fills it: 1, 2, 4, 8, then 16 MiB. A full 16
  // MiB buffer throws, naming the number that line would get.
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_line) {
      throw input_error(name_, line_ + 1, "line longer than 16 MiB");
    }
    buf_.resize(buf_.size() * 2);
  }
  for (;;) {
    // Only the free space is read into. EINTR is retried, and one short read is enough to return
    // true.
    ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw input_error(name_, 0, strerror(errno));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    total_ += static_cast<uint64_t>(n);
    return true;
  }
}

bool line_reader::next(std::string_view* line) {
  // Done once: fills until at least 3 bytes are held or input ends, and drops EF BB BF only at the
  // very start. So the 2-byte "\xEF\xBB" stays as a line.
  if (!bom_checked_) {
    bom_checked_ = true;
    while (end_ - begin_ < 3 && fill()) {
    }
    if (end_ - begin_ >= 3 &&
        memcmp(buf_.data() + begin_, "\xEF\xBB\xBF", 3) == 0) {
      begin_ += 3;
    }
  }
  // scanned marks where the newline search resumes, so bytes already searched are not searched
  // again after each fill.
  size_t scanned = begin_;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = end_ > scanned
                         ? memchr(buf_.data() + scanned, '\n', end_ - scanned)
                         : nullptr;
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      begin_ += len + 1;
      // "a\r\n" gives "a"; a '\r' anywhere else in the line is kept.
      if (len > 0 && start[len - 1] == '\r') --len;
      // The '\n' or '\r' after the line becomes a zero, so the view's data is also a C string.
      buf_[static_cast<size_t>(start - buf_.data()) + len] = '\0';
      *line = std::string_view(start, len);
      ++line_;
      return true;
    }
    // fill may move the tail to offset 0, so the searched length is saved relative to begin_ and
    // rebased afterwards.
    const size_t scanned_rel = end_ - begin_;
    if (!fill()) break;
    scanned = begin_ + scanned_rel;
  }
  // Input ending just after a newline adds no extra line, so "\n\n" yields two empty lines, not
  // three.
  if (begin_ == end_) return false;
  if (end_ == buf_.size()) buf_.push_back('\0');  // room for the 0 after it
  // start is taken after the push_back, since growing the vector can move its storage.
  const char* start = buf_.data() + begin_;
  size_t len = end_ - begin_;
  begin_ = end_;
  if (start[len - 1] == '\r') --len;
  buf_[static_cast<size_t>(start - buf_.data()) + len] = '\0';
  *line = std::string_view(start, len);
  ++line_;
  return true;
}

// Splits one record on commas, turning "" inside quotes into a single quote. open turns true only
// when the record ends inside a quoted field, so the caller can join the next line. An empty
// record gives one empty field, and "a," gives {"a", ""}.
bool split_csv(std::string_view record, std::vector<std::string>* fields,
               std::string* error, bool* open) {
  fields->clear();
  if (open != nullptr) *open = false;
  size_t i = 0;
  for (;;) {
    std::string field;
    if (i < record.size() && record[i] == '"') {
      ++i;
      for (;;) {
        if (i >= record.size()) {
          if (open != nullptr) *open = true;
          *error = "quoted field not closed at the end of the input";
          return false;
        }
        if (record[i] == '"') {
          if (i + 1 < record.size() && record[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(record[i++]);
      }
      // Only a comma or the end may follow a closing quote, so "\"a\"b" fails.
      if (i < record.size() && record[i] != ',') {
        *error = "text after a closing quote";
        return false;
      }
    } else {
      size_t comma = record.find(',', i);
      if (comma == std::string_view::npos) comma = record.size();
      field.assign(record.substr(i, comma - i));
      if (field.find('"') != std::string::npos) {
        *error = "quote inside an unquoted field";
        return false;
      }
      i = comma;
    }
    fields->push_back(std::move(field));
    if (i >= record.size()) return true;
    ++i;  // the comma
  }
}

bool csv_reader::next(std::vector<std::string>* fields, uint64_t* line,
                      std::string* error) {
  std::string_view text;
  error->clear();
  if (!in_.next(&text)) return false;
  *line = in_.line_number();
  // An empty line gives no fields, not the single empty field split_csv would return.
  if (text.empty()) {
    fields->clear();
    return true;
  }
  bool open = false;
  if (split_csv(text, fields, error, &open)) return true;
  // Any other split error is returned with true and *error set.
  if (!open) return true;
  // A quoted field goes on over the next lines.
  record_.assign(text);
  while (open) {
    // If the input ends while the field is still open, the open-quote error from the last split
    // stands, and the following call returns false.
    if (!in_.next(&text)) return true;  // *error says the field is open
    if (record_.size() + text.size() >= max_line) {
      throw input_error(in_.name(), *line, "CSV record longer than 16 MiB");
    }
    record_.push_back('\n');
    record_.append(text);
    error->clear();
    // The whole joined record is split again each time; open and *error carry the outcome, so the
    // return value is not needed.
    split_csv(record_, fields, error, &open);
  }
  return true;
}

// Accepts bare digits only, with no sign or blanks. The 19-digit cap keeps v below 10^19, under
// 2^64. For example, "100" with max 100 passes and "101" fails; *out is untouched on failure.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Progress shows only when standard error is a terminal.
progress::progress() : enabled_(isatty(2) != 0) {
  start_ = last_ = now_seconds();
}

// "\r\033[K" returns to the start of the line and clears it, so each message replaces the last.
void progress::phase(const char* text) {
  phase_ = text;
  if (enabled_) {
    fprintf(stderr, "\r\033[Kzavozer-db: %s", text);
    fflush(stderr);
  }
}

// At most four updates a second unless forced. The rate is averaged over the whole time since
// construction.
void progress::report(uint64_t values, bool force) {
  const double t = now_seconds();
  if (!force && t - last_ < 0.25) return;
  last_ = t;
  const double elapsed = t - start_;
  fprintf(stderr, "\r\033[Kzavozer-db: %s: %llu values, %.0f values/s",
          phase_.c_str(), static_cast<unsigned long long>(values),
          elapsed > 0 ? static_cast<double>(values) / elapsed : 0.0);
  fflush(stderr);
}

// Forces a final figure and ends the line, so later output starts on a fresh line.
void progress::done(uint64_t values) {
  if (!enabled_) return;
  report(values, true);
  fprintf(stderr, "\n");
}

havrel_value parse_input_value(std::string_view value, const std::string& file,
                               uint64_t line) {
  havrel_value v;
  const int status = havrel_parse_value(value.data(), value.size(), &v);
  if (status == HAVREL_E_TOO_LONG) {
    throw input_error(
        file, line,
        "value of " + std::to_string(value.size()) + " bytes; at most 4096");
  }
  if (status != HAVREL_OK) {
    throw input_error(file, line,
                      value.empty() ? "empty value" : "value holds a NUL byte");
  }
  // Values are matched byte for byte: " evil.example" would never answer a
  // client asking for "evil.example".
  static constexpr std::string_view blanks = " \t\r\n\v\f";
  // After the checks above, a value with blanks at either end is refused; the message quotes at
  // most its first 100 bytes.
  if (blanks.find(value.front()) != std::string_view::npos ||
      blanks.find(value.back()) != std::string_view::npos) {
    throw input_error(file, line,
                      "\"" + std::string(value.substr(0, 100)) +
                          "\": value has leading or trailing blanks");
  }
  return v;
}

// Returns the nonzero kind for an IPv4 or IPv6 address and 0 for text or a parse failure; only the
// matching out-parameter is written. IPv6 bytes are packed first-byte-most-significant.
int address_of(std::string_view text, uint32_t* v4, unsigned __int128* v6) {
  havrel_value v;
  if (text.empty() ||
      havrel_parse_value(text.data(), text.size(), &v) != HAVREL_OK) {
    return 0;
  }
  if (v.kind == HAVREL_KIND_IPV4) *v4 = v.ipv4;
  if (v.kind == HAVREL_KIND_IPV6) {
    unsigned __int128 a = 0;
    for (uint8_t b : v.ipv6) a = a << 8 | b;
    *v6 = a;
  }
  return v.kind == HAVREL_KIND_TEXT ? 0 : v.kind;
}

bool is_address_block(std::string_view value) {
  uint32_t a4 = 0;
  unsigned __int128 a6 = 0;
  const size_t slash = value.rfind('/');
  if (slash != std::string_view::npos) {
    return address_of(value.substr(0, slash), &a4, &a6) != 0;
  }
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return false;
  return address_of(value.substr(0, dash), &a4, &a6) != 0 &&
         address_of(value.substr(dash + 1), &a4, &a6) != 0;
}

// Walks the 16 single bits from 1 to 0x8000, skips bits with no name and joins the rest with ", ".
std::string category_names() {
  std::string out;
  for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1) {
    const char* name = category_name(bit);
    if (name == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}
