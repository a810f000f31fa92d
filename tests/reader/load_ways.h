// The ways a data file reaches its validator, for tests that must hold in
// every one: read from the file into a private copy (the default), mapped
// from the file, or handed over as an image in memory (as the fuzzers do).
#ifndef ZAVOZER_TESTS_READER_LOAD_WAYS_H
#define ZAVOZER_TESTS_READER_LOAD_WAYS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "reader/internal.h"

enum class load_way { copy, map, image };

inline file_memory memory_of(load_way way) {
  return way == load_way::map ? file_memory::map : file_memory::copy;
}

inline void PrintTo(load_way way, std::ostream* os) {
  *os << (way == load_way::copy  ? "copy"
          : way == load_way::map ? "map"
                                 : "image");
}

inline std::string load_way_name(const testing::TestParamInfo<load_way>& info) {
  switch (info.param) {
    case load_way::copy:
      return "copy";
    case load_way::map:
      return "map";
    case load_way::image:
      return "image";
  }
  return "unknown";
}

// Every way, and the ways that start from a path.
inline auto every_load_way() {
  return testing::Values(load_way::copy, load_way::map, load_way::image);
}
inline auto file_load_ways() {
  return testing::Values(load_way::copy, load_way::map);
}

#endif  // ZAVOZER_TESTS_READER_LOAD_WAYS_H
