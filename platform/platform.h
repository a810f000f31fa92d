// The calls that only some systems have, each behind one small function
// with a fallback, so that everything else builds unchanged on Linux and
// on FreeBSD. Nothing here depends on any other part of the tree; every
// library may link it.
#ifndef ZAVOZER_PLATFORM_PLATFORM_H
#define ZAVOZER_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// Asks for transparent huge pages under [addr, addr + size). A hint: where
// the system has no such advice it does nothing.
void advise_huge_pages(void* addr, size_t size) noexcept;

// Hands memory the allocator keeps free back to the system, where the C
// library can be asked to.
void release_free_memory() noexcept;

// Bytes a TCP socket has received so far. False when the system does not
// tell.
bool tcp_bytes_received(int fd, uint64_t* out) noexcept;

// The process's own figures; a figure the system does not give stays -1.
struct process_figures {
  int64_t resident_bytes = -1;
  int64_t virtual_bytes = -1;
  int64_t open_fds = -1;
  int64_t max_fds = -1;
  double cpu_seconds = -1;  // user and system
};

void read_process_figures(process_figures* out) noexcept;

#endif  // ZAVOZER_PLATFORM_PLATFORM_H
