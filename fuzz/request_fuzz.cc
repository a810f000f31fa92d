// The whole request path over arbitrary bytes: each input is what one
// client sends on one connection (one request, several pipelined, or a
// broken one), fed to a real libmicrohttpd server over a socket pair. The
// server runs the daemon's own callbacks over a real database and the
// daemon's key set, so the bytes go through the library's parser, the
// first-call checks, body counting and storing, routing, authentication,
// value collection, lookups and rendering, and the access log.
//
// The server runs without threads of its own (the harness turns it with
// MHD_run), so an input always takes the same path. The keys the seeds and
// the dictionary use are the texts in `keys` below.
//
// What must hold for every input, besides the sanitizers: every log line
// (access lines and the library's messages, which quote the request) is
// one line of printable ASCII of bounded length, an access line has its six
// fields with a three-digit status, a refusal before the key is found names
// no key, and the connection is gone once the client has closed its end.
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "daemon/key_file.h"
#include "daemon/keys.h"
#include "http/context.h"
#include "http/handler.h"
#include "reader/havrel.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

struct fuzz_key {
  const char* name;
  const char* text;
  const char* grants;
};

constexpr fuzz_key keys[] = {
    {"clear", "fuzz-key-clear-00000000000000000000", ""},
    {"amber", "fuzz-key-amber-restricted-context-00",
     "tlp:amber,restricted,context"},
    {"red", "fuzz-key-red-0000000000000000000000000", "tlp:red"},
};

// Straight to the descriptor: stderr, the stream, is the log oracle's.
[[noreturn]] void fail(const char* what) {
  dprintf(STDERR_FILENO, "request_fuzz: %s\n", what);
  abort();
}

// ---- the log oracle -------------------------------------------------------

std::string log_pending;  // bytes of a line not yet ended

void check_log_line(std::string_view line) {
  static constexpr std::string_view prefix = "zavozer: ";
  if (line.size() > 1100) fail("log line too long");
  for (char c : line) {
    if (c < 0x20 || c > 0x7e)
      fail("log line holds a byte outside printable ASCII");
  }
  if (line.substr(0, prefix.size()) != prefix) fail("log line without prefix");
  line.remove_prefix(prefix.size());
  if (line.starts_with("http: ")) return;  // a library message
  // client key method route status count
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (fields.size() != 6) fail("access line without its six fields");
  const std::string_view status = fields[4];
  if (status.size() != 3 || status[0] < '1' || status[0] > '5')
    fail("access line status");
  if ((status == "401" || status == "413") && fields[1] != "-")
    fail("a refusal before the key names a key");
}

ssize_t log_write(void*, const char* data, size_t size) {
  log_pending.append(data, size);
  size_t newline;
  while ((newline = log_pending.find('\n')) != std::string::npos) {
    check_log_line(std::string_view(log_pending).substr(0, newline));
    log_pending.erase(0, newline + 1);
  }
  return static_cast<ssize_t>(size);
}

// Standard error goes through the oracle; with ZAVOZER_FUZZ_LOG set it is
// left alone (to read what the daemon logs).
void capture_log() {
  if (getenv("ZAVOZER_FUZZ_LOG") != nullptr) return;
  cookie_io_functions_t io{};
  io.write = log_write;
  FILE* f = fopencookie(nullptr, "w", io);
  if (f == nullptr) fail("fopencookie");
  setvbuf(f, nullptr, _IOFBF, 1 << 16);
  stderr = f;
}

// ---- the database and the keys ---------------------------------------------

std::string put_file(const std::string& dir, const char* name,
                     const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    fail("cannot write a scratch file");
  fclose(f);
  return path;
}

// Records of every visibility: TLP levels, a restricted part, tags, labels
// and categories, over addresses, a range across /16s, IPv6 and texts of
// every kind; an overlay that lists, removes, allows and tags; prevalence
// counts.
havrel_db* open_database() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") +
                    "/request_fuzz.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) fail("mkdtemp");

  thrt_writer t;
  t.add_feed("feed-a");
  t.add_feed("feed-b");
  thrt_record plain;
  plain.confidence = 80;
  plain.part_flags = 1;
  plain.tlp = 1;
  plain.categories = 3;
  plain.feeds = 1;
  plain.tags = "[\"botnet\"]";
  thrt_record amber = plain;
  amber.tlp = 4;
  amber.part_flags = 3;
  amber.restricted_confidence = 95;
  amber.feeds = 3;
  amber.labels = "[\"l\\\"q\"]";
  thrt_record red = plain;
  red.tlp = 8;
  red.tags = "[\"x\",\"\\u00e9\"]";
  thrt_record unmarked = plain;
  unmarked.tlp = 0;
  unmarked.part_flags = 2;
  unmarked.restricted_confidence = 40;
  const uint32_t r_plain = t.add_record(plain);
  const uint32_t r_amber = t.add_record(amber);
  const uint32_t r_red = t.add_record(red);
  const uint32_t r_unmarked = t.add_record(unmarked);
  t.add_ipv4(0xC0000200, 0xC00002FF, r_plain);  // 192.0.2.0/24
  t.add_ipv4(0x0A01FF00, 0x0A0200FF, r_amber);  // 10.1.255.0 - 10.2.0.255
  t.add_ipv4(0xC6336401, 0xC6336401, r_red);    // 198.51.100.1
  t.add_ipv6({0x20, 0x01, 0x0d, 0xb8}, {0x20, 0x01, 0x0d, 0xb8, 0xff}, r_amber);
  t.add_text("evil.example", r_plain);
  t.add_text("a+b@example.com", r_amber);
  t.add_text("http://evil.example/x?y=1", r_red);
  t.add_text("d41d8cd98f00b204e9800998ecf8427e", r_unmarked);
  t.add_text("da39a3ee5e6b4b0d3255bfef95601890afd80709", r_red);
  std::vector<uint8_t> bytes;
  std::string error;
  if (!t.bytes(&bytes, &error)) fail(error.c_str());
  const std::string thrt = put_file(dir, "t.thrt", bytes);

  overlay_writer o;
  o.list("local.example", 70, 1, 4);
  o.remove("192.0.2.9");
  o.allow("evil.example");
  o.tag("198.51.100.1", 1, "[\"watch\"]");
  if (!o.bytes(&bytes, &error)) fail(error.c_str());
  const std::string overlay = put_file(dir, "o.ovl", bytes);

  prev_writer p(3, 4);
  for (const char* v : {"192.0.2.1", "evil.example", "a+b@example.com"})
    p.add(v, {7, 2, 1});
  p.set_reporting_edges(5);
  if (!p.bytes(&bytes, &error)) fail(error.c_str());
  const std::string prev = put_file(dir, "p.prev", bytes);

  havrel_options options{};
  options.struct_size = sizeof options;
  options.thrt_path = thrt.c_str();
  options.overlay_path = overlay.c_str();
  options.prev_path = prev.c_str();
  options.flags = HAVREL_OPEN_SKIP_PRIVATE;
  havrel_db* db = nullptr;
  char msg[512];
  if (havrel_open(&db, &options, msg, sizeof msg) != HAVREL_OK) fail(msg);
  // Read into memory: the files are not needed any more.
  for (const std::string& path : {thrt, overlay, prev}) unlink(path.c_str());
  rmdir(dir.c_str());
  return db;
}

void load_keys() {
  std::string text = "# the fuzz keys\n";
  for (const fuzz_key& k : keys) {
    uint8_t digest[32];
    sha256_digest(k.text, strlen(k.text), digest);
    text += k.name;
    text += ' ';
    for (uint8_t b : digest) {
      static constexpr char hex[] = "0123456789abcdef";
      text += hex[b >> 4];
      text += hex[b & 15];
    }
    text += ' ';
    text += k.grants;
    text += '\n';
  }
  char msg[512];
  current_keys = parse_key_file("fuzz.keys", text.data(), text.size(), msg);
  if (current_keys == nullptr) fail(msg);
}

// ---- the server -------------------------------------------------------------

server_context server;
MHD_Daemon* http = nullptr;

void start() {
  capture_log();
  load_keys();
  server.db = open_database();
  // A small max_body, so that inputs reach its limits.
  server.settings.max_body = 4096;
  server.settings.timeout_seconds = 10;
  server.settings.max_batch = 16;
  server.settings.unmarked_tlp = 2;
  server.settings.skip_private = havrel_skip_private(server.db);
  server.settings.access_log = true;
  server.settings.thrt_configured = true;
  server.keys = {&find_key, &key_serial, nullptr};
  init_metrics(&server.metrics);
  // The watchdog's thread is not started: connections are registered and
  // released as in the daemon, but never cut.
  server.watch.limit_ms = 10000;
  http = MHD_start_daemon(
      MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
      &access_handler, &server, MHD_OPTION_EXTERNAL_LOGGER, &http_logger,
      &server, MHD_OPTION_NOTIFY_COMPLETED, &request_completed, &server,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, &server,
      MHD_OPTION_URI_LOG_CALLBACK, &begin_request, &server,
      MHD_OPTION_NOTIFY_CONNECTION, &notify_connection, &server,
      MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (http == nullptr) fail("MHD_start_daemon");
}

unsigned connection_count() {
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(http, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  if (info == nullptr) fail("MHD_get_daemon_info");
  return info->num_connections;
}

// Turns the server until it neither reads nor writes any more.
void pump(int client, const uint8_t* data, size_t size, std::string* reply) {
  size_t written = 0;
  int quiet = 0;
  for (int round = 0; round < 2000 && quiet < 3; ++round) {
    bool progress = false;
    if (written < size) {
      const ssize_t n = write(client, data + written, size - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        progress = true;
      }
    }
    MHD_run(http);
    char buf[16384];
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0) {
      reply->append(buf, static_cast<size_t>(n));
      progress = true;
    }
    if (n == 0) return;  // the server closed the connection
    quiet = progress ? 0 : quiet + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    fail("socketpair");
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(40000);
  client.sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
  if (MHD_add_connection(http, pair[0], reinterpret_cast<sockaddr*>(&client),
                         sizeof client) != MHD_YES)
    fail("MHD_add_connection");
  // A unix socket pair rather than loopback TCP: millions of inputs would
  // run the loopback out of ports in TIME_WAIT. The library only warns
  // that it cannot set TCP options on it.
  std::string reply;
  pump(pair[1], data, size, &reply);
  close(pair[1]);
  for (int round = 0; round < 100 && connection_count() != 0; ++round)
    MHD_run(http);
  if (connection_count() != 0) fail("a connection outlived its client");
  fflush(stderr);
  if (!reply.empty() && !reply.starts_with("HTTP/1."))
    fail("a reply that is not HTTP");
  return 0;
}
