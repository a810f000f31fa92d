// Small helpers for the overlay, prevalence and lookup tests: a scratch
// directory removed at the end, byte pokes, and files written as given.
#ifndef ZAVOZER_TESTS_READER_LOOKUP_FILES_H
#define ZAVOZER_TESTS_READER_LOOKUP_FILES_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/layout.h"

namespace lookup_files {

using bytes = std::vector<uint8_t>;

class scratch_dir {
 public:
  scratch_dir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zavozer-lookup-XXXXXX")
            .string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `data` to `name` and returns its path.
  std::string put(const std::string& name, const bytes& data) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    EXPECT_TRUE(out.good()) << p;
    return p;
  }

 private:
  std::string path_;
};

inline void put_u8(bytes& b, size_t off, uint8_t v) { b.at(off) = v; }
inline void put_u16(bytes& b, size_t off, uint16_t v) {
  for (int i = 0; i < 2; ++i)
    b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u32(bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const bytes& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + i);
  return v;
}

// Recomputes an overlay file's CRC32C trailer after a mutation.
inline void fix_overlay_crc(bytes& b) {
  size_t body = b.size() - overlay_layout::trailer_size;
  put_u32(b, body, crc32c(b.data(), body));
}

// Recomputes a threat file's CRC32C (bytes 0..35 and 40..end) after a
// mutation.
inline void fix_thrt_crc(bytes& b) {
  using namespace thrt_layout;
  uint32_t crc = crc32c(b.data(), off_crc32c);
  crc = crc32c_extend(crc, b.data() + off_after_crc32c,
                      b.size() - off_after_crc32c);
  put_u32(b, off_crc32c, crc);
}

inline uint64_t get_u64(const bytes& b, size_t off) {
  return uint64_t{get_u32(b, off)} | uint64_t{get_u32(b, off + 4)} << 32;
}

}  // namespace lookup_files

#endif  // ZAVOZER_TESTS_READER_LOOKUP_FILES_H
