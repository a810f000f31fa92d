// Integration-test support: a temporary directory with configuration, key
// file and data files, the real zavozer binary started on a free loopback
// port, an HTTP client (libcurl) and a raw socket client. Every wait is
// bounded; the daemon is stopped by its PID in every path.
#ifndef ZAVOZER_TESTS_HTTP_DAEMON_FIXTURE_H
#define ZAVOZER_TESTS_HTTP_DAEMON_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

// A key text of `length` bytes (printable, no spaces).
std::string make_key(size_t length, char fill = 'k');
// Lower-case hex SHA-256 of the text, as the key file holds it.
std::string digest_hex(const std::string& key);

// Writes `text` to `path` with `mode`; fails the test on error.
void write_file(const std::string& path, const std::string& text,
                unsigned mode = 0600);

// The smallest valid prevalence file: one empty slot, `entries` and
// `edges` in the header.
std::string prev_file_bytes(uint32_t entries = 0, uint32_t edges = 0);

// A temporary directory removed (with its files) at destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port nobody listened on a moment ago (bind to port 0, read it back).
unsigned free_port(bool ipv6 = false);

// One started zavozer process with its standard error collected.
class daemon_process {
 public:
  daemon_process() = default;
  ~daemon_process();
  daemon_process(const daemon_process&) = delete;
  daemon_process& operator=(const daemon_process&) = delete;

  // Starts the binary with the arguments; false when it could not spawn.
  bool start(const std::vector<std::string>& args);
  // The same for another program (by path).
  bool start_program(const std::string& program,
                     const std::vector<std::string>& args);
  // Waits until stderr holds `text` (true) or the time is up or the
  // process exits (false).
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                size_t from = 0);
  // Bytes of stderr collected so far, as a mark for wait_for.
  size_t mark();
  // Waits for the process to exit by itself; its status or -1 on timeout.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, bounded wait, then SIGKILL; returns the exit status or -1.
  int stop();
  void signal(int sig);
  std::string err();
  pid_t pid() const { return pid_; }
  bool started() const { return started_; }

 private:
  void collect();
  pid_t pid_ = -1;
  bool started_ = false;
  int err_fd_ = -1;
  int exit_status_ = -1;
  std::mutex mutex_;
  std::string err_;
  std::thread reader_;
};

struct reply {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};

struct request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;  // also for an empty body
  bool chunked = false;
  bool tls = false;
  std::string host = "127.0.0.1";
};

reply perform(unsigned port, const request& req);

// Sends `bytes` on a fresh loopback connection, then reads until the peer
// closes or `limit` passes. Returns what was read; *closed tells whether the
// peer closed within the limit. `hold_open` keeps our side open after
// sending (no shutdown of writes).
std::string raw_exchange(unsigned port, const std::string& bytes,
                         std::chrono::milliseconds limit, bool* closed,
                         const std::string& host = "127.0.0.1");

// One loopback connection driven by hand, for clients that misbehave over
// time: send some bytes, wait, send more, and read what comes back. Closed
// at destruction.
class raw_client {
 public:
  explicit raw_client(unsigned port, const std::string& host = "127.0.0.1");
  ~raw_client();
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` within `limit`; false when the peer closed or
  // reset the connection, or the time ran out.
  bool send(const std::string& bytes,
            std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until what was received holds `text`, the peer closes or `limit`
  // passes; true when `text` is there.
  bool read_until(const std::string& text, std::chrono::milliseconds limit);
  // Reads until the peer closes (true) or `limit` passes (false).
  bool wait_closed(std::chrono::milliseconds limit);
  // Everything read so far.
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  // One read of what is there, waiting up to `wait`.
  void read_some(std::chrono::milliseconds wait);
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// The daemon's "RssAnon:" in KiB (read from /proc), or -1.
long rss_anon_kib(pid_t pid);

// Settings for one daemon run; the defaults give a plain HTTP daemon on
// 127.0.0.1 with one prevalence file and the key `good_key` granted.
struct daemon_config {
  std::string listen = "127.0.0.1";
  unsigned threads = 2;
  unsigned timeout_seconds = 3;
  unsigned max_body = 4096;
  bool access_log = true;
  bool with_prev = true;
  bool with_thrt_missing = false;  // configure a threat file that is absent
  bool map_files = false;          // keep the data files mapped
  std::string extra;               // more JSON members, with leading comma
};

// The name of a memory mode for parametrised tests: the data files read
// into memory of the daemon's own, or mapped.
inline std::string memory_mode_name(
    const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "mapped" : "private";
}

// Base fixture: writes configuration, keys and data into a temp dir and
// starts the daemon in SetUp (unless start_in_setup is false).
class daemon_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  virtual daemon_config settings() { return {}; }
  virtual bool start_in_setup() { return true; }

  // Writes the config file for `cfg` and returns its path.
  std::string write_config(const daemon_config& cfg);
  // Writes the key file with the given (name, key text) pairs.
  void write_keys(const std::vector<std::pair<std::string, std::string>>& keys);
  // Starts the daemon with the config and waits for the listening line.
  void start_daemon(const daemon_config& cfg);

  reply get(const std::string& path, const std::string& key = "");
  std::string bearer(const std::string& key) {
    return "Authorization: Bearer " + key;
  }
  // True once stderr, after `from`, holds the line "zavozer: " + `line`.
  bool logged(const std::string& line, size_t from,
              std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The stderr text after `from`.
  std::string err_since(size_t from);
  // The number of stderr lines containing `text`.
  size_t count_lines(const std::string& text);

  temp_dir dir_;
  daemon_process daemon_;
  unsigned port_ = 0;
  std::string good_key_ = make_key(64, 'g');
  std::string config_path_;
  // TearDown expects the daemon to stop cleanly (status 0, "stopping").
  bool expect_clean_exit_ = true;
};

}  // namespace http_test

#endif  // ZAVOZER_TESTS_HTTP_DAEMON_FIXTURE_H
