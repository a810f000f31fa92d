// Which entries an open-addressing table cannot hold, for the writers whose
// tables are probed at most a fixed number of slots from each entry's home.
#ifndef ZAVOZER_WRITER_UNPLACEABLE_H
#define ZAVOZER_WRITER_UNPLACEABLE_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

// Marks in *skip the entries that the table cannot hold: first every entry
// whose home slot more than `max_probes` entries share (a forged key, or
// keys forged to agree in the bits that pick the slot), then, as long as
// placing fails, every entry sharing a home slot with one that found no
// slot. Leaving entries out never moves the others further from home, so
// what remains fits and the loop ends.
//
// home(i) is entry i's home slot. place(skip, failed) places every entry
// not in *skip and returns 1 when all found a slot, 0 with the ones that did
// not in *failed, or -1 to stop (the caller keeps its own reason); the
// function returns false only after a -1.
template <class Home, class Place>
bool mark_unplaceable(size_t count, size_t max_probes, Home home, Place place,
                      std::vector<bool>* skip) {
  std::vector<uint32_t> by_home(count);
  for (size_t i = 0; i < count; ++i) by_home[i] = static_cast<uint32_t>(i);
  std::stable_sort(by_home.begin(), by_home.end(),
                   [&](uint32_t a, uint32_t b) { return home(a) < home(b); });
  auto mark_group = [&](size_t begin) {
    const uint32_t h = home(by_home[begin]);
    for (size_t j = begin; j < count && home(by_home[j]) == h; ++j) {
      (*skip)[by_home[j]] = true;
    }
  };
  skip->assign(count, false);
  for (size_t begin = 0; begin < count;) {
    size_t end = begin;
    while (end < count && home(by_home[end]) == home(by_home[begin])) ++end;
    if (end - begin > max_probes) mark_group(begin);
    begin = end;
  }
  for (;;) {
    std::vector<uint32_t> failed;
    const int placed = place(*skip, &failed);
    if (placed > 0) return true;
    if (placed < 0) return false;
    for (uint32_t f : failed) {
      const auto first =
          std::lower_bound(by_home.begin(), by_home.end(), home(f),
                           [&](uint32_t a, uint32_t h) { return home(a) < h; });
      mark_group(static_cast<size_t>(first - by_home.begin()));
    }
  }
}

#endif  // ZAVOZER_WRITER_UNPLACEABLE_H
