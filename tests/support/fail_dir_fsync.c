/* Preloaded into a program under test: fsync of a directory fails with EIO,
 * as it can on a failing disk or a network file system, while every other
 * call goes through. Lets a test see what a writer does when the rename has
 * happened but the directory cannot be flushed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real != NULL ? real(fd) : -1;
}
