// Linux answers from /proc and TCP_INFO; elsewhere the portable calls
// (getrusage, getrlimit) give what they can and the rest stays unknown.
#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <unistd.h>
#endif

void advise_huge_pages(void* addr, size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  (void)madvise(addr, size, MADV_HUGEPAGE);
#else
  (void)addr;
  (void)size;
#endif
}

void release_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

bool tcp_bytes_received(int fd, uint64_t* out) noexcept {
#ifdef __linux__
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // An older kernel fills a shorter record, without the byte count.
  if (length <
      offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  *out = info.tcpi_bytes_received;
  return true;
#else
  (void)fd;
  (void)out;
  return false;
#endif
}

namespace {

#ifdef __linux__
// Sizes from /proc/self/statm, in pages: total, then resident.
void read_memory(process_figures* out) noexcept {
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (fscanf(f, "%llu %llu", &total, &resident) == 2 && page > 0) {
    out->virtual_bytes = static_cast<int64_t>(total * page);
    out->resident_bytes = static_cast<int64_t>(resident * page);
  }
  fclose(f);
}

// Entries of /proc/self/fd, less the one that lists them.
void count_fds(process_figures* out) noexcept {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int64_t count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  out->open_fds = count - 1;
}
#endif

}  // namespace

void read_process_figures(process_figures* out) noexcept {
  *out = process_figures{};
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    out->cpu_seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    out->max_fds = static_cast<int64_t>(limit.rlim_cur);
#ifdef __linux__
  read_memory(out);
  count_fds(out);
#endif
}
