// The configuration file: defaults, every refusal byte for byte, and the
// order rules (unknown keys first, then the first bad key in table order).
#include "daemon/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/daemon/child.h"
#include "tests/daemon/files.h"

namespace {

// The message load_config dies with for `json`, or "" when it loads.
child::result load_in_child(const std::string& path) {
  // load_config exits the process on a refusal, so it runs in a forked child bounded at 5000 ms.
  // The result carries the exit code and everything the child wrote to stderr.
  return child::run_in_child([&] { load_config(path.c_str()); }, 5000);
}

// Only the first %P is replaced; each expected message holds at most one.
std::string replace_path(std::string text, const std::string& path) {
  const size_t at = text.find("%P");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// This is the smallest set of members that passes the cross-checks: one data file (thrt) and the
// key file. The cases append their own members after it.
const std::string base = R"("thrt": "/t.thrt", "keys": "/k")";

// load_config keeps its texts for the life of the process; a test that
// loads in this process gives them back before the next load.
void release_config_texts() {
  // Each pointer is nulled after free, so a second release frees nothing twice, since free of a
  // null pointer does nothing.
  for (char** text :
       {&config.thrt, &config.overlay, &config.prev, &config.keys,
        &config.tls_cert, &config.tls_key, &config.tls_priorities}) {
    free(*text);
    *text = nullptr;
  }
}

// This runs in this process because the load succeeds; the texts it copies are released at the end
// so the next test starts clean.
TEST(ConfigTest, MinimalFileTakesEveryDefault) {
  scratch_dir dir;
  const std::string path = dir.write("c.json", "{" + base + "}");
  load_config(path.c_str());
  EXPECT_STREQ(config.listen, "127.0.0.1");
  EXPECT_EQ(config.port, 8470u);
  EXPECT_EQ(config.threads, 4u);
  EXPECT_STREQ(config.thrt, "/t.thrt");
  EXPECT_EQ(config.overlay, nullptr);
  EXPECT_EQ(config.prev, nullptr);
  EXPECT_EQ(config.skip_private, 1);
  EXPECT_EQ(config.reload_seconds, 30u);
  EXPECT_STREQ(config.keys, "/k");
  EXPECT_EQ(config.tls_cert, nullptr);
  EXPECT_EQ(config.tls_key, nullptr);
  EXPECT_EQ(config.allow_plaintext, 0);
  EXPECT_EQ(config.unmarked_tlp, 2);
  EXPECT_EQ(config.max_batch, 1000u);
  EXPECT_EQ(config.max_body, 1048576u);
  EXPECT_EQ(config.max_connections, 256u);
  EXPECT_EQ(config.per_ip_connections, 32u);
  EXPECT_EQ(config.timeout_seconds, 10u);
  EXPECT_EQ(config.access_log, 0);
  EXPECT_EQ(config.map_files, 0);
  EXPECT_EQ(config.tls_priorities, nullptr);
  release_config_texts();
}

TEST(ConfigTest, EveryKeySetAtItsBounds) {
  scratch_dir dir;
  // 63 characters is the longest listen accepted; 64 is refused below as too long.
  const std::string listen63(63, '1');
  const std::string path = dir.write("c.json", R"({
    "listen": ")" + listen63 + R"(", "port": 65535, "threads": 256,
    "thrt": "", "overlay": "/o", "prev": "/p", "skip_private": false,
    "reload_seconds": 0, "keys": "/k", "tls_cert": "/c", "tls_key": "/tk",
    "allow_plaintext": true, "unmarked_tlp": "red", "max_batch": 100000,
    "max_body": 67108864, "max_connections": 65536,
    "per_ip_connections": 0, "timeout_seconds": 3600, "access_log": true,
    "map_files": true, "tls_priorities": "SECURE256"})");
  load_config(path.c_str());
  EXPECT_EQ(std::string(config.listen), listen63);
  EXPECT_EQ(config.port, 65535u);
  EXPECT_EQ(config.threads, 256u);
  // The empty thrt counts as unset, and the file still passes because overlay and prev are set.
  EXPECT_EQ(config.thrt, nullptr);  // "" is unset
  EXPECT_STREQ(config.overlay, "/o");
  EXPECT_STREQ(config.prev, "/p");
  EXPECT_EQ(config.skip_private, 0);
  EXPECT_EQ(config.reload_seconds, 0u);
  EXPECT_STREQ(config.tls_cert, "/c");
  EXPECT_STREQ(config.tls_key, "/tk");
  EXPECT_EQ(config.allow_plaintext, 1);
  // The unmarked_tlp words map to levels clear 0, green 1, amber 2 and red 3.
  EXPECT_EQ(config.unmarked_tlp, 3);
  EXPECT_EQ(config.max_batch, 100000u);
  EXPECT_EQ(config.max_body, 67108864u);
  EXPECT_EQ(config.max_connections, 65536u);
  EXPECT_EQ(config.per_ip_connections, 0u);
  EXPECT_EQ(config.timeout_seconds, 3600u);
  EXPECT_EQ(config.access_log, 1);
  EXPECT_EQ(config.map_files, 1);
  EXPECT_STREQ(config.tls_priorities, "SECURE256");
  release_config_texts();
}

TEST(ConfigTest, LowerBoundsNullsAndTlpWords) {
  struct accepted {
    std::string members;
    int tlp;
    int skip_private;
    uint64_t max_body;
  };
  // A null value keeps the key's default: max_body null stays 1048576 and skip_private null stays
  // 1. Port 1 and threads 1 are the lower bounds accepted.
  const accepted cases[] = {
      {R"("unmarked_tlp": "clear", "max_body": 1024)", 0, 1, 1024},
      {R"("unmarked_tlp": "green", "skip_private": null)", 1, 1, 1048576},
      {R"("unmarked_tlp": "amber", "max_body": null)", 2, 1, 1048576},
      {R"("unmarked_tlp": null, "port": 1, "threads": 1)", 2, 1, 1048576},
  };
  scratch_dir dir;
  for (const accepted& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string path =
        dir.write("c.json", "{" + base + ", " + c.members + "}");
    load_config(path.c_str());
    EXPECT_EQ(config.unmarked_tlp, c.tlp);
    EXPECT_EQ(config.skip_private, c.skip_private);
    EXPECT_EQ(config.max_body, c.max_body);
    release_config_texts();
  }
}

TEST(ConfigTest, RefusalsInTheirOrder) {
  struct refusal {
    std::string text;  // whole file
    std::string err;   // after "zavozer: "; %P is the path
  };
  // Base with a trailing ", " lets each case add only the members it tests.
  const std::string b = "{" + base + ", ";
  // The cases fix the order of checks. The text must first be a JSON object. Then unknown keys are
  // checked, the first in file order, so "zz" wins over a bad port. Next comes each known value in
  // table order, whatever the file order. Last come the cross-checks on the data files, keys and
  // the TLS settings. So {"max_batch": 0} reports max_batch, not the missing thrt, and "Port" is
  // unknown because key matching is case-sensitive.
  const refusal cases[] = {
      {"{}", "config: set at least one of thrt, overlay, prev"},
      {R"({"keys": "/k", "thrt": ""})",
       "config: set at least one of thrt, overlay, prev"},
      {R"({"prev": "/p"})", "config: keys (the API key file) is required"},
      {R"({"prev": "/p", "keys": ""})",
       "config: keys (the API key file) is required"},
      {b + R"("tls_cert": "/c"})", "config: tls_cert and tls_key go together"},
      {b + R"("tls_key": "/c"})", "config: tls_cert and tls_key go together"},
      {b + R"("tls_priorities": "NORMAL"})",
       "config: tls_priorities is set but tls_cert and tls_key are not"},
      {b + R"("tls_priorities": "NORMAL", "tls_key": "/k"})",
       "config: tls_cert and tls_key go together"},
      {"[1, 2]", "config: %P is not a JSON object"},
      {"\"text\"", "config: %P is not a JSON object"},
      {"{\"port\": ", "config: %P is not a JSON object"},
      {"", "config: %P is not a JSON object"},
      {b + R"("Port": 1})", "config: unknown key \"Port\""},
      {R"({"zz": 1, "port": 0, "yy": 2})", "config: unknown key \"zz\""},
      {b + R"("port": 0})", "config: port must be between 1 and 65535"},
      {b + R"("port": 65536})", "config: port must be between 1 and 65535"},
      {b + R"("port": -1})", "config: port must be between 1 and 65535"},
      {b + R"("port": "8470"})", "config: port must be an integer"},
      {b + R"("port": 8470.0})", "config: port must be an integer"},
      {b + R"("port": 8e3})", "config: port must be an integer"},
      {b + R"("port": true})", "config: port must be an integer"},
      {b + R"("threads": 257})", "config: threads must be between 1 and 256"},
      {b + R"("reload_seconds": -1})",
       "config: reload_seconds must be between 0 and 86400"},
      {b + R"("reload_seconds": 86401})",
       "config: reload_seconds must be between 0 and 86400"},
      {b + R"("max_batch": 0})",
       "config: max_batch must be between 1 and 100000"},
      {b + R"("max_body": 1023})",
       "config: max_body must be between 1024 and 67108864"},
      {b + R"("max_body": 67108865})",
       "config: max_body must be between 1024 and 67108864"},
      {b + R"("max_connections": 0})",
       "config: max_connections must be between 1 and 65536"},
      {b + R"("per_ip_connections": 65537})",
       "config: per_ip_connections must be between 0 and 65536"},
      {b + R"("timeout_seconds": 0})",
       "config: timeout_seconds must be between 1 and 3600"},
      {b + R"("max_body": 18446744073709551616})",
       "config: max_body must be between 1024 and 67108864"},
      {b + R"("skip_private": 0})",
       "config: skip_private must be true or false"},
      {b + R"("access_log": "true"})",
       "config: access_log must be true or false"},
      {b + R"("allow_plaintext": 1})",
       "config: allow_plaintext must be true or false"},
      {b + R"("map_files": "false"})",
       "config: map_files must be true or false"},
      // The last key of the table is read last.
      {b + R"("tls_priorities": 1, "map_files": 0})",
       "config: map_files must be true or false"},
      {b + R"("tls_priorities": ["NORMAL"]})",
       "config: tls_priorities must be a string"},
      {b + R"("map_files": 0, "access_log": 0})",
       "config: access_log must be true or false"},
      {b + R"("listen": 5})", "config: listen must be a string"},
      {b + R"("listen": ")" + std::string(64, 'a') + "\"}",
       "config: listen is too long"},
      {b + R"("overlay": 5})", "config: overlay must be a string"},
      {b + R"("tls_key": ["/k"]})", "config: tls_key must be a string"},
      {R"({"thrt": {}, "keys": "/k"})", "config: thrt must be a string"},
      {b + R"("unmarked_tlp": "Amber"})",
       "config: unmarked_tlp must be clear, green, amber or red"},
      {b + R"("unmarked_tlp": ""})",
       "config: unmarked_tlp must be clear, green, amber or red"},
      {b + R"("unmarked_tlp": 2})", "config: unmarked_tlp must be a string"},
      // The table decides, not the file: port comes before threads.
      {R"({"threads": 0, "port": 0, "thrt": "/t", "keys": "/k"})",
       "config: port must be between 1 and 65535"},
      {R"({"access_log": 1, "keys": 1, "thrt": 1, "listen": 1})",
       "config: listen must be a string"},
      // Values are tested before the cross-checks.
      {R"({"max_batch": 0})", "config: max_batch must be between 1 and 100000"},
  };
  scratch_dir dir;
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case overwrites the same file, so the child and parse_config below read the text of
    // this case alone.
    const std::string path = dir.write("c.json", c.text);
    // Each case is checked twice. First through the dying start-up in a child, whose stderr must
    // be "zavozer: ", the message and a newline. Then through parse_config in this process.
    child::result r = load_in_child(path);
    // A hung child would leave no output to compare, so the case stops here rather than reporting
    // misleading mismatches.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "zavozer: " + replace_path(c.err, path) + "\n");
    // The same refusal in this process: the message the start-up dies
    // with, and every text already copied given back.
    config_record parsed;
    char msg[config_msg_size];
    // parse_config returns false with the same text in msg, without prefix or newline. It leaves
    // each of these pointers null, including texts copied before the failing key was reached.
    EXPECT_FALSE(parse_config(path.c_str(), c.text.c_str(), &parsed, msg));
    EXPECT_EQ(std::string(msg), replace_path(c.err, path));
    for (const char* text : {parsed.thrt, parsed.overlay, parsed.prev,
                             parsed.keys, parsed.tls_cert, parsed.tls_key})
      EXPECT_EQ(text, nullptr);
  }
}

TEST(ConfigTest, ParsesWithoutTheGlobalOrTheProcess) {
  // The global is cleared first, so a port still at 0 afterwards shows that parse_config fills
  // only the record it is given.
  config = config_record{};
  config_record parsed;
  char msg[config_msg_size];
  ASSERT_TRUE(parse_config("c.json", R"({"overlay": "/o", "keys": "/k",
      "port": 9000, "tls_cert": "/c", "tls_key": "/tk"})",
                           &parsed, msg))
      << msg;
  EXPECT_EQ(parsed.port, 9000u);
  EXPECT_STREQ(parsed.overlay, "/o");
  EXPECT_STREQ(parsed.tls_key, "/tk");
  // Keys the text leaves out still take their defaults in the parsed record.
  EXPECT_EQ(parsed.max_body, 1048576u);
  EXPECT_EQ(config.port, 0u);  // the global is the start-up's alone
  // free_config_texts releases the copied strings and nulls their pointers, as the two checks
  // after it show.
  free_config_texts(&parsed);
  EXPECT_EQ(parsed.overlay, nullptr);
  EXPECT_EQ(parsed.keys, nullptr);
}

TEST(ConfigTest, UnreadableFilesGiveTheReadersMessage) {
  scratch_dir dir;
  // At 1048577 bytes this file is one byte over the largest size accepted.
  const std::string big = dir.write("big.json", std::string(1048577, ' '));
  // This file is padded to exactly 1048576 bytes. The base is 31 characters, plus two braces, so
  // 1048543 spaces follow.
  const std::string exact =
      dir.write("exact.json",
                "{" + base + "}" + std::string(1048576 - base.size() - 2, ' '));
  const std::string fifo = dir.at("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The first bytes are not a JSON object, so this file tests the parse refusal rather than a read
  // failure.
  const std::string garbage =
      dir.write("garbage.json", std::string("\x7f\xff\x00{\x01", 5));
  const std::string missing = dir.at("missing.json");

  // Read failures use the "path: reason" form, with the system's error text for a missing file.
  // Bytes that are not a JSON object use the "path is not a JSON object" form, with no colon. The
  // directory and the FIFO are both refused as not regular files.
  const std::pair<std::string, std::string> cases[] = {
      {big, "config: " + big + ": larger than 1048576 bytes"},
      {dir.path(), "config: " + dir.path() + ": not a regular file"},
      {fifo, "config: " + fifo + ": not a regular file"},
      {garbage, "config: " + garbage + " is not a JSON object"},
      {missing, "config: " + missing + ": No such file or directory"},
  };
  for (const auto& [path, err] : cases) {
    SCOPED_TRACE(path);
    child::result r = load_in_child(path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "zavozer: " + err + "\n");
  }
  // The exact-size file loads with exit code 0, so the size limit is inclusive.
  child::result ok = load_in_child(exact);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

}  // namespace
