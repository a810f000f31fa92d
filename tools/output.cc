// The shrink guard and the final write of zavozer-db's building commands.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "format/layout.h"
#include "reader/havrel.h"
#include "writer/atomic_file.h"

namespace {

// CLOCK_MONOTONIC keeps the build time reported by seconds() from jumping when the wall clock is
// set while a build runs.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The "" after the switch is reached only for a value outside the three enumerators; the names go
// into refusal messages.
const char* kind_name(file_kind kind) {
  switch (kind) {
    case file_kind::thrt:
      return "threat file";
    case file_kind::overlay:
      return "overlay file";
    case file_kind::prev:
      return "prevalence file";
  }
  return "";
}

// A read-only mapping of a whole file; empty when the file is empty.
class mapped {
 public:
  // A zero-length mmap fails, so an empty file is never mapped and counts as mapped; a failed mmap
  // leaves data_ null, which ok() reports.
  explicit mapped(int fd, size_t size) : size_(size) {
    if (size_ == 0) return;
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
  }
  ~mapped() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  }
  mapped(const mapped&) = delete;
  mapped& operator=(const mapped&) = delete;
  bool ok() const { return data_ != nullptr || size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_;
};

// Validates `path` as a file of `kind` through the reader library; the
// library's message when it is not one.
std::optional<std::string> refusal_of(const std::string& path, file_kind kind) {
  // The path goes into the field of its kind and the other two get "". The database is closed at
  // once because only the verdict and its message matter here.
  havrel_options o{};
  o.struct_size = sizeof o;
  o.flags = HAVREL_OPEN_MAP_FILES;
  o.thrt_path = kind == file_kind::thrt ? path.c_str() : "";
  o.overlay_path = kind == file_kind::overlay ? path.c_str() : "";
  o.prev_path = kind == file_kind::prev ? path.c_str() : "";
  havrel_db* db = nullptr;
  char msg[512] = "";
  const int status = havrel_open(&db, &o, msg, sizeof msg);
  if (db != nullptr) havrel_close(db);
  if (status == HAVREL_OK) return std::nullopt;
  // The library's own message is preferred; havrel_strerror is the fallback when it wrote none.
  return msg[0] != '\0' ? std::string(msg)
                        : std::string(havrel_strerror(status));
}

}  // namespace

// A header too short to hold the counts gives 0. Overlay and prevalence files keep their count in
// the header. A threat file counts its IPv4 and IPv6 ranges plus every hash slot whose record is
// not the empty marker; if the slot table would run past the end of `bytes`, only the range counts
// are returned.
uint64_t count_entries(file_kind kind, std::span<const uint8_t> bytes) {
  const uint8_t* f = bytes.data();
  switch (kind) {
    case file_kind::overlay:
      if (bytes.size() < overlay_layout::off_count + 4) return 0;
      return load_u32le(f + overlay_layout::off_count);
    case file_kind::prev:
      if (bytes.size() < prev_layout::off_entries + 4) return 0;
      return load_u32le(f + prev_layout::off_entries);
    case file_kind::thrt: {
      using namespace thrt_layout;
      if (bytes.size() < header_size) return 0;
      uint64_t n = uint64_t{load_u32le(f + off_ipv4_range_count)} +
                   load_u32le(f + off_ipv6_range_count);
      const uint64_t slots = load_u32le(f + off_hash_slot_count);
      const uint64_t at = load_u64le(f + off_hash_slots);
      // Subtract, don't add: a hostile header could wrap at + slots * size.
      if (at > bytes.size() || slots > (bytes.size() - at) / slot::size) {
        return n;
      }
      for (uint64_t s = 0; s < slots; ++s) {
        const uint8_t* e = f + at + s * slot::size;
        if (load_u32le(e + slot::record) != slot::empty_record) ++n;
      }
      return n;
    }
  }
  return 0;
}

output_file::output_file(const build_options& options, file_kind kind)
    : options_(options), kind_(kind), start_(now_seconds()) {
  // With --compare-with unset, the reference is the output path itself, the file about to be
  // replaced.
  reference_ =
      options.compare_with.empty() ? options.output : options.compare_with;
  // With --allow-shrink nothing is read: reference_entries_ stays empty, so publish() skips the
  // shrink check.
  if (options.allow_shrink) return;
  const int fd = open(reference_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;  // a first build: nothing to lose
  // A reference that cannot be read is reported once the input has been
  // read, so that bad input is named first.
  auto refuse = [&](const std::string& why) {
    reference_problem_ = reference_ + ": cannot compare the new " +
                         kind_name(kind) + " with it: " + why +
                         "; --allow-shrink replaces it without comparing";
  };
  if (fd < 0) {
    refuse(strerror(errno));
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    refuse("not a regular file");
    return;
  }
  // The reader library opens the reference again by name, so the file is validated before this
  // descriptor is mapped and counted.
  if (std::optional<std::string> why = refusal_of(reference_, kind)) {
    close(fd);
    refuse(*why);
    return;
  }
  mapped m(fd, static_cast<size_t>(st.st_size));
  close(fd);
  if (!m.ok()) {
    refuse(strerror(errno));
    return;
  }
  reference_entries_ = count_entries(kind, m.bytes());
}

// The writer loops because write() may take only part of the buffer, and it retries a call
// interrupted by a signal.
void output_file::publish(const std::vector<uint8_t>& bytes) {
  publish(count_entries(kind_, bytes),
          [&](int fd, const std::string& temp, std::string* error) {
            const uint8_t* p = bytes.data();
            size_t n = bytes.size();
            while (n > 0) {
              const ssize_t w = write(fd, p, n);
              if (w < 0 && errno == EINTR) continue;
              if (w < 0) {
                *error = temp + ": " + strerror(errno);
                return false;
              }
              p += w;
              n -= static_cast<size_t>(w);
            }
            return true;
          });
}

void output_file::publish(
    uint64_t new_n, const std::function<bool(int fd, const std::string& temp,
                                             std::string* error)>& produce) {
  // A reference problem found by the constructor is raised only here, after the whole input has
  // been read and checked.
  if (!reference_problem_.empty()) {
    throw status_error(exit_refused, reference_problem_);
  }
  if (reference_entries_) {
    const uint64_t old_n = *reference_entries_;
    // A new file with more entries than the old loses nothing (lost is 0).
    const uint64_t lost = old_n > new_n ? old_n - new_n : 0;
    // The emptied case refuses even when --max-shrink is 100 or more, where the percentage test
    // alone would let an empty file through.
    const bool emptied = new_n == 0 && old_n > 0;
    // lost / old > max / 100, in integers that cannot overflow.
    const bool too_much =
        old_n > 0 &&
        static_cast<unsigned __int128>(lost) * 100 >
            static_cast<unsigned __int128>(old_n) * options_.max_shrink_percent;
    if (emptied || too_much) {
      throw status_error(
          exit_refused,
          options_.output + ": refused: the new " + kind_name(kind_) +
              " holds " + std::to_string(new_n) + " entries, " + reference_ +
              " holds " + std::to_string(old_n) +
              (emptied ? "; an empty file never replaces a non-empty one"
                       : "; more than " +
                             std::to_string(options_.max_shrink_percent) +
                             " % would be lost") +
              " (--allow-shrink if this is meant); " + options_.output +
              " is unchanged");
    }
  }
  atomic_options o;
  o.mode = options_.mode;
  std::string error;
  // Each outcome of the atomic write maps to one exit status: a failed write leaves the output as
  // it was (exit 1); a file in place whose directory was not flushed gives exit 3.
  switch (write_file_atomic(options_.output, produce, o, &error)) {
    case atomic_outcome::written:
      return;
    case atomic_outcome::failed:
      throw status_error(exit_bad_input, options_.output + ": " + error);
    case atomic_outcome::written_not_durable:
      throw status_error(exit_not_durable,
                         options_.output +
                             ": the new file is in place, but its directory " +
                             "could not be flushed (" + error +
                             "): after a crash the old file may come back");
  }
}

double output_file::seconds() const { return now_seconds() - start_; }
