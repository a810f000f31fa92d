// zavozer-db run unattended on feeds it cannot trust: a short or empty feed
// never replaces a full file, forged hash collisions neither block a build
// nor grow a table without bound, one value on many lines merges in linear
// time, outputs keep the permissions they are given, a rename that cannot
// be flushed says so, and odd but valid inputs are read.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "format/siphash.h"
#include "reader/havrel.h"
#include "tests/support/collisions.h"
#include "tests/support/test_files.h"
#include "tests/tools/run_process.h"

namespace {

const std::string tool = ZAVOZER_DB_BIN;

void put_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string text_of(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

run_result db_tool(const temp_dir& dir, std::vector<std::string> args,
                   const std::string& input = "",
                   const std::vector<std::string>& env = {},
                   int limit_seconds = 120) {
  args.insert(args.begin(), tool);
  return run_process(args, dir.path(), input, env, limit_seconds);
}

// The last line of standard error.
std::string last_line(const std::string& err) {
  const size_t end = err.size() > 0 && err.back() == '\n' ? err.size() - 1 : 0;
  const size_t start = err.rfind('\n', end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1));
}

// One value looked up in the given files: -1 when they do not open.
struct lookup {
  int status = -1;
  havrel_result result{};
  std::string tags;
  std::string labels;
};
lookup look_up(const std::string& thrt, const std::string& value) {
  lookup out;
  havrel_options o{};
  o.struct_size = sizeof o;
  o.thrt_path = thrt.c_str();
  havrel_db* db = nullptr;
  char msg[512] = "";
  if (havrel_open(&db, &o, msg, sizeof msg) != HAVREL_OK) {
    ADD_FAILURE() << msg;
    if (db != nullptr) havrel_close(db);
    return out;
  }
  havrel_reader* reader = havrel_reader_new(db);
  const havrel_snapshot* snap = havrel_reader_enter(reader);
  out.status = havrel_lookup(snap, 0, value.data(), value.size(), &out.result);
  if (out.result.tags != nullptr) {
    out.tags.assign(out.result.tags, out.result.tags_len);
  }
  if (out.result.labels != nullptr) {
    out.labels.assign(out.result.labels, out.result.labels_len);
  }
  out.result.tags = out.result.labels = out.result.overlay_tags = nullptr;
  havrel_reader_leave(reader);
  havrel_reader_free(reader);
  havrel_close(db);
  return out;
}

// An input for `command` with `n` entries: half texts and half single
// addresses two apart (so that no two join into one range) for a threat
// file, values for the others.
std::string feed_of(const std::string& command, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const std::string v = i % 2 == 0 ? "v" + std::to_string(i) + ".example"
                                     : "198.51.100." + std::to_string(2 * i);
    if (command == "threat") {
      s += R"({"value":")" + v +
           R"(","feed":"f"})"
           "\n";
    } else if (command == "overlay") {
      s += "+ v" + std::to_string(i) + ".example\n";
    } else {
      s += "v" + std::to_string(i) + ".example,1,1,1\n";
    }
  }
  return s;
}

TEST(ShrinkGuard, ANewFileThatLosesTooMuchNeverReplacesTheOldOne) {
  struct shrink_case {
    const char* name;
    int entries;  // in the new input; the old file holds 10
    std::vector<std::string> options;
    int status;
    std::string why;  // the refusal's reason, "" when it is written
  };
  const std::string emptied = "an empty file never replaces a non-empty one";
  const std::vector<shrink_case> cases = {
      {"empty feed", 0, {}, 4, emptied},
      {"60 % lost", 4, {}, 4, "more than 50 % would be lost"},
      {"50 % lost", 5, {}, 0, ""},
      {"60 % lost under --max-shrink 60", 4, {"--max-shrink", "60"}, 0, ""},
      {"empty under --max-shrink 100", 0, {"--max-shrink=100"}, 4, emptied},
      {"empty under --allow-shrink", 0, {"--allow-shrink"}, 0, ""},
      {"grown", 12, {}, 0, ""},
  };
  for (const std::string command : {"threat", "overlay", "prev"}) {
    const std::string kind = command == "threat"    ? "threat file"
                             : command == "overlay" ? "overlay file"
                                                    : "prevalence file";
    for (const shrink_case& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      temp_dir dir;
      const std::string out = dir.file("db.out");
      const std::string in = dir.file(command == "threat" ? "in.jsonl" : "in");
      put_text(in, feed_of(command, 10));
      ASSERT_EQ(db_tool(dir, {command, "-o", out, in}).status, 0);
      const std::string old_bytes = text_of(out);

      put_text(in, feed_of(command, c.entries));
      std::vector<std::string> args = {command, "-o", out};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(in);
      run_result r = db_tool(dir, args);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0) {
        EXPECT_NE(text_of(out), old_bytes);
        continue;
      }
      EXPECT_EQ(r.err, "zavozer-db: " + out + ": refused: the new " + kind +
                           " holds " + std::to_string(c.entries) +
                           " entries, " + out + " holds 10; " + c.why +
                           " (--allow-shrink if this is meant); " + out +
                           " is unchanged\n");
      EXPECT_EQ(text_of(out), old_bytes);
    }
  }
}

TEST(ShrinkGuard, StagingBuildComparesWithThePublishedFile) {
  temp_dir dir;
  const std::string published = dir.file("db.thrt");
  const std::string staging = dir.file("db.thrt.new");
  put_text(dir.file("full.jsonl"), feed_of("threat", 10));
  ASSERT_EQ(
      db_tool(dir, {"threat", "-o", published, dir.file("full.jsonl")}).status,
      0);
  // A header-only CSV, as a failed download of a CSV feed leaves it.
  put_text(dir.file("short.csv"), "value,feed\n");
  run_result r = db_tool(dir, {"threat", "-o", staging, "--compare-with",
                               published, dir.file("short.csv")});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("holds 0 entries, " + published + " holds 10"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(staging));

  // A reference that is no threat file stops the build too.
  put_text(dir.file("junk"), "junk");
  r = db_tool(dir, {"threat", "-o", staging, "--compare-with", dir.file("junk"),
                    dir.file("full.jsonl")});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("zavozer-db: " + dir.file("junk") +
                            ": cannot compare the new threat file with it: ",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(CollidingTexts, AreNamedWithTheirLinesOrLeftOut) {
  const std::vector<std::string> forged =
      crc32c_collisions(129, "collide-", ".example");
  temp_dir dir;
  auto feed = [&](size_t n) {
    // Another text could sit in the run of slots that the forged ones
    // need; alone, 128 of them always fit.
    std::string s = n == 128 ? "\n"
                             : R"({"value":"other.example","feed":"f"})"
                               "\n";
    for (size_t i = 0; i < n; ++i) {
      s += R"({"value":")" + forged[i] +
           R"(","feed":"f"})"
           "\n";
    }
    return s;
  };
  const std::string out = dir.file("db.thrt");

  // 128 texts with one key still fit: a lookup probes 128 slots.
  put_text(dir.file("in.jsonl"), feed(128));
  run_result r = db_tool(dir, {"threat", "-o", out, dir.file("in.jsonl")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(look_up(out, forged[127]).status, 1);
  const std::string before = text_of(out);

  // One more cannot be placed in any table: the build names all 129, the
  // first 20 with their lines, and writes nothing.
  put_text(dir.file("in.jsonl"), feed(129));
  r = db_tool(dir, {"threat", "-o", out, dir.file("in.jsonl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("zavozer-db: " + dir.file("in.jsonl") + ":2: \"" + forged[0] +
                      "\": its key collides with more texts than a "
                      "lookup probes\n",
                  0),
      0u)
      << r.err;
  EXPECT_NE(r.err.find(":21: \"" + forged[19] + "\""), std::string::npos);
  EXPECT_NE(r.err.find("zavozer-db: ... and 109 more\n"), std::string::npos);
  EXPECT_EQ(last_line(r.err),
            "zavozer-db: " + out +
                ": 129 text values cannot be placed in the hash table: their "
                "keys collide (--drop-colliding builds without them)");
  EXPECT_EQ(text_of(out), before);

  // --drop-colliding builds without them, in a table of at most four times
  // the first size (256 slots for 130 texts).
  r = db_tool(dir, {"threat", "-o", out, "--drop-colliding", "--allow-shrink",
                    dir.file("in.jsonl")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zavozer-db: left out 129 colliding text values\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(look_up(out, "other.example").status, 1);
  EXPECT_EQ(look_up(out, forged[5]).status, 0);
  run_result inspect = db_tool(dir, {"inspect", out});
  EXPECT_NE(inspect.out.find("  hash_slots: 1024\n"), std::string::npos)
      << inspect.out;
}

TEST(CollidingTexts, PrevalenceTableUnderAKnownKeyStaysSmall) {
  // With --key fixed, a feed can pick values whose hashes share their low
  // 16 bits: one home slot in every table up to 65536 slots.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::vector<std::string> crowd;
  uint32_t home = 0;
  for (uint64_t i = 0; crowd.size() < 65 && i < 50'000'000; ++i) {
    const std::string v = "pv-" + std::to_string(i) + ".example";
    uint64_t h = siphash13(k0, k1, v.data(), v.size());
    if (h == 0) h = 1;
    if (crowd.empty()) home = h & 0xFFFF;
    if ((h & 0xFFFF) == home) crowd.push_back(v);
  }
  ASSERT_EQ(crowd.size(), 65u);
  std::string input = "value,count,edges,sources\nsome.example,1,1,1\n";
  for (const std::string& v : crowd) input += v + ",2,1,1\n";
  temp_dir dir;
  const std::string out = dir.file("db.prev");
  const std::string key = "--key=000102030405060708090a0b0c0d0e0f";
  run_result r = db_tool(dir, {"prev", "-o", out, key}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zavozer-db: <stdin>:3: crowds a hash slot beyond "
                        "what a lookup probes\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(last_line(r.err),
            "zavozer-db: " + out +
                ": prevalence: 65 values cannot be placed within 64 slots of "
                "their home slot (--drop-colliding builds without them)");
  EXPECT_FALSE(std::filesystem::exists(out));

  r = db_tool(dir, {"prev", "-o", out, key, "--drop-colliding"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zavozer-db: left out 65 colliding values\n"),
            std::string::npos);
  // 66 values: 256 slots at first, 1024 at most.
  EXPECT_LE(read_file(out).size(), 80u + 16u * 1024u);
}

TEST(MergeScale, OneValueOnManyLinesKeepsEveryTagOnce) {
  // Lines of one text and of one block, each with a tag or label of its
  // own, then the first ones again: the union holds each once, in order of
  // first sight. Merging them pairwise costs minutes; this must not.
  constexpr int lines = 20000;
  std::string input;
  std::string tags = "[", labels = "[";
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    input += R"({"value":"many.example","tags":["t)" + n +
             R"("]})"
             "\n";
    input += R"({"value":"198.51.100.0/24","labels":["l)" + n +
             R"("]})"
             "\n";
    tags += (i ? ",\"t" : "\"t") + n + "\"";
    labels += (i ? ",\"l" : "\"l") + n + "\"";
  }
  input += R"({"value":"many.example","tags":["t0","t1"]})"
           "\n";
  input += R"({"value":"198.51.100.0/25","labels":["l0"],"confidence":9})"
           "\n";
  temp_dir dir;
  const std::string out = dir.file("db.thrt");
  run_result r = db_tool(dir, {"threat", "-o", out}, input, {}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  const lookup text = look_up(out, "many.example");
  EXPECT_EQ(text.tags, tags + "]");
  const lookup low = look_up(out, "198.51.100.1");
  EXPECT_EQ(low.labels, labels + "]");
  EXPECT_EQ(low.result.confidence, 9);
  const lookup high = look_up(out, "198.51.100.200");
  EXPECT_EQ(high.labels, labels + "]");
  EXPECT_EQ(high.result.confidence, 0);
}

TEST(OutputMode, UmaskReplacedFileOrExplicitMode) {
  temp_dir dir;
  const std::string out = dir.file("db.overlay");
  auto mode_of = [&] {
    struct stat st;
    return stat(out.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto build = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"overlay", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return db_tool(dir, args, "+ a.example\n").status;
  };
  const mode_t saved = umask(077);
  EXPECT_EQ(build({}), 0);
  EXPECT_EQ(mode_of(), 0600u);  // a new file: the umask decides
  umask(022);
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  EXPECT_EQ(build({}), 0);
  EXPECT_EQ(mode_of(), 0640u);  // a replaced file keeps its mode
  EXPECT_EQ(build({"--mode", "0604"}), 0);
  EXPECT_EQ(mode_of(), 0604u);
  EXPECT_EQ(build({"--mode=640"}), 0);
  EXPECT_EQ(mode_of(), 0640u);
  EXPECT_EQ(build({"--mode", "0999"}), 2);
  umask(saved);
}

TEST(DirectoryFlush, FailureAfterTheRenameHasItsOwnStatus) {
  temp_dir dir;
  const std::string out = dir.file("db.thrt");
  put_text(dir.file("old.jsonl"), R"({"value":"old.example","feed":"f"})");
  ASSERT_EQ(db_tool(dir, {"threat", "-o", out, dir.file("old.jsonl")}).status,
            0);
  put_text(dir.file("new.jsonl"), R"({"value":"new.example","feed":"f"})"
                                  "\n"
                                  R"({"value":"old.example","feed":"f"})");
  // The shim's fsync fails for directories; sanitizer runtimes would
  // otherwise insist on being loaded first.
  run_result r = db_tool(dir, {"threat", "-o", out, dir.file("new.jsonl")}, "",
                         {"LD_PRELOAD=" FAIL_DIR_FSYNC_LIB,
                          "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zavozer-db: " + out +
                       ": the new file is in place, but its directory could "
                       "not be flushed (" +
                       dir.path() +
                       ": Input/output error): after a crash the old file "
                       "may come back\n");
  EXPECT_EQ(look_up(out, "new.example").status, 1);
}

TEST(MaxErrors, BadLinesAreReportedAndSkippedUpToTheLimit) {
  const std::string input = R"({"value":"a.example","feed":"f"})"
                            "\n"
                            R"({"value": "b.example",)"
                            "\n"
                            R"({"value":"c.example","confidence":300})"
                            "\n"
                            R"({"value":"d.example"} tail)"
                            "\n"
                            R"({"value":"e.example","feed":"f"})"
                            "\n";
  temp_dir dir;
  const std::string in = dir.file("in.jsonl");
  put_text(in, input);
  const std::string out = dir.file("db.thrt");
  run_result r = db_tool(dir, {"threat", "-o", out, "--max-errors", "3", in});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string reports =
      "zavozer-db: " + in + ":2:23: invalid JSON: unexpected end of line\n" +
      "zavozer-db: " + in + ":3: \"confidence\": out of range 0 to 255\n" +
      "zavozer-db: " + in +
      ":4:23: invalid JSON: text after the end of the object\n" +
      "zavozer-db: skipped 3 bad lines\n";
  EXPECT_EQ(r.err.rfind(reports, 0), 0u) << r.err;
  EXPECT_EQ(look_up(out, "e.example").status, 1);
  EXPECT_EQ(look_up(out, "c.example").status, 0);

  // One more bad line than allowed: the last is fatal, as the first is
  // without the option, and nothing is written.
  std::filesystem::remove(out);
  r = db_tool(dir, {"threat", "-o", out, "--max-errors=2", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.err), "zavozer-db: " + in +
                                  ":4: invalid JSON: text after the end of "
                                  "the object");
  EXPECT_FALSE(std::filesystem::exists(out));

  // Overlay and prevalence inputs skip bad lines the same way.
  r = db_tool(dir,
              {"overlay", "-o", dir.file("db.overlay"), "--max-errors", "1"},
              "+ a.example\n* b.example\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = db_tool(dir, {"prev", "-o", dir.file("db.prev"), "--max-errors", "1"},
              "a.example,1,1,1\nb.example,x,1,1\nc.example,1,1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.err),
            "zavozer-db: <stdin>:3: 3 fields; expected "
            "value,count,edges,sources");
}

TEST(OddInputs, AreReadAsTheirSendersMeantThem) {
  struct odd_case {
    const char* name;
    std::string file;
    std::string text;
    std::string value;  // looked up afterwards
    uint8_t tlp;
    std::string tags;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<odd_case> cases = {
      {"JSON Lines with a byte-order mark", "in.jsonl",
       bom + R"({"value":"bom.example","tlp":"red"})", "bom.example", 8, ""},
      {"CSV with a byte-order mark", "in.csv",
       bom + "value,tlp\r\nbom.example,amber\r\n", "bom.example", 4, ""},
      {"TLP white as the old name of clear", "in.jsonl",
       R"({"value":"w.example","tlp":"white"})", "w.example", 1, ""},
      {"CSV quoted field over two lines", "in.csv",
       "value,tlp,tags\n"
       "q.example,green,\"[\"\"a,b\"\",\n\"\"c\"\"]\"\n"
       "r.example,red,\n",
       "q.example", 2, R"(["a,b","c"])"},
      {"CSV record after a quoted line break", "in.csv",
       "value,tlp,tags\n"
       "q.example,green,\"[\"\"a\"\",\n\"\"c\"\"]\"\n"
       "r.example,red,\n",
       "r.example", 8, ""},
  };
  for (const odd_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    put_text(dir.file(c.file), c.text);
    const std::string out = dir.file("db.thrt");
    run_result r = db_tool(dir, {"threat", "-o", out, dir.file(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    const lookup l = look_up(out, c.value);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.result.tlp, c.tlp);
    EXPECT_EQ(l.tags, c.tags);
  }
}

TEST(Options, SameConventionsInEveryCommand) {
  temp_dir dir;
  // -oFILE, --output=FILE, --key=HEX and "--" before an input that starts
  // with '-'.
  put_text(dir.file("-dash.jsonl"), R"({"value":"x.example"})");
  run_result r = db_tool(dir, {"threat", "-o" + dir.file("a.thrt"), "--",
                               dir.file("-dash.jsonl")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = db_tool(dir, {"overlay", "--output=" + dir.file("a.overlay")},
              "- x.example\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = db_tool(dir,
              {"prev", "--output", dir.file("a.prev"),
               "--key=000102030405060708090a0b0c0d0e0f", "--reporting-edges=4"},
              "x.example,1,1,1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("a.prev"))[48], 0);
  EXPECT_EQ(read_file(dir.file("a.prev"))[63], 15);
  r = db_tool(
      dir, {"lookup", "--thrt=" + dir.file("a.thrt"), "--", "-not-an-option"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("value":"-not-an-option","status":"none")"),
            std::string::npos);

  r = db_tool(dir, {"threat", "-o", dir.file("b.thrt"), "--frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("zavozer-db: threat unknown option --frobnicate\n", 0),
            0u)
      << r.err;
  r = db_tool(dir, {"prev", "-o"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("zavozer-db: prev -o needs an argument\n", 0), 0u)
      << r.err;

  r = db_tool(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("zavozer-db ") + ZAVOZER_VERSION + "\n");

  // Standard input is JSON Lines unless --format says otherwise, and a
  // CSV header there says so.
  r = db_tool(dir, {"threat", "-o", dir.file("c.thrt")}, "value,feed\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zavozer-db: <stdin>:1: invalid JSON: unexpected character "
            "(standard input is read as JSON Lines; --format csv reads CSV)\n");
}

}  // namespace
