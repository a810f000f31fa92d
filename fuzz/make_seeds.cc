// Writes seed corpora for the fuzzers with the same writers the tools use:
// small valid threat, overlay and prevalence files and a list of values.
// Usage: make_seeds DIR (creates DIR/<target>/...).
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/layout.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

namespace fs = std::filesystem;

// Creates or truncates the file and reports whether the stream is still good after the write; an
// empty vector gives an empty file.
bool put(const fs::path& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  return out.good();
}

// A threat file as the threat target takes it: the header, no index
// patch, and the file after the /16 index (which the target builds).
bool put_thrt(const fs::path& path, const std::vector<uint8_t>& file) {
  using namespace thrt_layout;
  // Refuses a file too short to hold the header and the /16 index, or one whose IPv4 index does
  // not begin right after the header, since the splice below assumes it sits there.
  if (file.size() < header_size + v4_index::bytes ||
      load_u64le(file.data() + off_ipv4_index) != header_size) {
    return false;
  }
  // Keeps the header, then one zero byte for the absent index patch, then everything after the
  // index; the index bytes themselves are dropped.
  std::vector<uint8_t> input(file.begin(), file.begin() + header_size);
  input.push_back(0);
  input.insert(input.end(), file.begin() + header_size + v4_index::bytes,
               file.end());
  return put(path, input);
}

bool thrt_seeds(const fs::path& dir) {
  std::vector<uint8_t> b;
  std::string error;
  // A writer with nothing added gives the empty seed.
  thrt_writer empty;
  if (!empty.bytes(&b, &error) || !put_thrt(dir / "empty.thrt", b))
    return false;

  thrt_writer w;
  w.add_feed("feed-a");
  thrt_record r;
  r.confidence = 80;
  r.part_flags = 3;
  r.feeds = 1;
  r.tags = "[\"t\"]";
  r.labels = "[\"l\"]";
  // The one record index is shared by every range and text added below.
  uint32_t rec = w.add_record(r);
  w.add_ipv4(0xC0000200, 0xC00002FF, rec);  // 192.0.2.0/24
  w.add_ipv4(0x0A01FF00, 0x0A0200FF, rec);  // across a /16
  w.add_ipv6({0x20, 0x01, 0x0d, 0xb8}, {0x20, 0x01, 0x0d, 0xb8, 0xff}, rec);
  w.add_text("evil.example", rec);
  w.add_text("abc", rec);
  // The same writer is serialised twice into `b`, first with 64 bloom bits and then with none, so
  // both seeds hold the same entries.
  w.set_bloom_bits(64);
  if (!w.bytes(&b, &error) || !put_thrt(dir / "small.thrt", b)) return false;
  w.set_bloom_bits(0);
  return w.bytes(&b, &error) && put_thrt(dir / "nobloom.thrt", b);
}

bool overlay_seeds(const fs::path& dir) {
  std::vector<uint8_t> b;
  overlay_writer empty;
  if (!empty.bytes(&b, nullptr) || !put(dir / "empty.ovl", b)) return false;
  overlay_writer w;
  w.list("evil.example", 80, 1, 3);
  w.remove("192.0.2.1");
  w.allow("::1");
  w.tag("a", 2, "[\"x\"]");
  return w.bytes(&b, nullptr) && put(dir / "ops.ovl", b);
}

bool prev_seeds(const fs::path& dir) {
  std::vector<uint8_t> b;
  // A single value with the slot count forced to 1 gives the smallest table.
  prev_writer one(1, 2);
  one.add("x", {1, 2, 3});
  one.set_slot_count(1);
  if (!one.bytes(&b, nullptr) || !put(dir / "one.prev", b)) return false;
  prev_writer w(3, 4);
  for (const char* v : {"192.0.2.1", "evil.example", "known", "a"}) {
    w.add(v, {7, 1, 1});
  }
  w.set_reporting_edges(5);
  return w.bytes(&b, nullptr) && put(dir / "four.prev", b);
}

bool value_seeds(const fs::path& dir) {
  const char* values[] = {"192.0.2.1",
                          "0.0.0.0",
                          "255.255.255.255",
                          "::",
                          "::1",
                          "1::",
                          "fe80::1",
                          "::ffff:192.0.2.1",
                          "1:2:3:4:5:6:7:8",
                          "evil.example",
                          "01.2.3.4",
                          "1.2.3.4 ",
                          "abcde::"};
  // Seeds are named v0, v1, … in list order; the list mixes valid addresses with malformed ones
  // such as a leading-zero octet, a trailing space and a five-digit IPv6 group.
  int i = 0;
  for (const char* v : values) {
    std::string s(v);
    // The bytes are written without a terminating NUL.
    if (!put(dir / ("v" + std::to_string(i++)),
             std::vector<uint8_t>(s.begin(), s.end()))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    // Exit status 2 for wrong usage, 1 when a target's seeds cannot be written.
    return 2;
  }
  fs::path root(argv[1]);
  struct target {
    const char* name;
    bool (*make)(const fs::path&);
  };
  const target targets[] = {{"thrt_load", thrt_seeds},
                            {"overlay_load", overlay_seeds},
                            {"prev_load", prev_seeds},
                            {"parse_value", value_seeds}};
  for (const target& t : targets) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; an existing directory is not an
    // error.
    fs::create_directories(root / t.name, ec);
    // Stops at the first failing target, leaving the directories already written in place.
    if (ec || !t.make(root / t.name)) {
      fprintf(stderr, "make_seeds: %s: cannot write seeds\n", t.name);
      return 1;
    }
  }
  return 0;
}
