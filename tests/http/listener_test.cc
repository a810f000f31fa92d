// Listener preparation and TLS: the numeric-address and loopback rules, the
// TLS files' limits and the key file's permission test (most through check
// mode, which runs the same preparation and opens no port), and HTTPS
// serving with a certificate made at test time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

// Unlike the base fixture, the daemon is started by each test, and one generated certificate and
// key are shared by the whole suite through certs_, made once in SetUpTestSuite and deleted in
// TearDownTestSuite.
class listener_test : public daemon_test {
 protected:
  bool start_in_setup() override { return false; }

  // Runs openssl once for the suite to make a self-signed P-256 certificate for localhost and an
  // unencrypted key (-nodes), valid two days, in the shared directory.
  static void SetUpTestSuite() {
    certs_ = new temp_dir;
    daemon_process openssl;
    ASSERT_TRUE(openssl.start_program(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         certs_->file("key.pem"), "-out", certs_->file("cert.pem"), "-days",
         "2", "-subj", "/CN=localhost"}));
    // wait_exit gives -1 when 30 seconds pass, so an openssl that hangs fails the suite setup here
    // instead of blocking it.
    ASSERT_EQ(openssl.wait_exit(std::chrono::seconds(30)), 0) << openssl.err();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Reads the whole file in 4096-byte pieces; a file that cannot be opened gives an empty string,
  // which then shows up as a failing check-mode run rather than here.
  static std::string read_cert(const char* name) {
    FILE* f = fopen(certs_->file(name).c_str(), "rb");
    std::string text;
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }

  // Copies of the generated files into this test's directory, with modes.
  void tls_files(unsigned cert_mode, unsigned key_mode) {
    // Each test writes its own copies with the modes it needs, so the key's permission cases never
    // touch the shared originals.
    write_file(dir_.file("cert.pem"), read_cert("cert.pem"), cert_mode);
    write_file(dir_.file("key.pem"), read_cert("key.pem"), key_mode);
  }
  std::string tls_members() {
    return ", \"tls_cert\": \"" + dir_.file("cert.pem") +
           "\", \"tls_key\": \"" + dir_.file("key.pem") + "\"";
  }

  // Runs check mode with the configuration; gives the exit status and puts
  // the output (stdout and stderr) in *out.
  int check(const daemon_config& cfg, std::string* out) {
    // The default configuration names a prevalence file, so one is written; the port is fixed
    // because check mode opens none and only the configuration text needs a number.
    write_file(dir_.file("db.prev"), prev_file_bytes(), 0644);
    port_ = 8470;
    std::string path = write_config(cfg);
    daemon_process p;
    // A spawn failure gives -1, a status that no case expects.
    if (!p.start({"-t", "-c", path})) return -1;
    int status = p.wait_exit(std::chrono::seconds(10));
    *out = p.err();
    return status;
  }

  static temp_dir* certs_;
};

temp_dir* listener_test::certs_ = nullptr;

TEST_F(listener_test, listen_address_rules) {
  struct listen_case {
    const char* listen;
    bool allow_plaintext;
    bool tls;
    const char* message;  // nullptr: check mode succeeds
  };
  const char* not_loopback =
      "is not loopback; set tls_cert and tls_key, or allow_plaintext behind "
      "a TLS proxy";
  const listen_case cases[] = {
      {"127.10.20.30", false, false, nullptr},
      {"127.0.0.1", false, false, nullptr},
      {"::1", false, false, nullptr},
      {"0:0:0:0:0:0:0:1", false, false, nullptr},
      {"0.0.0.0", false, false, not_loopback},
      {"::", false, false, not_loopback},
      {"192.0.2.1", false, false, not_loopback},
      {"128.0.0.1", false, false, not_loopback},
      {"::ffff:127.0.0.1", false, false, not_loopback},
      {"0.0.0.0", true, false, nullptr},
      {"0.0.0.0", false, true, nullptr},
      {"::", false, true, nullptr},
      {"localhost", false, false, "is not a numeric IPv4 or IPv6 address"},
      {"localhost", false, true, "is not a numeric IPv4 or IPv6 address"},
      {"", true, false, "is not a numeric IPv4 or IPv6 address"},
      {"127.0.0.1 ", false, false, "is not a numeric IPv4 or IPv6 address"},
  };
  // Written once with a 0600 key, so in every case only the listen rules can decide the outcome.
  tls_files(0644, 0600);
  for (const listen_case& c : cases) {
    SCOPED_TRACE(std::string("listen '") + c.listen + "'");
    daemon_config cfg;
    cfg.listen = c.listen;
    if (c.allow_plaintext) cfg.extra += ", \"allow_plaintext\": true";
    if (c.tls) cfg.extra += tls_members();
    std::string out;
    int status = check(cfg, &out);
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << out;
      // With TLS the certificate's lines come first.
      const std::string ok =
          "zavozer: " + dir_.file("zavozer.json") + " ok, 1 keys\n";
      // With TLS only the last line is compared, and the leading newline makes sure the ok text is
      // a whole line of its own.
      if (c.tls) {
        EXPECT_TRUE(out.ends_with("\n" + ok)) << out;
      } else {
        EXPECT_EQ(out, ok);
      }
    } else {
      EXPECT_EQ(status, 1);
      std::string quoted =
          std::string(c.message).rfind("is not a numeric", 0) == 0
              ? "\"" + std::string(c.listen) + "\" "
              : std::string(c.listen) + " ";
      EXPECT_EQ(out, "zavozer: config: listen " + quoted + c.message + "\n");
    }
  }
}

TEST_F(listener_test, tls_key_permissions_and_certificate_size) {
  struct mode_case {
    unsigned cert_mode;
    unsigned key_mode;
    bool ok;
  };
  // The key is accepted at 0600 and 0400; any group or other bit, whether read, write or execute,
  // is refused, and the certificate's own mode (0600 or 0644) does not matter.
  const mode_case modes[] = {
      {0644, 0600, true},  {0600, 0400, true},  {0644, 0640, false},
      {0644, 0604, false}, {0644, 0620, false}, {0644, 0610, false},
      {0644, 0601, false},
  };
  daemon_config cfg;
  cfg.extra = tls_members();
  for (const mode_case& m : modes) {
    SCOPED_TRACE(m.key_mode);
    tls_files(m.cert_mode, m.key_mode);
    std::string out;
    int status = check(cfg, &out);
    if (m.ok) {
      EXPECT_EQ(status, 0) << out;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out, "zavozer: tls_key: " + dir_.file("key.pem") +
                         " is readable by group or other\n");
    }
  }

  // 262144 bytes are read; one more is refused with the reader's message.
  std::string cert = read_cert("cert.pem");
  tls_files(0644, 0600);
  // Padding with newlines brings the certificate to exactly 262144 bytes, which is accepted; the
  // next write is one byte longer and is refused.
  write_file(dir_.file("cert.pem"),
             cert + std::string(262144 - cert.size(), '\n'), 0644);
  std::string out;
  EXPECT_EQ(check(cfg, &out), 0) << out;
  write_file(dir_.file("cert.pem"),
             cert + std::string(262145 - cert.size(), '\n'), 0644);
  EXPECT_EQ(check(cfg, &out), 1);
  EXPECT_EQ(out, "zavozer: tls_cert: " + dir_.file("cert.pem") +
                     ": larger than 262144 bytes\n");
  // The same limit holds for the key file, under its own prefix.
  tls_files(0644, 0600);
  // Adding 262145 newlines puts the key over the limit whatever its own size, and mode 0600 leaves
  // the size check as the only reason for a refusal.
  write_file(dir_.file("key.pem"),
             read_cert("key.pem") + std::string(262145, '\n'), 0600);
  EXPECT_EQ(check(cfg, &out), 1);
  EXPECT_EQ(out, "zavozer: tls_key: " + dir_.file("key.pem") +
                     ": larger than 262144 bytes\n");
}

TEST_F(listener_test, serves_https) {
  tls_files(0644, 0600);
  daemon_config cfg;
  cfg.extra = tls_members();
  start_daemon(cfg);
  EXPECT_TRUE(daemon_.wait_for("zavozer: listening on 127.0.0.1 port " +
                               std::to_string(port_) +
                               " (TLS), 2 threads, 1 keys\n"))
      << daemon_.err();
  request req;
  req.tls = true;
  req.path = "/v1/health";
  reply r = perform(port_, req);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","generation":1})");
  req.path = "/v1/db";
  req.headers.push_back(bearer(good_key_));
  EXPECT_EQ(perform(port_, req).status, 200);
  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_NE(get("/v1/health").status, 200);
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(listener_test, plain_listening_line) {
  start_daemon({});
  EXPECT_TRUE(daemon_.wait_for("zavozer: listening on 127.0.0.1 port " +
                               std::to_string(port_) +
                               " (plain HTTP), 2 threads, 1 keys\n"));
}

TEST_F(listener_test, port_in_use) {
  // The daemon exits with status 1 here, so TearDown must not expect a clean stop.
  expect_clean_exit_ = false;
  // Binding port 0 on loopback and reading the port back gives a port that this socket keeps in
  // use while the daemon tries to bind it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port_ = ntohs(a.sin_port);
  write_file(dir_.file("db.prev"), prev_file_bytes(), 0644);
  std::string path = write_config({});
  ASSERT_TRUE(daemon_.start({"-c", path}));
  EXPECT_EQ(daemon_.wait_exit(), 1);
  // The library's own complaint comes through the logger as one line.
  EXPECT_NE(daemon_.err().find("zavozer: http: Failed to bind to port " +
                               std::to_string(port_) +
                               ": Address already in use\nzavozer: cannot "
                               "listen on 127.0.0.1 port " +
                               std::to_string(port_) + "\n"),
            std::string::npos)
      << daemon_.err();
  // Closed only after the daemon has exited, so the port stays taken throughout its attempt.
  close(fd);
}

}  // namespace
}  // namespace http_test
