// Line reading, CSV splitting, number parsing, progress and the error types
// shared by the subcommands of zavozer-db.
#include "db_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t initial_buffer = 1 << 20;
constexpr size_t max_line = 16 << 20;

std::string located(const std::string& file, uint64_t line,
                    const std::string& what) {
  if (line == 0) return file + ": " + what;
  return file + ":" + std::to_string(line) + ": " + what;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

input_error::input_error(const std::string& file, uint64_t line,
                         const std::string& what)
    : std::runtime_error(located(file, line, what)) {}

void warn_at(const std::string& file, uint64_t line, const std::string& text) {
  fprintf(stderr, "zavozer-db: %s\n",
          located(file, line, "warning: " + text).c_str());
}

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

line_reader::~line_reader() {
  if (own_fd_) close(fd_);
}

// Moves the unread tail to the front, grows the buffer when the tail fills
// it, and reads more. False when nothing more could be read.
bool line_reader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_line) {
      throw input_error(name_, line_ + 1, "line longer than 16 MiB");
    }
    buf_.resize(buf_.size() * 2);
  }
  for (;;) {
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
  size_t scanned = begin_;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      begin_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
      *line = std::string_view(start, len);
      ++line_;
      return true;
    }
    const size_t scanned_rel = end_ - begin_;
    if (!fill()) break;
    scanned = begin_ + scanned_rel;
  }
  if (begin_ == end_) return false;
  const char* start = buf_.data() + begin_;
  size_t len = end_ - begin_;
  begin_ = end_;
  if (start[len - 1] == '\r') --len;
  *line = std::string_view(start, len);
  ++line_;
  return true;
}

bool split_csv(std::string_view line, std::vector<std::string>* fields,
               std::string* error) {
  fields->clear();
  size_t i = 0;
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          *error = "quoted field not closed on its line";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(line[i++]);
      }
      if (i < line.size() && line[i] != ',') {
        *error = "text after a closing quote";
        return false;
      }
    } else {
      size_t comma = line.find(',', i);
      if (comma == std::string_view::npos) comma = line.size();
      field.assign(line.substr(i, comma - i));
      if (field.find('"') != std::string::npos) {
        *error = "quote inside an unquoted field";
        return false;
      }
      i = comma;
    }
    fields->push_back(std::move(field));
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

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

progress::progress() : enabled_(isatty(2) != 0) {
  start_ = last_ = now_seconds();
}

void progress::phase(const char* text) {
  phase_ = text;
  if (enabled_) {
    fprintf(stderr, "\r\033[Kzavozer-db: %s", text);
    fflush(stderr);
  }
}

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
  return v;
}
