// zavozer-db as an operator runs it: files built from feed inputs are read
// back through the reader library and through `zavozer-db lookup`, and both
// must say what the inputs say under every merging rule; broken inputs fail
// with file and line and leave the output alone; the demo prepares a
// database the daemon accepts.
#include <gtest/gtest.h>
#include <libfastjson/json.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/vocab.h"
#include "format/crc32c.h"
#include "reader/havrel.h"
#include "tests/support/test_files.h"
#include "tests/tools/run_process.h"

namespace {

const std::string tool = ZAVOZER_DB_BIN;
// The category names in the order the tool lists them after an unknown category.
const std::string category_list =
    "attack, malware, phishing, botnet, c2, exploit, ransomware, spam, "
    "scanner, tor_exit, proxy";

void put_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Runs zavozer-db with the given arguments, in the test directory and with input on standard
// input; args is taken by value so that the binary can be put in front.
run_result db_tool(const temp_dir& dir, std::vector<std::string> args,
                   const std::string& input = "") {
  args.insert(args.begin(), tool);
  return run_process(args, dir.path(), input);
}

// A handle over the given files with one pinned snapshot.
class opened {
 public:
  // Empty paths leave that file out: the tests open a threat file alone, an overlay alone or a
  // prevalence file alone this way.
  opened(const std::string& thrt, const std::string& overlay,
         const std::string& prev) {
    havrel_options o{};
    o.struct_size = sizeof o;
    o.thrt_path = thrt.c_str();
    o.overlay_path = overlay.c_str();
    o.prev_path = prev.c_str();
    char msg[512] = "";
    EXPECT_EQ(havrel_open(&db_, &o, msg, sizeof msg), HAVREL_OK) << msg;
    // A failed open is reported above and leaves db_ null; no reader is made then, and snap()
    // stays null.
    if (db_ != nullptr) {
      reader_ = havrel_reader_new(db_);
      snap_ = havrel_reader_enter(reader_);
    }
  }
  // The snapshot is left and the reader freed before the handle closes.
  ~opened() {
    if (reader_ != nullptr) {
      havrel_reader_leave(reader_);
      havrel_reader_free(reader_);
    }
    havrel_close(db_);
  }
  const havrel_snapshot* snap() const { return snap_; }

 private:
  havrel_db* db_ = nullptr;
  havrel_reader* reader_ = nullptr;
  const havrel_snapshot* snap_ = nullptr;
};

// Turns each set bit i of the feeds word into the name of feed i. std::set orders the names, which
// is the order the lookup command's feeds array is expected in.
std::set<std::string> feed_names(const havrel_snapshot* snap, uint64_t feeds) {
  std::set<std::string> out;
  for (uint32_t i = 0; i < 64; ++i) {
    if (feeds >> i & 1) out.insert(havrel_feed_name(snap, i));
  }
  return out;
}

// ORs the category bits of the given names, e.g. scanner and c2 together for the overlapping
// pieces below.
uint16_t categories(std::initializer_list<const char*> names) {
  uint16_t bits = 0;
  for (const char* n : names) bits |= category_bit(n, strlen(n));
  return bits;
}

// What a value must look up as.
struct expected {
  std::string value;
  bool match = false;
  // Bit 1 marks the threat part of a record and bit 2 the restricted part, as the cases below
  // show: a value with only restricted_confidence has 2, and evil.example with both has 3.
  uint8_t part_flags = 0;
  uint8_t confidence = 0;
  uint8_t tlp = 0;
  uint16_t categories = 0;
  std::set<std::string> feeds;
  std::string tags;  // JSON text as stored; "" = none
  std::string labels;
  uint8_t restricted_confidence = 0;
};

// A match with the threat part only and no restricted confidence.
expected threat(std::string value, uint8_t confidence, uint8_t tlp,
                uint16_t cats, std::set<std::string> feeds,
                std::string tags = "", std::string labels = "") {
  expected e;
  e.value = std::move(value);
  e.match = true;
  e.part_flags = 1;
  e.confidence = confidence;
  e.tlp = tlp;
  e.categories = cats;
  e.feeds = std::move(feeds);
  e.tags = std::move(tags);
  e.labels = std::move(labels);
  return e;
}

expected none(std::string value) {
  expected e;
  e.value = std::move(value);
  return e;
}

// Standard error up to the summary line's closing ", N.NN s\n", which
// must be there.
std::string without_seconds(const std::string& err) {
  const size_t at = err.rfind(", ");
  if (at == std::string::npos || err.size() < 4 ||
      err.compare(err.size() - 3, 3, " s\n") != 0) {
    return "no summary line in: " + err;
  }
  return err.substr(0, at);
}

// An absent member gives ""; a present one gives its compact JSON, so strings keep their quotes
// and arrays read like ["a","b"].
std::string member_text(fjson_object* o, const char* name) {
  fjson_object* m = nullptr;
  if (!fjson_object_object_get_ex(o, name, &m)) return "";
  return fjson_object_to_json_string_ext(m, FJSON_TO_STRING_PLAIN);
}

// Builds one threat file from a JSON lines file and a CSV file, then checks every value both
// through the library and through the lookup command. Where inputs overlap, the expected results
// take the highest confidence and the union of TLP bits, categories, feeds and tags.
TEST(ThreatBuild, MergingRulesRoundTrip) {
  temp_dir dir;
  // Two texts with the same CRC32C key (found by counting through
  // "collide-N.example"): they share a home slot and bloom bits, so only the
  // text comparison tells them apart.
  const std::string ca = "collide-1371838.example";
  const std::string cb = "collide-2000402.example";
  // Asserted so that the ca and cb cases really test two texts with one key.
  ASSERT_EQ(crc32c(ca.data(), ca.size()), crc32c(cb.data(), cb.size()));

  // A: a /15 over a /16 boundary; B nested in A and over the boundary too;
  // C a single address inside B; D (with its own TLP, so that no piece
  // merges into its neighbour) overlapping the ends of A and B and running
  // past A. The two halves of 203.0.113.0/24 come from two files
  // with the same record and join into one range.
  put_text(
      dir.file("a.jsonl"),
      R"({"value":"198.18.0.0/15","confidence":10,"categories":["scanner"],"feed":"f1","tags":["a"]}
{"value":"198.18.255.0-198.19.0.255","confidence":50,"categories":["c2"],"feed":"f2","tags":["b"]}
{"value":"198.18.255.128","confidence":90,"tlp":"red","feed":"f3"}

{"value":"198.19.0.200-198.20.0.10","confidence":20,"tlp":"green","feed":"f1"}
{"value":"203.0.113.0/25","confidence":5,"feed":"f4"}
{"value":"2001:db8::/32","confidence":30,"feed":"f1"}
{"value":"2001:db8:1::-2001:db8:1::ff","confidence":60,"feed":"f2","labels":["v6"]}
{"value":"evil.example","confidence":30,"tlp":"green","categories":["malware"],"feed":"f1","tags":["x"],"labels":["l1"]}
{"value":")" +
          ca + R"(","confidence":11,"feed":"f1"}
{"value":")" +
          cb + R"(","restricted_confidence":22,"tags":["b-only"]}
{"value":"1.2.3.4.5","confidence":7,"feed":"f4"}
)");
  // CRLF line ends, empty fields for unset columns and a quoted tags field with doubled quotes;
  // evil.example here merges with its JSON line.
  put_text(dir.file("b.csv"),
           "value,confidence,tlp,categories,feed,tags,labels,"
           "restricted_confidence\r\n"
           "203.0.113.128/25,5,,,f4,,,\r\n"
           "evil.example,80,amber,c2,f2,\"[\"\"y\"\",\"\"x\"\"]\",,40\r\n"
           "2001:db8:1::80,10,,,f3,,,\r\n");
  // The JSON file's blank line is skipped, and 1.2.3.4.5, not being an address, is kept as a text.
  const std::string out = dir.file("db.thrt");
  run_result r = db_tool(
      dir, {"threat", "-o", out, dir.file("a.jsonl"), dir.file("b.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a terminal: no progress, only the summary.
  EXPECT_EQ(without_seconds(r.err),
            "zavozer-db: " + out +
                ": 14 values, 13 ranges, 4 texts, 4 feeds, 14 records, " +
                std::to_string(read_file(out).size()) + " bytes");

  const uint16_t scanner = categories({"scanner"});
  const uint16_t sc_c2 = categories({"scanner", "c2"});
  const std::vector<expected> cases = {
      none("198.17.255.255"),
      threat("198.18.0.0", 10, 0, scanner, {"f1"}, R"(["a"])"),
      threat("198.18.254.255", 10, 0, scanner, {"f1"}, R"(["a"])"),
      threat("198.18.255.0", 50, 0, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.18.255.127", 50, 0, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.18.255.128", 90, 8, sc_c2, {"f1", "f2", "f3"},
             R"(["a","b"])"),
      threat("198.18.255.129", 50, 0, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.19.0.0", 50, 0, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.19.0.199", 50, 0, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.19.0.200", 50, 2, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.19.0.255", 50, 2, sc_c2, {"f1", "f2"}, R"(["a","b"])"),
      threat("198.19.1.0", 20, 2, scanner, {"f1"}, R"(["a"])"),
      threat("198.19.255.255", 20, 2, scanner, {"f1"}, R"(["a"])"),
      threat("198.20.0.0", 20, 2, 0, {"f1"}),
      threat("198.20.0.10", 20, 2, 0, {"f1"}),
      none("198.20.0.11"),
      threat("203.0.113.0", 5, 0, 0, {"f4"}),
      threat("203.0.113.255", 5, 0, 0, {"f4"}),
      threat("2001:db8::1", 30, 0, 0, {"f1"}),
      threat("2001:db8:1::7f", 60, 0, 0, {"f1", "f2"}, "", R"(["v6"])"),
      threat("2001:db8:1::80", 60, 0, 0, {"f1", "f2", "f3"}, "", R"(["v6"])"),
      threat("2001:db8:1::81", 60, 0, 0, {"f1", "f2"}, "", R"(["v6"])"),
      threat("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 30, 0, 0, {"f1"}),
      none("2001:db9::"),
      [] {
        // evil.example joins its two lines: confidence max(30, 80) = 80, TLP green 2 | amber 4 =
        // 6, tags [x] and [y, x] as [x, y], and restricted_confidence 40 adds part 2.
        expected e =
            threat("evil.example", 80, 2 | 4, categories({"malware", "c2"}),
                   {"f1", "f2"}, R"(["x","y"])", R"(["l1"])");
        e.part_flags = 3;
        e.restricted_confidence = 40;
        return e;
      }(),
      none("evil.exampl"),
      threat(ca, 11, 0, 0, {"f1"}),
      [&] {
        // cb has only restricted_confidence, so its record has part 2 alone and no confidence,
        // TLP, categories or feeds; ca keeps its own record despite the shared key.
        expected e;
        e.value = cb;
        e.match = true;
        e.part_flags = 2;
        e.restricted_confidence = 22;
        e.tags = R"(["b-only"])";
        return e;
      }(),
      threat("1.2.3.4.5", 7, 0, 0, {"f4"}),
  };

  opened db(out, "", "");
  havrel_stats stats;
  havrel_get_stats(db.snap(), &stats);
  // Seven IPv4 pieces around A to D, and 203.0.113.0/24 joined into one.
  EXPECT_EQ(stats.thrt_ipv4_ranges, 8u);
  // The IPv6 pieces are the /32 before 2001:db8:1::, the range up to ::7f, ::80 alone, ::81 to
  // ::ff, and the rest of the /32.
  EXPECT_EQ(stats.thrt_ipv6_ranges, 5u);
  EXPECT_EQ(stats.thrt_feeds, 4u);

  // All cases go to one lookup run, which prints one JSON line per value in argument order.
  std::vector<std::string> args = {"lookup", "--thrt", out};
  for (const expected& e : cases) args.push_back(e.value);
  run_result cli = db_tool(dir, args);
  ASSERT_EQ(cli.status, 0) << cli.err;
  std::vector<std::string> lines;
  for (size_t start = 0; start < cli.out.size();) {
    size_t nl = cli.out.find('\n', start);
    lines.push_back(cli.out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const expected& e = cases[i];
    SCOPED_TRACE(e.value);
    havrel_result res;
    const int ret =
        havrel_lookup(db.snap(), 1, e.value.data(), e.value.size(), &res);
    ASSERT_EQ(ret, e.match ? 1 : 0);
    fjson_object* line = fjson_tokener_parse(lines[i].c_str());
    ASSERT_NE(line, nullptr) << lines[i];
    EXPECT_EQ(member_text(line, "value"), std::string("\"") + e.value + "\"");
    EXPECT_EQ(member_text(line, "status"), e.match ? "\"match\"" : "\"none\"");
    if (e.match) {
      EXPECT_EQ(res.record_flags, e.part_flags);
      EXPECT_EQ(res.confidence, e.confidence);
      EXPECT_EQ(res.tlp, e.tlp);
      EXPECT_EQ(res.categories, e.categories);
      EXPECT_EQ(feed_names(db.snap(), res.feeds), e.feeds);
      // A null pointer here means the record has no tags, and it counts as "".
      EXPECT_EQ(std::string(res.tags ? res.tags : "", res.tags_len), e.tags);
      EXPECT_EQ(std::string(res.labels ? res.labels : "", res.labels_len),
                e.labels);
      EXPECT_EQ(res.restricted_confidence, e.restricted_confidence);

      fjson_object* rec = nullptr;
      ASSERT_TRUE(fjson_object_object_get_ex(line, "record", &rec));
      // confidence and feeds appear in the printed record only for the threat part, and
      // restricted_confidence only for the restricted part.
      if (e.part_flags & 1) {
        EXPECT_EQ(member_text(rec, "confidence"), std::to_string(e.confidence));
        std::string feeds = "[";
        for (const std::string& f : e.feeds) {
          // Builds compact JSON such as ["f1","f2"]: a comma comes before each name except the
          // first.
          feeds += (feeds.size() > 1 ? ",\"" : "\"") + f + "\"";
        }
        EXPECT_EQ(member_text(rec, "feeds"), feeds + "]");
      }
      if (e.part_flags & 2) {
        EXPECT_EQ(member_text(rec, "restricted_confidence"),
                  std::to_string(e.restricted_confidence));
      }
      EXPECT_EQ(member_text(rec, "tags"), e.tags);
    } else {
      // These misses print no record member at all.
      EXPECT_EQ(member_text(line, "record"), "");
    }
    fjson_object_put(line);
  }
}

// Ranges that touch the ends of the address spaces, where last + 1 wraps.
TEST(ThreatBuild, WholeAddressSpacesAndTheirLastAddress) {
  temp_dir dir;
  const std::string out = dir.file("db.thrt");
  // No input file is given, so the CSV comes from standard input and --format names its format.
  run_result r = db_tool(dir, {"threat", "-o", out, "--format", "csv"},
                         "value,confidence\n"
                         "0.0.0.0/0,1\n"
                         "255.255.255.255,9\n"
                         "::/0,2\n"
                         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,8\n"
                         "::-::1,3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  opened db(out, "", "");
  havrel_stats stats;
  havrel_get_stats(db.snap(), &stats);
  EXPECT_EQ(stats.thrt_ipv4_ranges, 2u);
  EXPECT_EQ(stats.thrt_ipv6_ranges, 3u);
  const std::pair<const char*, int> cases[] = {
      {"0.0.0.0", 1},
      {"198.51.100.1", 1},
      {"255.255.255.254", 1},
      {"255.255.255.255", 9},
      {"::", 3},
      {"::1", 3},
      {"::2", 2},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 2},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 8},
  };
  for (const auto& [value, confidence] : cases) {
    SCOPED_TRACE(value);
    havrel_result res;
    ASSERT_EQ(havrel_lookup(db.snap(), 0, value, strlen(value), &res), 1);
    EXPECT_EQ(res.confidence, confidence);
  }
}

TEST(ThreatBuild, BrokenInputNamesFileAndLineAndLeavesOutputAlone) {
  struct bad_case {
    const char* name;
    std::string file;  // input file name; its extension picks the format
    std::string text;
    uint64_t line;
    std::string message;  // expected after "FILE:LINE: "
  };
  const std::string good = R"({"value":"ok.example","feed":"f0"})";
  std::string many_feeds;
  for (int i = 0; i < 65; ++i) {
    many_feeds += R"({"value":"v)" + std::to_string(i) +
                  R"(.example","feed":"feed-)" + std::to_string(i) + "\"}\n";
  }
  const std::vector<bad_case> cases = {
      {"bad address", "in.jsonl", good + "\n" + R"({"value":"192.0.2.300"})", 2,
       "\"192.0.2.300\": not a valid address, CIDR block or range"},
      {"leading zero in a range", "in.jsonl",
       good + "\n" + R"({"value":"192.0.2.1-192.0.2.010"})", 2,
       "\"192.0.2.1-192.0.2.010\": not a valid address, CIDR block or range"},
      {"CIDR prefix 33", "in.jsonl",
       good + "\n" + R"({"value":"192.0.2.0/33"})", 2,
       "\"192.0.2.0/33\": bad CIDR prefix (0 to 32)"},
      {"IPv6 prefix 129", "in.jsonl",
       good + "\n" + R"({"value":"2001:db8::/129"})", 2,
       "\"2001:db8::/129\": bad CIDR prefix (0 to 128)"},
      {"empty prefix", "in.jsonl", good + "\n" + R"({"value":"192.0.2.0/"})", 2,
       "\"192.0.2.0/\": bad CIDR prefix (0 to 32)"},
      {"host bits", "in.jsonl", good + "\n" + R"({"value":"192.0.2.1/24"})", 2,
       "\"192.0.2.1/24\": address has bits set after the prefix"},
      {"reversed range", "in.jsonl",
       good + "\n" + R"({"value":"192.0.2.9-192.0.2.1"})", 2,
       "\"192.0.2.9-192.0.2.1\": range ends below its start"},
      {"mixed range", "in.jsonl",
       good + "\n" + R"({"value":"192.0.2.1-2001:db8::1"})", 2,
       "\"192.0.2.1-2001:db8::1\": range mixes IPv4 and IPv6"},
      {"unknown category", "in.jsonl",
       good + "\n" + R"({"value":"x.example","categories":["c2","nope"]})", 2,
       "unknown category \"nope\" (" + category_list + ")"},
      {"unknown TLP", "in.jsonl",
       good + "\n" + R"({"value":"x.example","tlp":"purple"})", 2,
       "unknown TLP \"purple\" (clear, green, amber or red)"},
      {"confidence 256", "in.jsonl",
       good + "\n" + R"({"value":"x.example","confidence":256})", 2,
       "\"confidence\": out of range 0 to 255"},
      {"confidence as text", "in.jsonl",
       good + "\n" + R"({"value":"x.example","confidence":"5"})", 2,
       "\"confidence\": not an integer"},
      {"restricted -1", "in.jsonl",
       good + "\n" + R"({"value":"x.example","restricted_confidence":-1})", 2,
       "\"restricted_confidence\": out of range 0 to 255"},
      {"invalid JSON", "in.jsonl", good + "\n" + R"({"value": "x",)", 2,
       "invalid JSON: unexpected end of line"},
      {"trailing text", "in.jsonl", good + "\n" + R"({"value": "x"} x)", 2,
       "invalid JSON: text after the end of the object"},
      {"not an object", "in.jsonl", good + "\n[1]", 2, "not a JSON object"},
      {"null and a blank", "in.jsonl", good + "\nnull ", 2,
       "not a JSON object"},
      {"bare null", "in.jsonl", good + "\nnull", 2, "not a JSON object"},
      {"bare number", "in.jsonl", good + "\n123", 2, "not a JSON object"},
      // Found by the fuzzer: the plain decoder once took this for 70.
      {"null glued to a number", "in.jsonl",
       good + "\n" + R"({"value":"x.example","confidence": null70})", 2,
       "invalid JSON: object value separator ',' expected"},
      {"leading blank", "in.jsonl",
       good + "\n" + R"({"value":" evil.example"})", 2,
       "\" evil.example\": value has leading or trailing blanks"},
      {"CSV trailing tab", "in.csv", "value\nevil.example\t\n", 2,
       "\"evil.example\t\": value has leading or trailing blanks"},
      {"CSV tags null and a blank", "in.csv", "value,tags\nx,null \n", 2,
       "tags: not a JSON array"},
      {"CSV labels a number", "in.csv", "value,labels\nx,7\n", 2,
       "labels: not a JSON array"},
      {"CSV text after a quote", "in.csv", "value,feed\n\"x\"y,f\n", 2,
       "text after a closing quote"},
      {"no value", "in.jsonl", good + "\n{\"feed\":\"f\"}", 2, "no \"value\""},
      {"unknown member", "in.jsonl", good + "\n{\"value\":\"x\",\"cat\":1}", 2,
       "\"cat\": unknown member"},
      {"tags not an array", "in.jsonl",
       good + "\n" + R"({"value":"x.example","tags":"t"})", 2,
       "\"tags\": not a JSON array"},
      {"65th feed", "in.jsonl", many_feeds, 65,
       "feed \"feed-64\" would be the 65th; at most 64 feeds fit a threat "
       "file"},
      {"feed name of 64 bytes", "in.jsonl",
       good + "\n" + R"({"value":"x","feed":")" + std::string(64, 'f') + "\"}",
       2,
       "feed name \"" + std::string(64, 'f') +
           "\": longer than 63 bytes or holds a NUL byte"},
      {"value of 4097 bytes", "in.jsonl",
       good + "\n" + R"({"value":")" + std::string(4097, 'a') + "\"}", 2,
       "value of 4097 bytes; at most 4096"},
      {"NUL byte", "in.jsonl", good + "\n" + R"({"value":"a\u0000b"})", 2,
       "value holds a NUL byte"},
      {"empty value", "in.jsonl", good + "\n" + R"({"value":""})", 2,
       "empty value"},
      {"CSV unknown column", "in.csv", "value,colour\nx,1\n", 1,
       "unknown column \"colour\""},
      {"CSV field count", "in.csv", "value,confidence\nx,1\ny\n", 3,
       "1 fields, the header names 2"},
      {"CSV confidence 256", "in.csv", "value,confidence\nx,1\ny,256\n", 3,
       "confidence: not a number 0 to 255"},
      {"CSV unknown category", "in.csv",
       "value,categories\nx,c2|malware\ny,c2;bogus\n", 3,
       "unknown category \"bogus\" (" + category_list + ")"},
      {"CSV open quote", "in.csv", "value,tags\n\"x,[]\n", 2,
       "quoted field not closed at the end of the input"},
      {"CSV tags not JSON", "in.csv", "value,tags\nx,\"[\"\"a\"\"\"\n", 2,
       "tags: invalid JSON: unexpected end of line"},
  };
  // An earlier output that the failed build must leave unchanged, byte for byte.
  const std::vector<uint8_t> previous = {'k', 'e', 'e', 'p', '\n'};
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string in = dir.file(c.file);
    put_text(in, c.text);
    const std::string out = dir.file("db.thrt");
    write_file(out, previous);
    run_result r = db_tool(dir, {"threat", "-o", out, in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zavozer-db: " + in + ":" + std::to_string(c.line) + ": " +
                         c.message + "\n");
    EXPECT_EQ(read_file(out), previous);
    // Nothing else appeared next to the output.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++entries;
    }
    // Two entries, the input and the old output: no temporary file is left beside them.
    EXPECT_EQ(entries, 2u);
  }

  // Without an earlier output, none is created.
  temp_dir dir;
  put_text(dir.file("in.jsonl"), R"({"value":"192.0.2.0/33"})");
  run_result r = db_tool(
      dir, {"threat", "-o", dir.file("new.thrt"), dir.file("in.jsonl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.thrt")));
}

// 64 feeds are the most a file holds. The input comes on standard input with no --format and no
// file name, and the JSON lines are still read.
TEST(ThreatBuild, SixtyFourFeedsFitAndStdinNeedsNoExtension) {
  temp_dir dir;
  std::string input;
  for (int i = 0; i < 64; ++i) {
    input += R"({"value":"v)" + std::to_string(i) +
             R"(.example","feed":"feed-)" + std::to_string(i) + "\"}\n";
  }
  const std::string out = dir.file("db.thrt");
  run_result r = db_tool(dir, {"threat", "-o", out}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  opened db(out, "", "");
  havrel_result res;
  ASSERT_EQ(havrel_lookup(db.snap(), 1, "v63.example", 11, &res), 1);
  EXPECT_EQ(res.feeds, uint64_t{1} << 63);  // the feed mask covers bit 63
  EXPECT_EQ(std::string(havrel_feed_name(db.snap(), 63)), "feed-63");
}

// Builds an overlay from one line per value: comments and blank lines are skipped, and each line
// holds an operation (+, -, allow or tag) and a value, where + may add a confidence and
// comma-separated categories. A later line for the same value is ignored with a warning, so
// listed.example stays listed and is not allowed.
TEST(OverlayBuild, OpsFirstLineWinsAndWarnings) {
  temp_dir dir;
  const std::string in = dir.file("overlay.txt");
  put_text(in,
           "# local decisions\n"
           "\n"
           "+ listed.example 70 phishing,spam\n"
           "+ bare.example\n"
           "- gone.example\n"
           "allow 192.0.2.53\n"
           "tag tagged.example [\"t1\", {\"k\": 2}]\n"
           "allow listed.example\n");
  const std::string out = dir.file("db.overlay");
  run_result r = db_tool(dir, {"overlay", "-o", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_seconds(r.err),
            "zavozer-db: " + in +
                ":8: warning: \"listed.example\" already given on "
                "line 3; this line is ignored\n"
                "zavozer-db: " +
                out + ": 5 entries, " + std::to_string(read_file(out).size()) +
                " bytes");

  opened db("", out, "");
  struct overlay_case {
    const char* value;
    uint8_t flags;
    uint8_t confidence;
    uint16_t categories;
    const char* tags;
  };
  const uint8_t ov = HAVREL_HIT_OVERLAY;
  // Every entry sets HAVREL_HIT_OVERLAY plus a flag for its operation, while tag sets none. The
  // tag JSON comes back compact, and a value not in the overlay gets no flags.
  const overlay_case cases[] = {
      {"listed.example", ov | HAVREL_HIT_LISTED, 70,
       categories({"phishing", "spam"}), nullptr},
      {"bare.example", ov | HAVREL_HIT_LISTED, 0, 0, nullptr},
      {"gone.example", ov | HAVREL_HIT_REMOVED, 0, 0, nullptr},
      {"192.0.2.53", ov | HAVREL_HIT_ALLOWED, 0, 0, nullptr},
      {"tagged.example", ov, 0, 0, R"(["t1",{"k":2}])"},
      {"other.example", 0, 0, 0, nullptr},
  };
  for (const overlay_case& c : cases) {
    SCOPED_TRACE(c.value);
    havrel_result res;
    // The return value is not checked; the flags alone show whether the overlay matched.
    havrel_lookup(db.snap(), 1, c.value, strlen(c.value), &res);
    EXPECT_EQ(res.flags, c.flags);
    EXPECT_EQ(res.overlay_confidence, c.confidence);
    EXPECT_EQ(res.overlay_categories, c.categories);
    EXPECT_EQ(std::string(res.overlay_tags ? res.overlay_tags : "",
                          res.overlay_tags_len),
              c.tags ? c.tags : "");
  }
}

// The 16-byte --key is stored verbatim at bytes 48 to 63 of the file, and --reporting-edges
// appears in the stats.
TEST(PrevBuild, KeyCountsAndReportingEdges) {
  temp_dir dir;
  const std::string out = dir.file("db.prev");
  // A quoted value may hold a comma, 4294967295 and 65535 are the largest count and edges
  // accepted, and the second evil.example line is ignored with a warning.
  run_result r =
      db_tool(dir,
              {"prev", "-o", out, "--key", "000102030405060708090a0b0c0d0e0f",
               "--reporting-edges", "12"},
              "value,count,edges,sources\n"
              "evil.example,1520,7,12\n"
              "\"a,b\",4294967295,65535,0\n"
              "evil.example,1,1,1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_seconds(r.err),
            "zavozer-db: <stdin>:4: warning: \"evil.example\" already given "
            "on line 2; this line is ignored\n"
            "zavozer-db: " +
                out + ": 2 entries, " + std::to_string(read_file(out).size()) +
                " bytes");
  const std::vector<uint8_t> bytes = read_file(out);
  ASSERT_GE(bytes.size(), 64u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[48 + i], i) << "key byte " << i;

  opened db("", "", out);
  havrel_stats stats;
  havrel_get_stats(db.snap(), &stats);
  EXPECT_EQ(stats.prev_entries, 2u);
  EXPECT_EQ(stats.prev_reporting_edges, 12u);
  havrel_prevalence_result p;
  ASSERT_EQ(havrel_prevalence(db.snap(), "evil.example", 12, &p), 1);
  EXPECT_EQ(p.count, 1520u);
  EXPECT_EQ(p.edges, 7u);
  EXPECT_EQ(p.sources, 12u);
  ASSERT_EQ(havrel_prevalence(db.snap(), "a,b", 3, &p), 1);
  EXPECT_EQ(p.count, 4294967295u);
  EXPECT_EQ(p.edges, 65535u);

  // Without --key, two builds get different keys.
  const std::string other = dir.file("other.prev");
  ASSERT_EQ(db_tool(dir, {"prev", "-o", other}, "x,1,1,1\n").status, 0);
  const std::vector<uint8_t> first = read_file(other);
  ASSERT_EQ(db_tool(dir, {"prev", "-o", other}, "x,1,1,1\n").status, 0);
  const std::vector<uint8_t> second = read_file(other);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 48, first.begin() + 64),
            std::vector<uint8_t>(second.begin() + 48, second.begin() + 64));
}

// With "-" as the input the error names <stdin>; each broken line must fail with status 1 and
// leave no output file at all.
TEST(SmallBuilds, BrokenLinesNameFileAndLine) {
  struct bad_case {
    const char* command;
    std::string text;
    std::string message;  // after "<stdin>:"
  };
  // The overlay holds exact values only, so a CIDR block or range is refused. Prevalence rows need
  // four fields, counts must fit 32 bits, and edges and sources must fit 16 bits.
  const bad_case cases[] = {
      {"overlay", "+ a.example\n* b.example\n",
       "2: unknown operation \"*\" (+, -, allow or tag)"},
      {"overlay", "+ a.example 256\n", "1: confidence not 0 to 255"},
      {"overlay", "+ a.example 5 c2,nope\n",
       "1: unknown category \"nope\" (" + category_list + ")"},
      {"overlay", "+ a.example 5 c2 extra\n", "1: too many fields for \"+\""},
      {"overlay", "- a.example 5\n", "1: too many fields for \"-\""},
      {"overlay", "tag a.example {\"a\":1}\n", "1: tags are not a JSON array"},
      {"overlay", "tag a.example [1,\n", "1: tags are not a JSON array"},
      {"overlay", "allow\n", "1: no value after \"allow\""},
      {"overlay", "+ 192.0.2.0/24 50\n",
       "1: \"192.0.2.0/24\": the overlay holds exact values, not CIDR blocks "
       "or ranges"},
      {"overlay", "allow 2001:db8::1-2001:db8::9\n",
       "1: \"2001:db8::1-2001:db8::9\": the overlay holds exact values, not "
       "CIDR blocks or ranges"},
      {"overlay", "+ " + std::string(4097, 'a') + "\n",
       "1: value of 4097 bytes; at most 4096"},
      {"prev", "value,count,edges,sources\nx,1,2\n",
       "2: 3 fields; expected value,count,edges,sources"},
      {"prev", "x,4294967296,0,0\n", "1: count not 0 to 4294967295"},
      {"prev", "x,1,65536,0\n", "1: edges not 0 to 65535"},
      {"prev", "x,1,1,-1\n", "1: sources not 0 to 65535"},
      {"prev", ",1,1,1\n", "1: empty value"},
      {"prev", "\"x \",1,1,1\n",
       "1: \"x \": value has leading or trailing blanks"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    temp_dir dir;
    const std::string out = dir.file("out");
    run_result r = db_tool(dir, {c.command, "-o", out, "-"}, c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zavozer-db: <stdin>:" + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Describes each of the three kinds of file, then refuses, with status 1, a threat file with one
// flipped byte and a file of none of the kinds.
TEST(DbInspect, DescribesValidFilesAndRefusesBrokenOnes) {
  temp_dir dir;
  const std::string thrt = dir.file("db.thrt");
  ASSERT_EQ(db_tool(dir, {"threat", "-o", thrt, "--format", "csv"},
                    "value,feed\n192.0.2.0/24,alpha\nx.example,beta\n")
                .status,
            0);
  const std::string overlay = dir.file("db.overlay");
  ASSERT_EQ(db_tool(dir, {"overlay", "-o", overlay}, "- x.example\n").status,
            0);
  const std::string prev = dir.file("db.prev");
  ASSERT_EQ(db_tool(dir, {"prev", "-o", prev, "--reporting-edges", "3"},
                    "x.example,1,1,1\n")
                .status,
            0);
  run_result r = db_tool(dir, {"inspect", thrt, overlay, prev});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& want :
       {thrt + ": threat file\n", std::string("  format: 5\n"),
        std::string("  ipv4_ranges: 1\n"), std::string("  feeds: 2\n"),
        std::string("    0: alpha\n"), std::string("    1: beta\n"),
        overlay + ": overlay file\n", std::string("  entries: 1\n"),
        prev + ": prevalence file\n", std::string("  reporting_edges: 3\n"),
        "  size_bytes: " + std::to_string(read_file(prev).size()) + "\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }

  // One flipped byte: the library's checksum message, status 1.
  std::vector<uint8_t> bytes = read_file(thrt);
  // The last byte lies after the CRC32C word and so is covered by it, which makes the check fail.
  bytes[bytes.size() - 1] ^= 1;
  write_file(thrt, bytes);
  r = db_tool(dir, {"inspect", thrt});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zavozer-db: " + thrt + ": CRC32C 0x", 0), 0u) << r.err;
  put_text(dir.file("junk"), "junk");
  r = db_tool(dir, {"inspect", dir.file("junk")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavozer-db: " + dir.file("junk") +
                       ": not a threat, overlay or prevalence file\n");
}

TEST(DbLookup, OverlayAndPrevalenceAndPrivateAddresses) {
  temp_dir dir;
  const std::string thrt = dir.file("db.thrt");
  const std::string overlay = dir.file("db.overlay");
  const std::string prev = dir.file("db.prev");
  ASSERT_EQ(db_tool(dir, {"threat", "-o", thrt, "--format", "jsonl"},
                    R"({"value":"10.0.0.0/8","confidence":5,"feed":"f"})"
                    "\n"
                    R"({"value":"evil.example","confidence":9,"feed":"f"})")
                .status,
            0);
  ASSERT_EQ(
      db_tool(dir, {"overlay", "-o", overlay}, "tag evil.example [\"t\"]\n")
          .status,
      0);
  ASSERT_EQ(db_tool(dir, {"prev", "-o", prev}, "evil.example,3,2,1\n").status,
            0);
  run_result r = db_tool(dir, {"lookup", "--thrt", thrt, "--overlay", overlay,
                               "--prev", prev, "evil.example", "10.1.2.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Members come in a fixed order, and prevalence is printed for both values, as zeros when the
  // value has none.
  EXPECT_EQ(
      r.out,
      R"({"value":"evil.example","status":"match","kind":"text","flags":["listed","overlay","record"],"record":{"parts":["threat"],"confidence":9,"tlp":[],"categories":[],"feeds":["f"]},"overlay":{"flags":0,"confidence":0,"categories":[],"tags":["t"]},"prevalence":{"count":3,"edges":2,"sources":1}})"
      "\n"
      R"({"value":"10.1.2.3","status":"none","kind":"ipv4","flags":["private","suppressed","record"],"record":{"parts":[]},"prevalence":{"count":0,"edges":0,"sources":0}})"
      "\n");
  // With --keep-private, the same address is reported as listed by its /8 range.
  r = db_tool(dir, {"lookup", "--keep-private", "--thrt", thrt, "10.1.2.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("flags":["listed","private","record"])"),
            std::string::npos)
      << r.out;
}

// Usage errors exit with status 2: no command, an unknown one, a missing -o or option argument, an
// unknown format or input extension, a key that is not 32 hex digits, inspect without files,
// lookup without a file option, and an unknown option. --help exits 0 and starts stdout with the
// command's usage line.
TEST(DbUsage, StatusTwoAndHelp) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"threat", "in.jsonl"},
      {"threat", "-o", "x", "--format", "xml"},
      {"threat", "-o", "x", "in.txt"},
      {"overlay", "-o"},
      {"prev", "-o", "x", "--key", "00"},
      {"prev", "-o", "x", "--key", "0g0102030405060708090a0b0c0d0e0f"},
      {"inspect"},
      {"lookup", "x.example"},
      {"lookup", "--thrt", "x", "--frob", "v"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(db_tool(dir, args).status, 2);
  }
  for (const char* cmd : {"threat", "overlay", "prev", "inspect", "lookup"}) {
    run_result r = db_tool(dir, {cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: zavozer-db ") + cmd, 0), 0u);
  }
}

// Runs the demo script's --prepare step in its own directory. It then checks that the daemon's -t
// check accepts the produced configuration with one key and that the demo files answer a lookup.
TEST(DemoScript, PreparesADatabaseTheDaemonAccepts) {
  temp_dir dir;
  const std::string demo = dir.file("demo");
  const std::vector<std::string> env = {"DEMO_DIR=" + demo,
                                        "BUILD=" + std::string(BUILD_DIR)};
  run_result r = run_process({DEMO_SCRIPT, "--prepare"}, dir.path(), "", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("/v1/lookup?value="), std::string::npos);
  EXPECT_NE(r.out.find("/attributes/restSearch"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((demo + "/demo.key").c_str(), &st), 0);
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = slurp(demo + "/demo.key");
  // The printed examples hold the key, compared without the key file's last byte.
  EXPECT_NE(r.out.find(key.substr(0, key.size() - 1)), std::string::npos);

  run_result check = run_process(
      {ZAVOZER_BIN, "-t", "-c", demo + "/zavozer.json"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "zavozer: " + demo + "/zavozer.json ok, 1 keys\n");

  // The files hold what the examples say.
  opened db(demo + "/demo.thrt", demo + "/demo.overlay", demo + "/demo.prev");
  havrel_result res;
  EXPECT_EQ(havrel_lookup(db.snap(), 1, "198.51.100.7", 12, &res), 1);
  EXPECT_EQ(feed_names(db.snap(), res.feeds),
            (std::set<std::string>{"demo-blocklist", "demo-partner"}));

  // A second run keeps the key.
  r = run_process({DEMO_SCRIPT, "--prepare"}, dir.path(), "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(demo + "/demo.key"), key);
}

}  // namespace
