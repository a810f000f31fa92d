// Test helpers over files: a temporary directory that removes itself, whole
// file reads and writes, and little-endian patching of file images.
#ifndef ZAVOZER_TESTS_SUPPORT_TEST_FILES_H
#define ZAVOZER_TESTS_SUPPORT_TEST_FILES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes bytes to a path in place (not atomically: tests that need a new
// inode use replace_file). Aborts the test binary on failure.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Writes to a temporary name and renames over `path`, as a producer does.
void replace_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

inline void patch_u8(std::vector<uint8_t>* b, size_t off, uint8_t v) {
  (*b)[off] = v;
}
inline void patch_u16(std::vector<uint8_t>* b, size_t off, uint16_t v) {
  memcpy(b->data() + off, &v, 2);
}
inline void patch_u32(std::vector<uint8_t>* b, size_t off, uint32_t v) {
  memcpy(b->data() + off, &v, 4);
}
inline void patch_u64(std::vector<uint8_t>* b, size_t off, uint64_t v) {
  memcpy(b->data() + off, &v, 8);
}
inline uint32_t get_u32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
inline uint64_t get_u64(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v;
  memcpy(&v, b.data() + off, 8);
  return v;
}

// `prefix` followed by `n` in decimal, for generated values ("t17").
// Appended rather than written as "t" + std::to_string(n): GCC 12 at -O3
// reports a false -Wrestrict overlap inside that operator+.
inline std::string numbered(const char* prefix, uint64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Recomputes the CRC32C word of a threat-file image (bytes 0-35 and 40-end).
void fix_thrt_crc(std::vector<uint8_t>* b);

#endif  // ZAVOZER_TESTS_SUPPORT_TEST_FILES_H
