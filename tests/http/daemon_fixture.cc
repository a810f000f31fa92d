/*
 * Provides what the HTTP tests share: a temporary directory, key and config files written by
 * rename, a spawned daemon whose stdout and stderr a reader thread collects into one string, and
 * clients that talk through libcurl or raw sockets. daemon_test::SetUp writes a keys file holding
 * one key and, unless a subclass opts out, calls start_daemon, which picks a free loopback port,
 * writes the JSON config and waits for the daemon to report it is listening. Tests take a mark()
 * of the collected output before acting and then wait for text after that offset, so earlier lines
 * cannot satisfy a check. TearDown stops the daemon and, when expect_clean_exit_ is set, requires
 * exit status 0 and the stopping line.
 */
#include "tests/http/daemon_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "format/layout.h"

// Passed to posix_spawn so the daemon inherits the test's environment.
extern char** environ;

namespace http_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every seventh position from 0 holds a letter that cycles with the index, and the rest is fill;
// e.g. length 10 with fill 'b' gives "AbbbbbbHbb" (index 7 gives 'A'+7, which is 'H'). Length 0
// gives an empty string.
std::string make_key(size_t length, char fill) {
  std::string key(length, fill);
  // Vary the text so that keys of equal length and fill differ in more
  // than the fill character.
  for (size_t i = 0; i < length; i += 7)
    key[i] = static_cast<char>('A' + i % 26);
  return key;
}

// Returns the SHA-256 of key as 64 lowercase hex characters, the form write_keys puts in the keys
// file.
std::string digest_hex(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
         digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  // Each snprintf writes two digits and a NUL into a 3-byte window, and the next call overwrites
  // that NUL, so only the last one terminates the 65-byte buffer.
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

void write_file(const std::string& path, const std::string& text,
                unsigned mode) {
  // Write beside and rename, so a daemon that reloads never sees half a file.
  std::string tmp = path + ".tmp";
  // The file is created 0600 and gets mode from fchmod only after the bytes are written, before
  // the rename makes it appear at path.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ASSERT macros return from this void function on failure, so a failed step leaves path as it
  // was.
  ASSERT_GE(fd, 0) << tmp;
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Header fields are magic, version, a slot count of 1, the given entries and reporting_edges
// counts, and a table offset of header_size. The slot bytes stay zero, and the counts are not
// checked against that single slot; start_daemon passes 5 and 2.
std::string prev_file_bytes(uint32_t entries, uint32_t edges) {
  using namespace prev_layout;
  // One empty slot right after the header.
  std::string s(header_size + slot::size, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(s.data());
  store_u32le(p + off_magic, magic);
  store_u32le(p + off_version, version);
  store_u32le(p + off_slot_count, 1);
  store_u32le(p + off_entries, entries);
  store_u64le(p + off_table, header_size);
  store_u32le(p + off_reporting_edges, edges);
  return s;
}

temp_dir::temp_dir() {
  // mkdtemp replaces the six X characters in place; on failure path_ stays empty, which SetUp
  // asserts against.
  char tmpl[] = "/tmp/zavozer-http-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made != nullptr) path_ = made;
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits a directory's contents before the directory, so remove() finds it empty, and
  // FTW_PHYS keeps links from being followed. A nonzero return from remove stops the walk. 16 is
  // the most descriptors nftw may hold open.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Binds a loopback socket to port 0 and reads back the port the kernel chose, then closes the
// socket; returns 0 if socket, bind or getsockname fails.
unsigned free_port(bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    // getsockname has overwritten ss with the bound address, whose port field holds the kernel's
    // choice in network byte order.
    port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  close(fd);
  return port;
}

// A started daemon is terminated, or killed, and reaped when this object goes away.
daemon_process::~daemon_process() { stop(); }

bool daemon_process::start(const std::vector<std::string>& args) {
  return start_program(ZAVOZER_BIN, args);
}

// Spawns program with stdin from /dev/null and both stdout and stderr on one pipe, then starts a
// reader thread that drains the pipe into err_. Returns false if pipe2 or posix_spawn fails, with
// both pipe ends closed.
bool daemon_process::start_program(const std::string& program,
                                   const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except where dup2 places the write end on
  // descriptors 1 and 2, because the new descriptors don't inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  // argv needs mutable char pointers, so the program name and each argument are copied into
  // strings that live until posix_spawn returns.
  std::string bin = program;
  argv.push_back(bin.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc =
      posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read in collect() sees EOF once every copy of the write
  // end, the child's included, is closed.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  pid_ = pid;
  started_ = true;
  err_fd_ = fds[0];
  // The thread uses this object's fields, so the object must stay in place until stop() joins it.
  reader_ = std::thread([this] { collect(); });
  return true;
}

// Runs on reader_ until read returns 0 or fails with anything but EINTR, appending each chunk
// under mutex_ so err() and mark() see whole chunks.
void daemon_process::collect() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    err_.append(buf, static_cast<size_t>(n));
  }
}

// Returns a copy, so callers search it without holding the lock while the reader keeps appending.
std::string daemon_process::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

size_t daemon_process::mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_.size();
}

// Polls every 10 ms until text appears at or after offset from, or limit passes. If the child has
// exited meanwhile, its status is saved and the reader joined so all remaining output is in err_,
// and one last search gives the result.
bool daemon_process::wait_for(const std::string& text, milliseconds limit,
                              size_t from) {
  auto found = [&] {
    std::string all = err();
    return all.size() >= from && all.find(text, from) != std::string::npos;
  };
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (found()) return true;
    if (pid_ > 0 && exit_status_ < 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by a signal is recorded as 128, so any non-normal end reads as nonzero.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (reader_.joinable()) reader_.join();
        return found();
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Returns the exit status, or -1 if the child was never started or is still running when limit
// passes. The reader is joined only after the child has exited, since before that it may still get
// output.
int daemon_process::wait_exit(milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = steady_clock::now() + limit;
  while (exit_status_ < 0 && steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (exit_status_ >= 0 && reader_.joinable()) reader_.join();
  return exit_status_;
}

void daemon_process::signal(int sig) {
  // Only a child not yet reaped is signalled, because exit_status_ is set at the moment waitpid
  // reaps it.
  if (pid_ > 0 && exit_status_ < 0) kill(pid_, sig);
}

// Sends SIGTERM and waits up to 10 s. If the child still runs, SIGKILL and a blocking waitpid
// follow and 137 is recorded. Afterwards pid_ is -1, so a second call returns the saved status at
// once.
int daemon_process::stop() {
  if (pid_ <= 0) return exit_status_;
  if (exit_status_ < 0) {
    kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(10)) < 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      exit_status_ = 137;
    }
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
  err_fd_ = -1;
  pid_ = -1;
  return exit_status_;
}

namespace {

// libcurl write callback: appends size*n bytes to the std::string in user and returns that count,
// since any other count makes libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called for each header line, status line and final blank line included; lines without a colon
// are skipped. "Content-Type:  text/plain\r\n" stores "content-type" mapped to "text/plain". A
// repeated header keeps only its last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
      value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

// curl_global_init must run once before any easy handle; call_once also covers perform calls made
// from several threads at once.
std::once_flag curl_once;

}  // namespace

reply perform(unsigned port, const request& req) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  reply out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init";
    return out;
  }
  bool v6 = req.host.find(':') != std::string::npos;
  std::string url = std::string(req.tls ? "https" : "http") + "://" +
                    (v6 ? "[" + req.host + "]" : req.host) + ":" +
                    std::to_string(port) + req.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Sends the path without merging "." or ".." segments, so tests reach the daemon with the exact
  // path given.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (req.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : req.headers)
    headers = curl_slist_append(headers, h.c_str());
  // curl adds "Expect: 100-continue" for larger bodies; leave it out so the
  // body is sent at once.
  headers = curl_slist_append(headers, "Expect:");
  if (req.chunked)
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // HEAD uses NOBODY so curl waits for no body. A body, or send_body set with an empty body, is
  // posted and the method name then replaces POST; any other method but GET goes out with no body.
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.send_body || !req.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    // With chunked set no size is given, so the Transfer-Encoding header added above frames the
    // body.
    if (!req.chunked)
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    out.error = curl_easy_strerror(rc);
  }
  // The header list must outlive curl_easy_perform, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Sends bytes on a fresh non-blocking write path, then reads until the peer closes or limit
// passes; closed tells whether the close was seen. Returns an empty string with closed false if
// socket or connect fails. Sending and reading share one deadline.
std::string raw_exchange(unsigned port, const std::string& bytes,
                         milliseconds limit, bool* closed,
                         const std::string& host) {
  *closed = false;
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return got;
  }
  size_t sent = 0;
  auto deadline = steady_clock::now() + limit;
  while (sent < bytes.size() && steady_clock::now() < deadline) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The server may answer (and close) before taking all of it.
    pollfd p{fd, POLLOUT | POLLIN, 0};
    poll(&p, 1, 50);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
  }
  char buf[4096];
  while (steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                         steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The +1 keeps the poll timeout above zero when under a millisecond remains; a timeout or
    // interrupted poll just loops back to the deadline check.
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // recv returning 0 is an orderly close; any error other than EINTR or EAGAIN, such as a reset,
    // also counts as closed.
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      *closed = true;
      break;
    }
  }
  close(fd);
  return got;
}

// On any failure the socket is closed and fd_ is left unassigned, so later calls act on no
// connection.
raw_client::raw_client(unsigned port, const std::string& host) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

// Writes all of bytes before limit, polling up to 50 ms whenever the socket is full. Returns false
// on timeout, a hard error, or a close noticed by read_some; replies that arrive meanwhile are
// kept in received_.
bool raw_client::send(const std::string& bytes, milliseconds limit) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  auto deadline = steady_clock::now() + limit;
  while (sent < bytes.size()) {
    if (closed_ || steady_clock::now() >= deadline) return false;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      closed_ = true;
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 50);
    // Keep the receive side drained, or a peer that answers early could
    // block on us while we block on it.
    read_some(milliseconds(0));
  }
  return true;
}

// Waits up to wait for data and takes one recv of at most 64 KiB into received_; 0 bytes or a hard
// error marks the connection closed, and later calls then do nothing.
void raw_client::read_some(milliseconds wait) {
  if (fd_ < 0 || closed_) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    received_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    closed_ = true;
  }
}

// Searches all of received_, not only new data, so text received earlier also matches; returns
// true even if the peer closed after sending the text.
bool raw_client::read_until(const std::string& text, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (received_.find(text) == std::string::npos && !closed_ &&
         steady_clock::now() < deadline)
    read_some(milliseconds(20));
  return received_.find(text) != std::string::npos;
}

bool raw_client::wait_closed(milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (!closed_ && fd_ >= 0 && steady_clock::now() < deadline)
    read_some(milliseconds(20));
  return closed_;
}

// Reads the RssAnon line of /proc/<pid>/status: "RssAnon:    1234 kB" gives 1234, since stol skips
// the leading spaces and stops at " kB". Returns -1 if the file or line is missing.
long rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

void daemon_test::SetUp() {
  ASSERT_FALSE(dir_.path().empty());
  write_keys({{"good", good_key_}});
  if (start_in_setup()) start_daemon(settings());
}

void daemon_test::TearDown() {
  // A daemon that crashed, or that a sanitizer stopped, fails the test here.
  if (daemon_.pid() > 0 || daemon_.started()) {
    int status = daemon_.stop();
    if (expect_clean_exit_) {
      EXPECT_EQ(status, 0) << daemon_.err();
      EXPECT_NE(daemon_.err().find("zavozer: stopping\n"), std::string::npos);
    }
  }
}

std::string daemon_test::write_config(const daemon_config& cfg) {
  std::ostringstream json;
  // Config text is joined as plain strings, so cfg.listen and cfg.extra go in unescaped, and a
  // non-empty extra needs a leading comma. The port is the one start_daemon has just chosen.
  json << "{\"listen\": \"" << cfg.listen << "\", \"port\": " << port_
       << ", \"threads\": " << cfg.threads << ", \"keys\": \""
       << dir_.file("keys") << "\""
       << ", \"timeout_seconds\": " << cfg.timeout_seconds
       << ", \"max_body\": " << cfg.max_body << ", \"reload_seconds\": 0"
       << ", \"access_log\": " << (cfg.access_log ? "true" : "false");
  if (cfg.with_prev) json << ", \"prev\": \"" << dir_.file("db.prev") << "\"";
  if (cfg.with_thrt_missing)
    json << ", \"thrt\": \"" << dir_.file("missing.thrt") << "\"";
  if (cfg.map_files) json << ", \"map_files\": true";
  json << cfg.extra << "}";
  std::string path = dir_.file("zavozer.json");
  write_file(path, json.str(), 0644);
  return path;
}

// Each line holds a name, the SHA-256 hex of the key and a fixed label list. The whole file is
// replaced, so keys left out disappear at the next reload.
void daemon_test::write_keys(
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = "# test keys\n";
  for (const auto& [name, key] : keys)
    text += name + " " + digest_hex(key) + " tlp:amber,context\n";
  write_file(dir_.file("keys"), text, 0600);
}

// The listen address picks the address family of the probe socket. db.prev is written only when
// absent, so a test may put its own file there first.
void daemon_test::start_daemon(const daemon_config& cfg) {
  bool v6 = cfg.listen.find(':') != std::string::npos;
  port_ = free_port(v6);
  ASSERT_NE(port_, 0u);
  if (cfg.with_prev && access(dir_.file("db.prev").c_str(), F_OK) != 0)
    write_file(dir_.file("db.prev"), prev_file_bytes(5, 2), 0644);
  config_path_ = write_config(cfg);
  ASSERT_TRUE(daemon_.start({"-c", config_path_}));
  ASSERT_TRUE(daemon_.wait_for("listening on")) << daemon_.err();
}

reply daemon_test::get(const std::string& path, const std::string& key) {
  request req;
  req.path = path;
  if (!key.empty()) req.headers.push_back(bearer(key));
  return perform(port_, req);
}

// Matches a whole output line: the prefix, then line, then a newline, found at or after from.
bool daemon_test::logged(const std::string& line, size_t from,
                         milliseconds limit) {
  return daemon_.wait_for("zavozer: " + line + "\n", limit, from);
}

// A from beyond the collected output gives an empty string instead of a substr throw.
std::string daemon_test::err_since(size_t from) {
  std::string all = daemon_.err();
  return from <= all.size() ? all.substr(from) : std::string();
}

// Counts lines containing text anywhere in the collected output, with no mark offset.
size_t daemon_test::count_lines(const std::string& text) {
  std::istringstream in(daemon_.err());
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace http_test
