// Atomic replacement of a file: readers that open the path see either the
// old file or the complete new one. The data goes to a temporary file in the
// target's directory (rename does not cross file systems), is flushed with
// fsync, renamed over the target, and the directory is flushed so that the
// rename itself survives a crash.
#include "writer/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool report(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + strerror(err);
  return false;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_file_atomic(const std::string& path, const void* data, size_t size,
                       std::string* error) {
  std::string temp = path + ".tmp.XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return report(error, temp, errno);
  auto abandon = [&](int err) {
    close(fd);
    unlink(temp.c_str());
    return report(error, temp, err);
  };
  // mkostemp creates the file private to its owner; data files are meant to
  // be read by the service, which may run under another account.
  if (fchmod(fd, 0644) != 0) return abandon(errno);
  if (!write_all(fd, data, size)) return abandon(errno);
  if (fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return report(error, temp, err);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return report(error, path, err);
  }
  const std::string dir = directory_of(path);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return report(error, dir, errno);
  const bool synced = fsync(dir_fd) == 0;
  const int err = errno;
  close(dir_fd);
  if (!synced) return report(error, dir, err);
  return true;
}
