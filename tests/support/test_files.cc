/*
 * Implements the file helpers declared in the header. Each I/O failure prints the errno message
 * with perror and aborts the whole test binary instead of returning a status, so callers never
 * check results. temp_dir makes a unique directory with mkdtemp, falling back to /tmp when TMPDIR
 * is unset or empty.
 */
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "format/crc32c.h"
#include "format/layout.h"

namespace {

[[noreturn]] void fatal(const std::string& what) {
  perror(what.c_str());
  abort();
}

// Errors from remove are ignored, and returning 0 keeps the walk going, so one leftover entry does
// not stop the rest from being removed.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
      "/zavozer-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) fatal("mkdtemp");
  path_ = templ;
}

temp_dir::~temp_dir() {
  // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
  // empty when removed; FTW_PHYS removes symlinks themselves instead of following them.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_dir::file(const std::string& name) const {
  return path_ + "/" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) fatal(path);
  if (!bytes.empty() &&
      fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fatal(path);
  }
  if (fclose(f) != 0) fatal(path);
}

void replace_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + ".new";
  write_file(temp, bytes);
  if (rename(temp.c_str(), path.c_str()) != 0) fatal(path);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) fatal(path);
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void fix_thrt_crc(std::vector<uint8_t>* b) {
  using namespace thrt_layout;
  // CRC32C over the bytes before off_crc32c, then extended over everything from off_after_crc32c
  // to the end, skipping the stored word itself.
  const uint32_t crc =
      crc32c_extend(crc32c(b->data(), off_crc32c), b->data() + off_after_crc32c,
                    b->size() - off_after_crc32c);
  patch_u32(b, off_crc32c, crc);
}
