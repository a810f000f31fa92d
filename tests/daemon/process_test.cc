// The built zavozer binary: command line, exit statuses, digest mode, check
// mode, start-up refusals of bad files, and signals in serve mode.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "daemon/keys.h"
#include "tests/daemon/child.h"
#include "tests/daemon/files.h"

namespace {

const std::string bin = ZAVOZER_BIN;

const std::string usage =
    "usage: zavozer [-c zavozer.json] [-t]\n"
    "       zavozer -k < key\n"
    "  -c  config file (default ./zavozer.json, then /etc/zavozer.json)\n"
    "  -t  check the config, the key file and the database, then exit\n"
    "  -k  read a key on stdin and print the digest the key file holds\n";

const std::string key_length_msg =
    "zavozer: a key is 32 to 512 characters (openssl rand -hex 32)\n";

std::string digest_line(const std::string& key) {
  uint8_t d[32];
  sha256_digest(key.data(), key.size(), d);
  std::string s;
  char two[3];
  for (uint8_t b : d) {
    snprintf(two, sizeof two, "%02x", b);
    s += two;
  }
  return s + "\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A loopback port that was free a moment ago.
unsigned free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A key file, a prevalence file and a configuration naming both.
struct setup {
  scratch_dir dir;
  std::string keys;
  std::string prev;
  std::string config;
  unsigned port = 0;  // of the last configuration written
  explicit setup(const std::string& extra = "") {
    keys = dir.write("keys", key_line("one", 1));
    prev = dir.write("db.prev", minimal_prev_file(), 0644);
    config = write_config("zavozer.json", extra);
  }
  std::string write_config(const std::string& name,
                           const std::string& extra = "") {
    port = free_port();
    return dir.write(name, "{\"prev\": \"" + prev + "\", \"keys\": \"" + keys +
                               "\", \"port\": " + std::to_string(port) + extra +
                               "}");
  }
};

TEST(CommandLineTest, UsageAndOptionOrder) {
  const std::string key(32, 'k');
  struct run_case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // exact, or the tail when err_is_tail
    bool err_is_tail = false;
  };
  const run_case cases[] = {
      {{"-h"}, 2, "", usage},
      {{"operand"}, 2, "", usage},
      {{"-t", "operand"}, 2, "", usage},
      {{"-q"}, 2, "", usage, true},
      {{"-c"}, 2, "", usage, true},
      {{"-q", "-k"}, 2, "", usage, true},
      // Parsing stops at the first operand, so -k after one is not seen.
      {{"operand", "-k"}, 2, "", usage},
      {{"-t", "-k"}, 0, digest_line(key), ""},
      {{"-k", "-t"}, 0, digest_line(key), ""},
      {{"-c", "/nonexistent", "-k"}, 0, digest_line(key), ""},
      {{"-k", "operand"}, 0, digest_line(key), ""},
      {{"-k", "-h"}, 0, digest_line(key), ""},
      // --version counts only as the sole argument.
      {{"--version"}, 0, "zavozer " ZAVOZER_VERSION "\n", ""},
      {{"--version", "-t"}, 2, "", usage, true},
      {{"-t", "--version"}, 2, "", usage, true},
      {{"--version", "operand"}, 2, "", usage, true},
      {{"-c", "x.json", "--version"}, 2, "", usage, true},
      {{"--versions"}, 2, "", usage, true},
      {{"-version"}, 2, "", usage, true},
      {{"--version="}, 2, "", usage, true},
  };
  for (const run_case& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    child::result r = child::run(argv, key + "\n");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    if (c.err_is_tail) {
      EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
      EXPECT_GT(r.err.size(), c.err.size());  // getopt's own line first
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(DigestModeTest, KeyLengthsAndLineEnds) {
  const std::string k32(32, 'a'), k512(512, 'b'), k513(513, 'c');
  const std::string blanks = " " + std::string(30, 'd') + "\t";
  struct digest_case {
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const digest_case cases[] = {
      {std::string(31, 'a') + "\n", 1, "", key_length_msg},
      {k32, 0, digest_line(k32), ""},
      {k32 + "\n", 0, digest_line(k32), ""},
      {k32 + "\r\n\r\r\n", 0, digest_line(k32), ""},
      {k512 + "\r\n", 0, digest_line(k512), ""},
      {k513, 1, "", key_length_msg},
      {k513 + "\n", 1, "", key_length_msg},
      {std::string(2000, 'e'), 1, "", key_length_msg},
      {"\n", 1, "", key_length_msg},
      {"", 1, "", "zavozer: no key on stdin\n"},
      // Blanks and tabs belong to the key; only the first line is read.
      {blanks + "\n" + k512 + "\n", 0, digest_line(blanks), ""},
  };
  for (const digest_case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40) + " (" + std::to_string(c.input.size()) +
                 " bytes)");
    child::result r = child::run({bin, "-k"}, c.input);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CheckModeTest, ReportsThePathAndKeyCount) {
  setup s;
  s.dir.write("keys", key_line("one", 1) + key_line("two", 2, "context"));
  child::result r = child::run({bin, "-t", "-c", s.config});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "zavozer: " + s.config + " ok, 2 keys\n");
  EXPECT_EQ(r.exit_code, 0);

  // Two -c options: the last counts.
  r = child::run({bin, "-c", "/nonexistent", "-t", "-c", s.config});
  EXPECT_EQ(r.out, "zavozer: " + s.config + " ok, 2 keys\n");
  EXPECT_EQ(r.exit_code, 0);

  // Without -c, ./zavozer.json is read when it is readable.
  r = child::run({bin, "-t"}, "", s.dir.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "zavozer: zavozer.json ok, 2 keys\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(CheckModeTest, UnreadableLocalConfigFallsBackToEtc) {
  if (access("/etc/zavozer.json", F_OK) == 0) {
    GTEST_SKIP() << "/etc/zavozer.json exists here";
  }
  const std::string etc_missing =
      "zavozer: config: /etc/zavozer.json: No such file or directory\n";
  // A name that is there but cannot be read: a dangling link always, a
  // mode-0000 file when not root (root reads it anyway).
  setup s;
  const std::string link_dir = s.dir.at("link");
  ASSERT_EQ(mkdir(link_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/nonexistent/zavozer.json",
                    (link_dir + "/zavozer.json").c_str()),
            0);
  std::vector<std::string> dirs{link_dir};
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(s.config.c_str(), 0), 0);
    dirs.push_back(s.dir.path());
  }
  for (const std::string& cwd : dirs) {
    SCOPED_TRACE(cwd);
    child::result r = child::run({bin, "-t"}, "", cwd);
    EXPECT_EQ(r.err, etc_missing);
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(CheckModeTest, DatabaseThatFailsToLoadIsFatal) {
  setup s;
  ASSERT_EQ(unlink(s.prev.c_str()), 0);
  child::result r = child::run({bin, "-t", "-c", s.config});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zavozer: open: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(s.prev), std::string::npos) << r.err;
}

TEST(StartUpTest, BadFilesEndWithTheirMessage) {
  setup s;
  const std::string big = s.dir.write("big", std::string(2 * 1048576, ' '));
  const std::string garbage =
      s.dir.write("garbage", std::string("\x00\xff\x13{\x80\n\x01", 7));
  const std::string fifo = s.dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string& dir = s.dir.path();

  auto config_naming_keys = [&](const std::string& keys) {
    return s.dir.write(
        "k-" + std::to_string(keys.size()) + ".json",
        "{\"prev\": \"" + s.prev + "\", \"keys\": \"" + keys + "\"}");
  };
  const std::pair<std::string, std::string> cases[] = {
      {big, "config: " + big + ": larger than 1048576 bytes"},
      {garbage, "config: " + garbage + " is not a JSON object"},
      {dir, "config: " + dir + ": not a regular file"},
      {fifo, "config: " + fifo + ": not a regular file"},
      {config_naming_keys(big), "keys: " + big + ": larger than 1048576 bytes"},
      {config_naming_keys(garbage), "keys: " + garbage + " holds a NUL byte"},
      {config_naming_keys(dir), "keys: " + dir + ": not a regular file"},
      {config_naming_keys(fifo), "keys: " + fifo + ": not a regular file"},
  };
  for (const auto& [config, err] : cases) {
    SCOPED_TRACE(err);
    for (const char* mode : {"-t", static_cast<const char*>(nullptr)}) {
      std::vector<std::string> argv{bin, "-c", config};
      if (mode) argv.push_back(mode);
      child::result r = child::run(argv, "", "", 5000);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zavozer: " + err + "\n");
    }
  }
}

constexpr unsigned long long daemon_signals =
    1ull << (SIGHUP - 1) | 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);

// The "SigBlk:" mask of a /proc status file, or 0.
unsigned long long blocked_signals(const std::string& status_path) {
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// A serving zavozer: read its stderr as it comes, signal it, and kill it by
// its PID on every way out of the test.
class serving {
 public:
  explicit serving(const std::string& config) {
    proc_ = child::spawn({bin, "-c", config});
  }
  ~serving() {
    if (proc_.pid > 0) {
      kill(proc_.pid, SIGKILL);
      waitpid(proc_.pid, nullptr, 0);
    }
    if (proc_.out_fd >= 0) close(proc_.out_fd);
    if (proc_.err_fd >= 0) close(proc_.err_fd);
  }
  serving(const serving&) = delete;
  serving& operator=(const serving&) = delete;

  // True once the listening line is out: the signals are blocked by then,
  // and wait for the main loop, while signals sent before would have their
  // default effect.
  bool wait_until_serving() { return wait_for("zavozer: listening on "); }

  // The blocked set of every thread but the main one, by thread id. (The
  // main thread's shows less while it waits in sigtimedwait, which unblocks
  // what it waits for.)
  std::vector<std::pair<std::string, unsigned long long>> other_thread_masks() {
    std::vector<std::pair<std::string, unsigned long long>> masks;
    const std::string tasks = "/proc/" + std::to_string(proc_.pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return masks;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::to_string(proc_.pid) == entry->d_name)
        continue;
      masks.emplace_back(
          entry->d_name,
          blocked_signals(tasks + "/" + entry->d_name + "/status"));
    }
    closedir(dir);
    return masks;
  }

  // True once `text` has appeared on stderr after the first `from` bytes.
  bool wait_for(const std::string& text, int timeout_ms = 10000,
                size_t from = 0) {
    const long long deadline = child::now_ms() + timeout_ms;
    while (err_.find(text, from) == std::string::npos) {
      const long long left = deadline - child::now_ms();
      if (left <= 0 || !drain(static_cast<int>(left))) {
        return err_.find(text, from) != std::string::npos;
      }
    }
    return true;
  }

  void signal(int sig) { kill(proc_.pid, sig); }

  // Waits for the exit; the stderr read so far and the rest are in err().
  child::result finish(int timeout_ms) {
    child::result r =
        child::collect(proc_.pid, proc_.out_fd, proc_.err_fd, timeout_ms);
    proc_ = {};
    err_ += r.err;
    return r;
  }

  const std::string& err() const { return err_; }

 private:
  // Reads what stderr has within timeout_ms; false at end of file.
  bool drain(int timeout_ms) {
    pollfd p{proc_.err_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(proc_.err_fd, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  child::process proc_;
  std::string err_;
};

TEST(ServeModeTest, BrokenKeyFileOnSighupKeepsTheOldKeysAndSigtermStops) {
  setup s(", \"reload_seconds\": 0");
  serving daemon(s.config);
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.err();

  ASSERT_EQ(chmod(s.keys.c_str(), 0620), 0);
  daemon.signal(SIGHUP);
  EXPECT_TRUE(daemon.wait_for("zavozer: keys: " + s.keys +
                              " is writable by group or other; keeping the "
                              "previous keys\n"))
      << daemon.err();

  ASSERT_EQ(chmod(s.keys.c_str(), 0600), 0);
  s.dir.write("keys", key_line("one", 1) + key_line("two", 2));
  daemon.signal(SIGHUP);
  EXPECT_TRUE(daemon.wait_for("zavozer: keys: 2 loaded\n")) << daemon.err();

  daemon.signal(SIGTERM);
  child::result r = daemon.finish(3000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ends_with(daemon.err(), "zavozer: stopping\n")) << daemon.err();
  EXPECT_EQ(r.out, "");
}

// No thread but the main one may take the three signals: a handler on a
// pool thread would neither wake the main loop nor be free of races with
// it. Each SIGHUP is then acted on at once, not at the next tick.
TEST(ServeModeTest, SignalsAreBlockedInEveryThreadAndTakenAtOnce) {
  setup s(", \"reload_seconds\": 0, \"threads\": 4");
  serving daemon(s.config);
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.err();
  // A new thread starts with every signal blocked until it sets its own
  // mask; wait (bounded) until none is left in that state, which would
  // pass whatever the daemon does. SIGUSR1 stands for "every signal".
  auto masks = daemon.other_thread_masks();
  for (int i = 0; i < 100; ++i) {
    bool starting = false;
    for (const auto& entry : masks)
      starting = starting || (entry.second & 1ull << (SIGUSR1 - 1)) != 0;
    if (!starting) break;
    usleep(20000);
    masks = daemon.other_thread_masks();
  }
  EXPECT_GE(masks.size(), 4u);  // the four pool threads at least
  for (const auto& [task, mask] : masks)
    EXPECT_EQ(mask & daemon_signals, daemon_signals) << "thread " << task;

  for (int i = 0; i < 3; ++i) {
    const size_t from = daemon.err().size();
    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.wait_for("zavozer: keys: 1 loaded\n", 800, from))
        << daemon.err();
  }
  daemon.signal(SIGTERM);
  child::result r = daemon.finish(3000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ends_with(daemon.err(), "zavozer: stopping\n")) << daemon.err();
}

// Loads and reloads with the data files read into memory of the daemon's
// own (the default) and mapped.
class ServeModeFiles : public ::testing::TestWithParam<bool> {
 protected:
  std::string mode() const { return GetParam() ? ", \"map_files\": true" : ""; }
};

TEST_P(ServeModeFiles, FirstLoadFailureIsRepairedByAReload) {
  setup s(", \"reload_seconds\": 0" + mode());
  ASSERT_EQ(unlink(s.prev.c_str()), 0);
  serving daemon(s.config);
  ASSERT_TRUE(daemon.wait_for("; serving without it until a reload loads it\n"))
      << daemon.err();
  EXPECT_EQ(daemon.err().rfind("zavozer: open: " + s.prev, 0), 0u)
      << daemon.err();
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.err();

  s.dir.write("db.prev", minimal_prev_file(), 0644);
  daemon.signal(SIGHUP);
  EXPECT_TRUE(daemon.wait_for("zavozer: reload: replaced prev\n"))
      << daemon.err();

  // A file that no longer validates is reported and the loaded one stays.
  const std::string broken =
      s.dir.write("broken", "not a prevalence file", 0644);
  ASSERT_EQ(rename(broken.c_str(), s.prev.c_str()), 0);
  daemon.signal(SIGHUP);
  EXPECT_TRUE(daemon.wait_for("zavozer: reload: " + s.prev)) << daemon.err();

  daemon.signal(SIGINT);
  child::result r = daemon.finish(3000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ends_with(daemon.err(), "zavozer: stopping\n")) << daemon.err();
}

TEST_P(ServeModeFiles, ReloadTimerPicksUpAChangedFile) {
  setup s(", \"reload_seconds\": 1" + mode());
  serving daemon(s.config);
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.err();
  // A new file (new inode) is a changed identity.
  const std::string fresh =
      s.dir.write("db.prev.new", minimal_prev_file(), 0644);
  ASSERT_EQ(rename(fresh.c_str(), s.prev.c_str()), 0);
  EXPECT_TRUE(daemon.wait_for("zavozer: reload: replaced prev\n", 8000))
      << daemon.err();
  daemon.signal(SIGTERM);
  child::result r = daemon.finish(3000);
  EXPECT_EQ(r.exit_code, 0);
}

std::string memory_mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Mapped" : "Private";
}

INSTANTIATE_TEST_SUITE_P(Memory, ServeModeFiles, ::testing::Bool(),
                         memory_mode_name);

}  // namespace

namespace {

// A unix datagram socket bound to `name` (a path, or '@' and an abstract
// name), as a service manager listens for notifications.
class notify_listener {
 public:
  explicit notify_listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + name.size() + (name[0] != '@'));
    bound_ =
        fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  ~notify_listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within `limit_ms`.
  std::string receive(int limit_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return "";
    char buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The status line of GET /v1/health on a fresh connection, or "".
std::string health_status_line(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /v1/health HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[512];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

}  // namespace

// The daemon tells a service manager that it serves (over a socket path or
// an abstract name), and only once it does: /v1/health answers the moment
// READY=1 is in.
TEST(ServeModeTest, NotifiesReadinessOnceItServes) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "socket path");
    setup s(", \"reload_seconds\": 0");
    const std::string name =
        abstract ? "@zavozer-test-notify-" + std::to_string(getpid())
                 : s.dir.path() + "/notify";
    notify_listener manager(name);
    ASSERT_TRUE(manager.bound()) << strerror(errno);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    serving daemon(s.config);
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.receive(10000), "READY=1") << daemon.err();
    EXPECT_EQ(health_status_line(s.port), "HTTP/1.1 200 OK") << daemon.err();
    // One message only.
    EXPECT_EQ(manager.receive(200), "");
    daemon.signal(SIGTERM);
    child::result r = daemon.finish(3000);
    EXPECT_EQ(r.exit_code, 0) << daemon.err();
  }
}
