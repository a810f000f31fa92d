// Huge pages for the large tables that producers probe at random: a table
// of tens of millions of slots spans more 4 KiB pages than any TLB holds,
// and each probe would pay a page walk on top of its cache miss. Where the
// system grants huge pages only on request (transparent huge pages in
// "madvise" mode), the request must come before the pages are first
// touched, so a vector is reserved, advised and only then filled.
#ifndef ZAVOZER_WRITER_HUGE_PAGES_H
#define ZAVOZER_WRITER_HUGE_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/platform.h"

// Asks for huge pages under the whole 2 MiB pages of [data, data + bytes);
// a no-op for small ranges, and harmless where the system refuses.
inline void advise_huge_range(const void* data, size_t bytes) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  if (bytes < 2 * huge) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin) {
    advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
  }
}

// Makes *v hold `n` copies of `value`, on huge pages where it is large.
template <typename T>
void assign_on_huge_pages(std::vector<T>* v, size_t n, const T& value) {
  std::vector<T>().swap(*v);
  v->reserve(n);
  advise_huge_range(v->data(), n * sizeof(T));
  v->assign(n, value);
}

// Room for `n` elements in *v, on huge pages where it is large.
template <typename T>
void reserve_on_huge_pages(std::vector<T>* v, size_t n) {
  if (n <= v->capacity()) return;
  std::vector<T> next;
  next.reserve(n);
  advise_huge_range(next.data(), n * sizeof(T));
  next.insert(next.end(), v->begin(), v->end());
  v->swap(next);
}

#endif  // ZAVOZER_WRITER_HUGE_PAGES_H
