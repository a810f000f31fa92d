// The loaders read files, so each fuzz input is written to one scratch file
// per process and loaded from there, exactly as the daemon would load it.
#ifndef ZAVOZER_FUZZ_FUZZ_FILE_H
#define ZAVOZER_FUZZ_FUZZ_FILE_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "format/crc32c.h"

namespace fuzz_file {

inline const std::string& path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/zavozer-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    return std::string(tmpl);
  }();
  return p;
}

// Replaces the scratch file's contents with `data` (a fresh inode each time,
// so no mapping of an earlier input can see the new bytes).
inline void put(const uint8_t* data, size_t size) {
  unlink(path().c_str());
  int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace fuzz_file

#endif  // ZAVOZER_FUZZ_FUZZ_FILE_H
