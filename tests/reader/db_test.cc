// The handle: opening, reloads and their single message, change detection,
// stale files that keep serving, statistics and status texts.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/layout.h"
#include "reader/havrel.h"
#include "tests/support/test_files.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

// A threat file whose one text value is `text`, with the given confidence.
std::vector<uint8_t> thrt_with(const std::string& text, uint8_t confidence) {
  // Exercises the havrel handle from open to close: argument checks, reloads that publish a new
  // generation only when a file changed, and failures that keep the last good data serving while
  // reporting the first broken file. It also checks per-file figures, load counters and
  // null-tolerant queries. The writer helpers build small threat, overlay and prevalence files,
  // and options fills havrel_options in field order. pinned creates a reader and enters it, so one
  // check sees a fixed snapshot, then leaves and frees it. Reload tests run once with copied files
  // and once with mapped ones.
  thrt_writer w;
  thrt_record r;
  r.confidence = confidence;
  r.part_flags = 1;
  w.add_text(text, r);
  w.add_ipv4(0x0A000000, 0x0A00FFFF, r);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(w.bytes(&out, &error)) << error;
  return out;
}

void write_overlay(const std::string& path) {
  overlay_writer w;
  // The 70 here is what lookups later report as overlay_confidence for listed.example.
  w.list("listed.example", 70, 1, 0);
  std::string error;
  ASSERT_TRUE(w.write(path, &error)) << error;
}

void write_prev(const std::string& path, uint32_t edges) {
  prev_writer w(1, 2);
  // The first of the three numbers comes back as the prevalence count, 5; edges is reported as
  // prev_reporting_edges.
  w.add("seen.example", {5, 1, 1});
  w.set_reporting_edges(edges);
  std::string error;
  ASSERT_TRUE(w.write(path, &error)) << error;
}

// A pinned view of the handle's current snapshot for one check.
struct pinned {
  // The reader enters at construction, so the snapshot stays the one current then even if a later
  // reload publishes a newer one; a temporary pinned(db) therefore shows the latest generation.
  explicit pinned(havrel_db* db) : reader(havrel_reader_new(db)) {
    snapshot = havrel_reader_enter(reader);
  }
  ~pinned() {
    // Leave comes before free, so the reader is no longer inside a snapshot when it is released.
    havrel_reader_leave(reader);
    havrel_reader_free(reader);
  }
  havrel_stats stats() const {
    havrel_stats s;
    havrel_get_stats(snapshot, &s);
    return s;
  }
  // Confidence of a lookup hit, or -1 for a miss.
  int confidence(const char* value) const {
    havrel_result r;
    // Status 1 marks a hit; any other status, error included, counts as a miss.
    if (havrel_lookup(snapshot, 0, value, strlen(value), &r) != 1) return -1;
    return r.confidence;
  }
  havrel_reader* reader;
  const havrel_snapshot* snapshot;
};

havrel_options options(const char* thrt, const char* overlay, const char* prev,
                       uint32_t flags) {
  // The aggregate order follows the struct: size, the three paths, then flags.
  return havrel_options{sizeof(havrel_options), thrt, overlay, prev, flags};
}

TEST(Handle, StatusTexts) {
  struct text_case {
    int status;
    const char* text;
  };
  // Codes outside the known set all give unknown status, including 1, which lookups return for a
  // hit.
  const text_case cases[] = {
      {HAVREL_OK, "ok"},
      {HAVREL_E_ARGUMENT, "invalid argument"},
      {HAVREL_E_TOO_LONG, "value too long"},
      {HAVREL_E_MISSING, "file missing"},
      {HAVREL_E_LAYOUT, "file layout invalid"},
      {HAVREL_E_VERSION, "unsupported format version"},
      {HAVREL_E_CHECKSUM, "checksum mismatch"},
      {HAVREL_E_NOMEM, "out of memory"},
      {HAVREL_E_OPEN, "cannot open or map file"},
      {1, "unknown status"},
      {-9, "unknown status"},
      {INT32_MIN, "unknown status"},
  };
  for (const text_case& c : cases) {
    EXPECT_STREQ(havrel_strerror(c.status), c.text) << c.status;
  }
  EXPECT_STREQ(havrel_version(), "1.3.0");
}

TEST(Handle, OpenRefusesBadArguments) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  write_file(thrt, thrt_with("a.example", 10));
  havrel_options good = options(thrt.c_str(), nullptr, nullptr, 0);
  havrel_options short_record = good;
  // A 35-byte record is refused, while 36, tried at the end, opens, so 36 is the shortest record
  // accepted.
  short_record.struct_size = 35;
  // Empty paths count as no path, and keeping the handle on error does not turn a call with no
  // file into a success.
  havrel_options no_paths = options("", "", "", HAVREL_OPEN_KEEP_ON_ERROR);
  havrel_options null_paths = options(nullptr, nullptr, nullptr, 0);

  // This sentinel is only compared, never dereferenced, to show the output is left alone.
  havrel_db* sentinel = reinterpret_cast<havrel_db*>(0x1);
  struct arg_case {
    const char* name;
    havrel_db** out;
    const havrel_options* opt;
  };
  havrel_db* db = sentinel;
  const arg_case cases[] = {
      {"no output", nullptr, &good},
      {"no options", &db, nullptr},
      {"struct_size 35", &db, &short_record},
      {"three empty paths", &db, &no_paths},
      {"three null paths", &db, &null_paths},
  };
  for (const arg_case& c : cases) {
    SCOPED_TRACE(c.name);
    char msg[128] = "stale";
    EXPECT_EQ(havrel_open(c.out, c.opt, msg, sizeof msg), HAVREL_E_ARGUMENT);
    // Every refusal, even the missing output pointer, uses the same message.
    EXPECT_STREQ(msg, "havrel_open: no file to open");
    EXPECT_EQ(db, sentinel);  // the output is not written
  }

  short_record.struct_size = 36;
  // A null message buffer with size 0 is accepted.
  ASSERT_EQ(havrel_open(&db, &short_record, nullptr, 0), HAVREL_OK);
  havrel_close(db);
}

// The reload tests hold whether the files are copied (flags 0, the
// default) or mapped.
class Reload : public testing::TestWithParam<uint32_t> {};

TEST_P(Reload, PublishesOnlyChanges) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  write_file(thrt, thrt_with("a.example", 10));
  havrel_options o = options(thrt.c_str(), nullptr, nullptr,
                             HAVREL_OPEN_SKIP_PRIVATE | GetParam());
  havrel_db* db = nullptr;
  char msg[512] = "stale";
  ASSERT_EQ(havrel_open(&db, &o, msg, sizeof msg), HAVREL_OK);
  // A successful open clears the stale message to an empty string.
  EXPECT_STREQ(msg, "");
  // skip_private reports the open flag, and 0 for a null handle.
  EXPECT_EQ(havrel_skip_private(db), 1);
  EXPECT_EQ(havrel_skip_private(nullptr), 0);
  {
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 1u);
    EXPECT_EQ(p.stats().loaded, HAVREL_FILE_THRT);
    EXPECT_EQ(p.confidence("a.example"), 10);
  }

  uint32_t replaced = 99;
  strcpy(msg, "stale");
  // Nothing changed on disk, so no file is replaced, the message is cleared and the generation
  // stays 1.
  EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_OK);
  EXPECT_EQ(replaced, 0u);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(pinned(db).stats().generation, 1u);

  // A changed file publishes generation 2, in which the old text no longer matches.
  replace_file(thrt, thrt_with("b.example", 20));
  EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_OK);
  EXPECT_EQ(replaced, HAVREL_FILE_THRT);
  {
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 2u);
    EXPECT_EQ(p.confidence("a.example"), -1);
    EXPECT_EQ(p.confidence("b.example"), 20);
  }
  // Both outputs may be null; a null handle is refused.
  EXPECT_EQ(havrel_reload(db, nullptr, nullptr, 0), HAVREL_OK);
  EXPECT_EQ(havrel_reload(nullptr, &replaced, msg, sizeof msg),
            HAVREL_E_ARGUMENT);
  havrel_close(db);
}

TEST_P(Reload, BrokenReplacementKeepsServingAndReportsEveryTime) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  write_file(thrt, thrt_with("a.example", 10));
  havrel_options o = options(thrt.c_str(), nullptr, nullptr, GetParam());
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);

  std::vector<uint8_t> broken = thrt_with("b.example", 20);
  broken.back() ^= 0x40;  // the checksum no longer matches
  replace_file(thrt, broken);
  // Each round fails again with a message starting with the path and the CRC text, so a failure is
  // reported on every reload, not only once, while generation 1 keeps answering.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    uint32_t replaced = 99;
    char msg[512] = "";
    EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_E_CHECKSUM);
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(std::string(msg).rfind(thrt + ": CRC32C 0x", 0), 0u) << msg;
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 1u);
    EXPECT_EQ(p.confidence("a.example"), 10);
  }

  replace_file(thrt, thrt_with("b.example", 20));
  uint32_t replaced = 0;
  // A good replacement loads normally after the failures.
  EXPECT_EQ(havrel_reload(db, &replaced, nullptr, 0), HAVREL_OK);
  EXPECT_EQ(replaced, HAVREL_FILE_THRT);
  EXPECT_EQ(pinned(db).confidence("b.example"), 20);

  // A deleted file: the old data keeps answering, no new generation.
  ASSERT_EQ(unlink(thrt.c_str()), 0);
  char msg[512] = "";
  EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_E_MISSING);
  EXPECT_EQ(replaced, 0u);
  EXPECT_EQ(std::string(msg), thrt + ": " + strerror(ENOENT));
  {
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 2u);
    EXPECT_EQ(p.confidence("b.example"), 20);
    // The address range of the deleted file's last good version still answers too.
    EXPECT_EQ(p.confidence("10.0.3.4"), 20);
  }
  havrel_close(db);
}

// Each loaded file's figures identify its contents (the stored checksum,
// or the whole file's CRC32C for the prevalence format), and every load
// attempt is counted by its outcome.
TEST_P(Reload, FileFiguresAndLoadOutcomes) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  const std::string overlay = dir.file("a.overlay");
  const std::string prev = dir.file("a.prev");
  write_file(thrt, thrt_with("a.example", 10));
  write_overlay(overlay);
  write_prev(prev, 3);
  havrel_options o =
      options(thrt.c_str(), overlay.c_str(), prev.c_str(), GetParam());
  // This is the lower bound for loaded_at, taken before open.
  const int64_t before = time(nullptr);
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);

  // File figures are read through a pinned snapshot; load counts come straight from the handle.
  auto info_of = [&](uint32_t file) {
    havrel_file_info info{};
    info.struct_size = sizeof info;
    pinned p(db);
    EXPECT_EQ(havrel_get_file_info(p.snapshot, file, &info), 1);
    return info;
  };
  auto counts_of = [&](uint32_t file) {
    havrel_load_counts counts{};
    counts.struct_size = sizeof counts;
    EXPECT_EQ(havrel_get_load_counts(db, file, &counts), HAVREL_OK);
    return counts;
  };
  const std::vector<uint8_t> thrt_bytes = read_file(thrt);
  const std::vector<uint8_t> overlay_bytes = read_file(overlay);
  const std::vector<uint8_t> prev_bytes = read_file(prev);
  struct file_case {
    uint32_t file;
    const std::vector<uint8_t>& bytes;
    uint32_t crc;
    uint32_t stored;
  };
  // The threat file's expected CRC is the one stored at thrt_layout::off_crc32c, and the overlay's
  // is its trailing four bytes as a little-endian word; both have content_stored 1. The prevalence
  // file's is a CRC32C computed over the whole file, with content_stored 0.
  const file_case cases[] = {
      {HAVREL_FILE_THRT, thrt_bytes,
       load_u32le(thrt_bytes.data() + thrt_layout::off_crc32c), 1},
      {HAVREL_FILE_OVERLAY, overlay_bytes,
       load_u32le(overlay_bytes.data() + overlay_bytes.size() - 4), 1},
      {HAVREL_FILE_PREV, prev_bytes,
       crc32c(prev_bytes.data(), prev_bytes.size()), 0},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.file);
    const havrel_file_info info = info_of(c.file);
    EXPECT_EQ(info.size_bytes, c.bytes.size());
    EXPECT_EQ(info.content_crc32c, c.crc);
    EXPECT_NE(info.content_crc32c, 0u);
    EXPECT_EQ(info.content_stored, c.stored);
    EXPECT_GE(info.loaded_at, before);
    EXPECT_LE(info.loaded_at, time(nullptr));
    EXPECT_GT(info.mtime, 0);
    const havrel_load_counts counts = counts_of(c.file);
    EXPECT_EQ(counts.loaded, 1u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.configured, 1u);
  }

  std::vector<uint8_t> broken = thrt_with("b.example", 20);
  broken.back() ^= 0x40;
  replace_file(thrt, broken);
  // A failed reload counts one failure with its status and time for the threat file, while the
  // untouched overlay counts as unchanged rather than loaded again.
  EXPECT_EQ(havrel_reload(db, nullptr, nullptr, 0), HAVREL_E_CHECKSUM);
  havrel_load_counts counts = counts_of(HAVREL_FILE_THRT);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.last_status, HAVREL_E_CHECKSUM);
  EXPECT_GE(counts.last_failure, before);
  EXPECT_EQ(counts_of(HAVREL_FILE_OVERLAY).unchanged, 1u);
  EXPECT_EQ(counts_of(HAVREL_FILE_OVERLAY).failed, 0u);
  // The version in service is still the first one.
  EXPECT_EQ(info_of(HAVREL_FILE_THRT).content_crc32c, cases[0].crc);

  replace_file(thrt, thrt_with("b.example", 20));
  EXPECT_EQ(havrel_reload(db, nullptr, nullptr, 0), HAVREL_OK);
  // Counts accumulate across reloads: loaded reaches 2 while failed keeps its 1, and last_status
  // returns to HAVREL_OK.
  counts = counts_of(HAVREL_FILE_THRT);
  EXPECT_EQ(counts.loaded, 2u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.last_status, HAVREL_OK);
  EXPECT_NE(info_of(HAVREL_FILE_THRT).content_crc32c, cases[0].crc);

  // Refused arguments: no bit or two bits, a record too short, no handle.
  havrel_file_info info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(havrel_get_file_info(nullptr, 3, &info), HAVREL_E_ARGUMENT);
  // A null snapshot with valid arguments is not an error: it returns 0, meaning no file is loaded.
  EXPECT_EQ(havrel_get_file_info(nullptr, HAVREL_FILE_THRT, &info), 0);
  info.struct_size = 8;
  EXPECT_EQ(havrel_get_file_info(nullptr, HAVREL_FILE_THRT, &info),
            HAVREL_E_ARGUMENT);
  counts.struct_size = sizeof counts;
  EXPECT_EQ(havrel_get_load_counts(db, 0, &counts), HAVREL_E_ARGUMENT);
  EXPECT_EQ(havrel_get_load_counts(nullptr, HAVREL_FILE_THRT, &counts),
            HAVREL_E_ARGUMENT);
  havrel_close(db);
}

TEST(Handle, MissingThreatFileAtOpen) {
  temp_dir dir;
  const std::string thrt = dir.file("none.thrt");
  const std::string overlay = dir.file("o.ovl");
  write_overlay(overlay);
  const std::string expected = thrt + ": " + strerror(ENOENT);

  // With HAVREL_OPEN_KEEP_ON_ERROR the open still reports HAVREL_E_MISSING and its message, but
  // hands back a handle whose first snapshot holds the overlay alone.
  havrel_options keep = options(thrt.c_str(), overlay.c_str(), nullptr,
                                HAVREL_OPEN_KEEP_ON_ERROR);
  havrel_db* db = nullptr;
  char msg[512] = "";
  EXPECT_EQ(havrel_open(&db, &keep, msg, sizeof msg), HAVREL_E_MISSING);
  EXPECT_EQ(std::string(msg), expected);
  ASSERT_NE(db, nullptr);
  {
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 1u);
    EXPECT_EQ(p.stats().loaded, HAVREL_FILE_OVERLAY);
    EXPECT_EQ(p.stats().overlay_entries, 1u);
  }
  // The file appears later: the next reload loads it.
  write_file(thrt, thrt_with("a.example", 10));
  uint32_t replaced = 0;
  EXPECT_EQ(havrel_reload(db, &replaced, nullptr, 0), HAVREL_OK);
  EXPECT_EQ(replaced, HAVREL_FILE_THRT);
  EXPECT_EQ(pinned(db).stats().loaded, HAVREL_FILE_THRT | HAVREL_FILE_OVERLAY);
  havrel_close(db);
  // The file is removed again for the strict open below.
  ASSERT_EQ(unlink(thrt.c_str()), 0);

  havrel_options strict = keep;
  strict.flags = 0;
  db = reinterpret_cast<havrel_db*>(0x1);
  msg[0] = '\0';
  // Without the flag the same failure sets the output to null, overwriting the sentinel, unlike
  // argument refusals, which leave it untouched.
  EXPECT_EQ(havrel_open(&db, &strict, msg, sizeof msg), HAVREL_E_MISSING);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(std::string(msg), expected);
}

TEST(Handle, EveryFileFailingStillPublishesAnEmptySnapshot) {
  temp_dir dir;
  const std::string thrt = dir.file("t");
  const std::string prev = dir.file("p");
  // Three bytes are not a threat file and the prevalence path is never created, so no file loads;
  // the message names the threat file.
  write_file(thrt, {1, 2, 3});
  havrel_options o =
      options(thrt.c_str(), nullptr, prev.c_str(), HAVREL_OPEN_KEEP_ON_ERROR);
  havrel_db* db = nullptr;
  char msg[512] = "";
  EXPECT_EQ(havrel_open(&db, &o, msg, sizeof msg), HAVREL_E_LAYOUT);
  EXPECT_EQ(std::string(msg), thrt + ": not a .thrt file");
  ASSERT_NE(db, nullptr);
  {
    pinned p(db);
    // Even then a snapshot exists, at generation 1 with nothing loaded, so readers have something
    // to enter.
    EXPECT_NE(p.snapshot, nullptr);
    EXPECT_EQ(p.stats().generation, 1u);
    EXPECT_EQ(p.stats().loaded, 0u);
  }
  havrel_close(db);
}

TEST_P(Reload, OnlyTheFirstFailureReports) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  const std::string overlay = dir.file("o.ovl");
  const std::string prev = dir.file("p.prev");
  write_file(thrt, thrt_with("a.example", 10));
  write_overlay(overlay);
  write_prev(prev, 3);
  havrel_options o =
      options(thrt.c_str(), overlay.c_str(), prev.c_str(), GetParam());
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);
  // This mask, taken with all three files loaded, is expected again after the overlay disappears.
  EXPECT_EQ(pinned(db).stats().loaded, 7u);

  // The overlay vanishes and the prevalence file changes: the new
  // prevalence data is published, but status and message are the overlay's.
  ASSERT_EQ(unlink(overlay.c_str()), 0);
  write_prev(prev, 9);
  uint32_t replaced = 0;
  char msg[512] = "";
  EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_E_MISSING);
  // replaced names only the prevalence file, which published generation 2 despite the overlay's
  // failure.
  EXPECT_EQ(replaced, HAVREL_FILE_PREV);
  EXPECT_EQ(std::string(msg), overlay + ": " + strerror(ENOENT));
  {
    pinned p(db);
    EXPECT_EQ(p.stats().generation, 2u);
    EXPECT_EQ(p.stats().prev_reporting_edges, 9u);
    EXPECT_EQ(p.stats().loaded, 7u);  // the old overlay still serves
  }

  // Two broken files: the threat file comes first and owns the message.
  std::vector<uint8_t> bad = thrt_with("b.example", 20);
  bad[4] = 9;  // version
  replace_file(thrt, bad);
  // A single zero byte also breaks the overlay, yet the message is the threat file's and nothing
  // is replaced.
  write_file(overlay, {0});
  msg[0] = '\0';
  EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_E_VERSION);
  EXPECT_EQ(replaced, 0u);
  EXPECT_EQ(std::string(msg),
            thrt + ": .thrt version 9, this library reads 5; rebuild it");
  havrel_close(db);
}

// The cases are named copy and map after the flag value.
INSTANTIATE_TEST_SUITE_P(, Reload, testing::Values(0u, HAVREL_OPEN_MAP_FILES),
                         [](const testing::TestParamInfo<uint32_t>& flag) {
                           return flag.param == 0 ? "copy" : "map";
                         });

// With the default copies, files changed in place after a load (truncated,
// overwritten with the same size) change nothing that lookups see; the
// next reload reports the first broken file only and keeps the old data.
TEST(Handle, FilesChangedInPlaceDoNotReachLoadedData) {
  temp_dir dir;
  const std::string thrt = dir.file("a.thrt");
  const std::string overlay = dir.file("o.ovl");
  const std::string prev = dir.file("p.prev");
  write_file(thrt, thrt_with("a.example", 10));
  write_overlay(overlay);
  write_prev(prev, 3);
  havrel_options o = options(thrt.c_str(), overlay.c_str(), prev.c_str(), 0);
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);
  {
    pinned p(db);
    // While a snapshot is pinned, the threat file is cut to 4096 bytes and the other two are
    // overwritten in place with a byte pattern of the same size.
    ASSERT_EQ(truncate(thrt.c_str(), 4096), 0);
    for (const std::string& path : {overlay, prev}) {
      std::vector<uint8_t> noise = read_file(path);
      for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>(i * 131 + 7);
      }
      write_file(path, noise);
    }
    auto still_serving = [&] {
      EXPECT_EQ(p.confidence("a.example"), 10);
      EXPECT_EQ(p.confidence("10.0.0.1"), 10);
      havrel_result r;
      EXPECT_EQ(havrel_lookup(p.snapshot, 0, "listed.example", 14, &r), 1);
      EXPECT_EQ(r.overlay_confidence, 70);
      havrel_prevalence_result seen;
      EXPECT_EQ(havrel_prevalence(p.snapshot, "seen.example", 12, &seen), 1);
      EXPECT_EQ(seen.count, 5u);
    };
    still_serving();

    uint32_t replaced = 99;
    char msg[512] = "";
    EXPECT_EQ(havrel_reload(db, &replaced, msg, sizeof msg), HAVREL_E_LAYOUT);
    EXPECT_EQ(replaced, 0u);
    // Only the threat file's size mismatch is reported; the header's size is that of the original
    // file, built again here to compare.
    EXPECT_EQ(std::string(msg),
              thrt + ": size 4096, header says " +
                  std::to_string(thrt_with("a.example", 10).size()));
    EXPECT_EQ(pinned(db).stats().generation, 1u);
    still_serving();
  }
  havrel_close(db);
}

TEST(Handle, OnlyPrevalenceConfigured) {
  temp_dir dir;
  const std::string prev = dir.file("p.prev");
  write_prev(prev, 4);
  // A null threat path and an empty overlay path both leave those files unconfigured.
  havrel_options o = options(nullptr, "", prev.c_str(), 0);
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);
  {
    pinned p(db);
    const havrel_stats s = p.stats();
    EXPECT_EQ(s.loaded, HAVREL_FILE_PREV);
    EXPECT_EQ(s.prev_reporting_edges, 4u);
    EXPECT_EQ(s.prev_entries, 1u);
    EXPECT_EQ(s.thrt_format, 0u);
    // With no threat file there are no feed names, so index 0 gives null.
    EXPECT_EQ(havrel_feed_name(p.snapshot, 0), nullptr);
  }
  havrel_close(db);
}

TEST(Handle, StatsOfNothing) {
  havrel_stats s;
  // The 0xAB fill shows that a null snapshot zeroes each field checked.
  memset(&s, 0xAB, sizeof s);
  havrel_get_stats(nullptr, &s);
  EXPECT_EQ(s.loaded, 0u);
  EXPECT_EQ(s.thrt_format, 0u);
  EXPECT_EQ(s.thrt_mtime, 0);
  EXPECT_EQ(s.overlay_entries, 0u);
  EXPECT_EQ(s.prev_mtime, 0);
  EXPECT_EQ(s.generation, 0u);
  havrel_get_stats(nullptr, nullptr);  // must not crash
  // Each of these calls accepts null without effect; creating a reader needs a handle.
  havrel_close(nullptr);
  havrel_reader_free(nullptr);
  havrel_reclaim(nullptr);
  EXPECT_EQ(havrel_reader_new(nullptr), nullptr);
}

}  // namespace
