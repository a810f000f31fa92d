// Atomic replacement of a file: readers that open the path see either the
// old file or the complete new one. The data goes to a temporary file in the
// target's directory (rename does not cross file systems), is flushed with
// fsync, renamed over the target, and the directory is flushed so that the
// rename itself survives a crash.
//
// The temporary file is created with open(O_CREAT | O_EXCL, 0666) under a
// random name, so the kernel applies the umask exactly as for any other new
// file; a replaced file's mode, owner and group are copied over before the
// rename, so an operator's 0640 root:zavozer survives every rebuild.
#include "writer/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string describe(const std::string& what, int err) {
  return what + ": " + strerror(err);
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

// Creates "<path>.tmp.XXXXXX" with six random letters; -1 with errno set.
int create_temp(const std::string& path, std::string* temp) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6] = {};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      for (unsigned char& b : r) b = static_cast<unsigned char>(rand());
    }
    *temp = path + ".tmp.";
    for (unsigned char b : r) temp->push_back(letters[b % 62]);
    const int fd =
        open(temp->c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The replaced file's mode, owner and group, or the explicit mode. Owner and
// group are copied where the caller may set them; an unprivileged caller
// keeps its own, which is what it would get by writing the file anew.
int apply_mode(int fd, const std::string& path, const atomic_options& o) {
  struct stat st;
  const bool replacing = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (replacing) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
  }
  if (o.mode >= 0) {
    return fchmod(fd, static_cast<mode_t>(o.mode) & 07777);
  }
  if (replacing) return fchmod(fd, st.st_mode & 07777);
  return 0;
}

}  // namespace

atomic_outcome write_file_atomic(const std::string& path, const void* data,
                                 size_t size, const atomic_options& options,
                                 std::string* error) {
  return write_file_atomic(
      path,
      [&](int fd, const std::string& temp, std::string* e) {
        if (write_all(fd, data, size)) return true;
        if (e != nullptr) *e = describe(temp, errno);
        return false;
      },
      options, error);
}

atomic_outcome write_file_atomic(
    const std::string& path,
    const std::function<bool(int fd, const std::string& temp,
                             std::string* error)>& produce,
    const atomic_options& options, std::string* error) {
  auto fail = [&](const std::string& what, int err) {
    if (error != nullptr) *error = describe(what, err);
    return atomic_outcome::failed;
  };
  std::string temp;
  const int fd = create_temp(path, &temp);
  if (fd < 0) return fail(temp, errno);
  auto abandon = [&](int err) {
    close(fd);
    unlink(temp.c_str());
    return fail(temp, err);
  };
  if (apply_mode(fd, path, options) != 0) return abandon(errno);
  std::string why;
  if (!produce(fd, temp, &why)) {
    close(fd);
    unlink(temp.c_str());
    if (error != nullptr) *error = why;
    return atomic_outcome::failed;
  }
  if (fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return fail(temp, err);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return fail(path, err);
  }
  // From here on the new file is in place whatever happens.
  const std::string dir = directory_of(path);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = 0;
  if (dir_fd < 0) {
    err = errno;
  } else {
    if (fsync(dir_fd) != 0) err = errno;
    close(dir_fd);
  }
  if (err != 0) {
    if (error != nullptr) *error = describe(dir, err);
    return atomic_outcome::written_not_durable;
  }
  return atomic_outcome::written;
}

bool write_file_atomic(const std::string& path, const void* data, size_t size,
                       std::string* error) {
  return write_file_atomic(path, data, size, atomic_options{}, error) ==
         atomic_outcome::written;
}
