// A scratch directory per test and the few files the daemon tests need:
// configurations, key files and the smallest valid prevalence file.
#ifndef ZAVOZER_TESTS_DAEMON_FILES_H
#define ZAVOZER_TESTS_DAEMON_FILES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "format/layout.h"

class scratch_dir {
 public:
  scratch_dir() {
    char templ[] = "/tmp/zavozer-test-XXXXXX";
    const char* made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` with exactly `mode` (no umask), returns the
  // full path.
  std::string write(const std::string& name, const std::string& content,
                    mode_t mode = 0600) const {
    const std::string full = at(name);
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << full;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, content.data(), content.size()),
                static_cast<ssize_t>(content.size()));
      close(fd);
    }
    EXPECT_EQ(chmod(full.c_str(), mode), 0);
    return full;
  }

 private:
  std::string path_;
};

// The smallest prevalence file the reader accepts: an 80-byte header
// (magic, version 3, one slot, the slot table right after the header) and
// one empty 16-byte slot.
inline std::string minimal_prev_file() {
  using namespace prev_layout;
  std::string bytes(header_size + slot::size, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
  store_u32le(p + off_magic, magic);
  store_u32le(p + off_version, version);
  store_u32le(p + off_slot_count, 1);
  store_u64le(p + off_table, header_size);
  return bytes;
}

// A key line with a digest that is valid hex; `n` keeps digests distinct.
inline std::string key_line(const std::string& name, unsigned n,
                            const std::string& grants = "") {
  char digest[65];
  snprintf(digest, sizeof digest, "%064x", n);
  std::string line = name + " " + digest;
  if (!grants.empty()) line += " " + grants;
  return line + "\n";
}

#endif  // ZAVOZER_TESTS_DAEMON_FILES_H
