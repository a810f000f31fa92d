// Diagnostic lines, the usage text and read_whole_file's reasons.
#include "common/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "daemon/usage.h"
#include "tests/daemon/child.h"
#include "tests/daemon/files.h"

namespace {

// Runs in a child to capture its output: lines go only to stderr, and the 2000-byte text keeps
// 1023 bytes after the "zavozer: " prefix, then a newline.
TEST(LogTest, LineIsPrefixedAndCutAt1023Bytes) {
  const std::string long_text(2000, 'x');
  child::result r = child::run_in_child([&] {
    log_msg("short %d", 7);
    log_msg("%s", long_text.c_str());
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zavozer: short 7\nzavozer: " + std::string(1023, 'x') + "\n");
}

// die and print_usage both end the process, so each runs in its own child; the usage text goes to
// stderr, and its exact length of 260 bytes pins it.
TEST(LogTest, DieExitsOneAndUsageExitsTwo) {
  child::result d = child::run_in_child([] { die("config: %s", "bad"); });
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_EQ(d.err, "zavozer: config: bad\n");

  child::result u = child::run_in_child([] { print_usage(); });
  EXPECT_EQ(u.exit_code, 2);
  EXPECT_EQ(u.out, "");
  EXPECT_EQ(u.err.size(), 260u);
  EXPECT_EQ(u.err,
            "usage: zavozer [-c zavozer.json] [-t]\n"
            "       zavozer -k < key\n"
            "  -c  config file (default ./zavozer.json, then "
            "/etc/zavozer.json)\n"
            "  -t  check the config, the key file and the database, then "
            "exit\n"
            "  -k  read a key on stdin and print the digest the key file "
            "holds\n");
}

TEST(ReadWholeFileTest, ReadsUpToTheLimitWithNulAndStatus) {
  scratch_dir dir;
  const std::string data = std::string("ab\0cd", 5) + std::string(95, 'z');
  const std::string path = dir.write("f", data, 0640);
  // Presets show that size is overwritten; msg is not checked on success.
  char msg[msg_buffer_size] = "stale";
  size_t size = 99;
  struct stat st {};
  // A file of exactly 100 bytes passes a limit of 100, while the 101-byte file in the next test is
  // refused; the buffer has one byte more for a terminating NUL.
  char* text = read_whole_file(path.c_str(), 100, &size, &st, msg);
  ASSERT_NE(text, nullptr) << msg;
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(std::string(text, size), data);  // inner NUL kept as it is
  EXPECT_EQ(text[100], '\0');
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 100);
  free(text);

  const std::string empty = dir.write("empty", "");
  // An empty file still yields a buffer, NUL-terminated, and the stat output may be null.
  text = read_whole_file(empty.c_str(), 100, &size, nullptr, msg);
  ASSERT_NE(text, nullptr) << msg;
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(text[0], '\0');
  free(text);
}

TEST(ReadWholeFileTest, RefusalsNameThePathFirst) {
  scratch_dir dir;
  const std::string big = dir.write("big", std::string(101, 'a'));
  const std::string fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.at("missing");

  struct refusal {
    std::string path;
    std::string msg;
  };
  const refusal cases[] = {
      {big, big + ": larger than 100 bytes"},
      {dir.path(), dir.path() + ": not a regular file"},
      // A FIFO without a writer must not hold the caller in open().
      {fifo, fifo + ": not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {missing, missing + ": No such file or directory"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.path);
    // The 5000 ms limit turns a hang in open() on the FIFO into timed_out instead of stalling the
    // run; on each refusal the result is null and size is set to 0.
    child::result r = child::run_in_child(
        [&] {
          char msg[msg_buffer_size];
          size_t size = 7;
          char* text =
              read_whole_file(c.path.c_str(), 100, &size, nullptr, msg);
          if (text != nullptr || size != 0) exit(3);
          fputs(msg, stdout);
        },
        5000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.msg);
  }
}

TEST(ReadWholeFileTest, LongPathIsCutToTheBuffer) {
  const std::string path = "/nonexistent/" + std::string(600, 'p');
  char msg[msg_buffer_size];
  // Filling with 'X' would expose a message left without a terminator.
  memset(msg, 'X', sizeof msg);
  EXPECT_EQ(read_whole_file(path.c_str(), 10, nullptr, nullptr, msg), nullptr);
  EXPECT_EQ(strlen(msg), msg_buffer_size - 1);
  // The path alone fills the buffer, so the reason after it is lost and the text stops one byte
  // short of msg_buffer_size.
  EXPECT_EQ(std::string(msg), path.substr(0, msg_buffer_size - 1));
}

}  // namespace
