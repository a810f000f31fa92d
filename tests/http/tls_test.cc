// HTTPS: the protocol floor as a scanning client sees it (openssl s_client,
// legacy offers allowed on the client side), the certificate pair checked
// at start-up and in check mode, and renewal on SIGHUP with a keep-alive
// client on the old pair. Certificates are made at test time.
#include <curl/curl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

using std::chrono::seconds;

// The base64 body of the first PEM certificate in `text`, without line
// breaks: equal bodies are equal certificates (equal fingerprints).
std::string pem_body(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const size_t from = text.find(begin);
  const size_t to = text.find("-----END CERTIFICATE-----");
  if (from == std::string::npos || to == std::string::npos || to < from)
    return "";
  std::string body;
  for (size_t i = from + begin.size(); i < to; ++i)
    if (text[i] != '\n' && text[i] != '\r') body += text[i];
  return body;
}

size_t write_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One libcurl handle over HTTPS: requests reuse its connection while the
// server keeps it open.
class https_client {
 public:
  explicit https_client(unsigned port) : port_(port) {
    curl_global_init(CURL_GLOBAL_ALL);
    curl_ = curl_easy_init();
  }
  ~https_client() { curl_easy_cleanup(curl_); }
  https_client(const https_client&) = delete;
  https_client& operator=(const https_client&) = delete;

  // GET `path`; the status (0 on a transfer failure). *new_connection tells
  // whether this request opened a connection, *leaf gets the server's
  // certificate (PEM) when it did.
  long get(const std::string& path, bool* new_connection, std::string* leaf,
           const std::string& header = "") {
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + path;
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_slist* headers =
        header.empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return 0;
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    *new_connection = connects != 0;
    leaf->clear();
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_CERTINFO, &info) == CURLE_OK &&
        info != nullptr && info->num_of_certs > 0) {
      for (curl_slist* s = info->certinfo[0]; s != nullptr; s = s->next) {
        const std::string field = s->data;
        if (field.rfind("Cert:", 0) == 0) *leaf = field.substr(5);
      }
    }
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  unsigned port_;
  CURL* curl_ = nullptr;
  std::string body_;
};

class tls_test : public daemon_test {
 protected:
  bool start_in_setup() override { return false; }

  // ECDSA P-256 pairs "first", "second", "third" and an RSA 2048 pair
  // "rsa", each valid for 30 days; "soon" expires in 2.
  static void SetUpTestSuite() {
    certs_ = new temp_dir;
    struct pair_spec {
      const char* name;
      bool rsa;
      const char* days;
    };
    for (const pair_spec& p :
         {pair_spec{"first", false, "30"}, pair_spec{"second", false, "30"},
          pair_spec{"third", false, "30"}, pair_spec{"rsa", true, "30"},
          pair_spec{"soon", false, "2"}}) {
      std::vector<std::string> args = {"req", "-x509", "-newkey"};
      if (p.rsa) {
        args.insert(args.end(), {"rsa:2048"});
      } else {
        args.insert(args.end(),
                    {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
      }
      args.insert(
          args.end(),
          {"-nodes", "-keyout", certs_->file(std::string(p.name) + ".key"),
           "-out", certs_->file(std::string(p.name) + ".crt"), "-days", p.days,
           "-subj", std::string("/CN=") + p.name});
      daemon_process openssl;
      ASSERT_TRUE(openssl.start_program("/usr/bin/openssl", args));
      ASSERT_EQ(openssl.wait_exit(seconds(60)), 0) << openssl.err();
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static std::string generated(const std::string& name) {
    FILE* f = fopen(certs_->file(name).c_str(), "rb");
    std::string text;
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }

  std::string cert_path() { return dir_.file("cert.pem"); }
  std::string key_path() { return dir_.file("key.pem"); }

  // Puts the texts in place the way a renewal does: a new file renamed
  // over the old one.
  void install(const std::string& cert, const std::string& key,
               unsigned key_mode = 0600) {
    write_file(dir_.file("cert.new"), cert, 0644);
    write_file(dir_.file("key.new"), key, key_mode);
    ASSERT_EQ(rename(dir_.file("cert.new").c_str(), cert_path().c_str()), 0);
    ASSERT_EQ(rename(dir_.file("key.new").c_str(), key_path().c_str()), 0);
  }
  void install_pair(const std::string& name) {
    install(generated(name + ".crt"), generated(name + ".key"));
  }

  daemon_config tls_config(const std::string& priorities = "") {
    daemon_config cfg;
    cfg.extra = ", \"tls_cert\": \"" + cert_path() + "\", \"tls_key\": \"" +
                key_path() + "\"";
    // Room for the waits of the renewal test on one keep-alive connection.
    cfg.timeout_seconds = 30;
    if (!priorities.empty())
      cfg.extra += ", \"tls_priorities\": \"" + priorities + "\"";
    return cfg;
  }

  // Runs the daemon with `args` until it exits by itself; its status and
  // its output.
  int run_to_exit(const std::vector<std::string>& args, std::string* out) {
    daemon_process p;
    if (!p.start(args)) return -1;
    const int status = p.wait_exit(seconds(10));
    *out = p.err();
    return status;
  }

  // One openssl s_client handshake offering what `offer` says; its exit
  // status and output.
  int s_client(const std::vector<std::string>& offer, std::string* out) {
    std::vector<std::string> args = {"s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-servername", "localhost"};
    args.insert(args.end(), offer.begin(), offer.end());
    daemon_process p;
    if (!p.start_program("/usr/bin/openssl", args)) return -1;
    const int status = p.wait_exit(seconds(20));
    *out = p.err();
    return status;
  }

  void expect_offers(const std::string& priorities);

  static temp_dir* certs_;
};

temp_dir* tls_test::certs_ = nullptr;

// Offers of a client scanning the server, each accepted or refused: the
// legacy rows as the default floor refuses them unless `priorities` (the
// configured string, "" for none) lets everything in.
void tls_test::expect_offers(const std::string& priorities) {
  struct offer_case {
    std::vector<std::string> offer;
    const char* protocol;  // as s_client names the session's
    const char* cipher;
    bool by_default;  // accepted with the default floor
  };
  // The client side lowers its own floor for the legacy rows, so that a
  // refusal can only be the server's.
  const offer_case cases[] = {
      {{"-tls1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"},
       "TLSv1",
       "ECDHE-RSA-AES256-SHA",
       false},
      {{"-tls1_1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"},
       "TLSv1.1",
       "ECDHE-RSA-AES256-SHA",
       false},
      {{"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"},
       "TLSv1.2",
       "AES128-SHA",
       false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
       "TLSv1.2",
       "ECDHE-RSA-AES128-SHA",
       false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384",
       true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       "TLSv1.2",
       "ECDHE-RSA-CHACHA20-POLY1305",
       true},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       "TLSv1.3",
       "TLS_AES_256_GCM_SHA384",
       true},
  };
  install_pair("rsa");
  start_daemon(tls_config(priorities));
  {
    for (const offer_case& c : cases) {
      SCOPED_TRACE(std::string(c.protocol) + " " + c.cipher);
      const bool accepted = priorities.empty() ? c.by_default : true;
      std::string out;
      const int status = s_client(c.offer, &out);
      if (accepted) {
        EXPECT_EQ(status, 0) << out;
        // TLS 1.3 prints no session block; its suites name no other version.
        const std::string negotiated =
            std::string(c.protocol) == "TLSv1.3"
                ? std::string("New, TLSv1.3, Cipher is ") + c.cipher + "\n"
                : std::string("Protocol  : ") + c.protocol +
                      "\n    Cipher    : " + c.cipher + "\n";
        EXPECT_NE(out.find(negotiated), std::string::npos) << out;
      } else {
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << out;
      }
    }
  }
}

TEST_F(tls_test, default_floor) { expect_offers(""); }

// The string the library used before the floor: every row gets in.
TEST_F(tls_test, configured_priority_string) { expect_offers("NORMAL"); }

TEST_F(tls_test, pair_checked_at_start_up_and_in_check_mode) {
  const std::string first_crt = generated("first.crt");
  const std::string first_key = generated("first.key");
  struct start_case {
    const char* name;
    std::string cert;
    std::string key;
    std::string priorities;
    std::string message;
  };
  const start_case cases[] = {
      {"garbage certificate", "this is not a certificate\n", first_key, "",
       "tls_cert: " + cert_path() +
           ": no PEM certificate could be read (No certificate was found.)"},
      {"truncated certificate", first_crt.substr(0, first_crt.size() / 2),
       first_key, "",
       "tls_cert: " + cert_path() +
           ": no PEM certificate could be read (Base64 unexpected header "
           "error.)"},
      {"chain cut after its first certificate",
       first_crt + first_crt.substr(0, first_crt.size() / 2), first_key, "",
       "tls_cert: " + cert_path() +
           ": no PEM certificate could be read (Base64 unexpected header "
           "error.)"},
      {"garbage key", first_crt, "-----BEGIN PRIVATE KEY-----\nAAAA\n", "",
       "tls_key: " + key_path() +
           ": no PEM private key could be read (Base64 decoding error.)"},
      {"mismatched key", first_crt, generated("second.key"), "",
       "tls_key: " + key_path() + " does not match the first certificate in " +
           cert_path()},
      {"bad priority string", first_crt, first_key, "NORMAL:+VERS-TLS9.9",
       "config: tls_priorities \"NORMAL:+VERS-TLS9.9\" is refused at byte 7 "
       "(\"+VERS-TLS9.9\"): The request is invalid."},
  };
  write_file(dir_.file("db.prev"), prev_file_bytes(), 0644);
  port_ = free_port();
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.cert, c.key);
    const std::string config = write_config(tls_config(c.priorities));
    for (bool check : {true, false}) {
      SCOPED_TRACE(check ? "-t" : "serving");
      std::vector<std::string> args = {"-c", config};
      if (check) args.insert(args.begin(), "-t");
      std::string out;
      EXPECT_EQ(run_to_exit(args, &out), 1);
      EXPECT_EQ(out, "zavozer: " + c.message + "\n");
    }
  }

  // A good pair: the load line names the subject and the not-after time,
  // and a certificate with fewer than 14 days left is warned about.
  install_pair("soon");
  std::string out;
  EXPECT_EQ(run_to_exit({"-t", "-c", write_config(tls_config())}, &out), 0);
  const std::string loaded = "zavozer: tls_cert: " + cert_path() +
                             ": subject CN=soon, chain of 1, not after 20";
  EXPECT_EQ(out.rfind(loaded, 0), 0u) << out;
  EXPECT_NE(out.find("zavozer: tls_cert: " + cert_path() +
                     ": warning: the certificate expires in "),
            std::string::npos)
      << out;
  install_pair("first");
  EXPECT_EQ(run_to_exit({"-t", "-c", write_config(tls_config())}, &out), 0);
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

TEST_F(tls_test, renewal_on_sighup_keeps_open_connections) {
  install_pair("first");
  start_daemon(tls_config());
  const std::string first = pem_body(generated("first.crt"));
  const std::string second = pem_body(generated("second.crt"));
  ASSERT_FALSE(first.empty());

  https_client keep_alive(port_);
  bool fresh = false;
  std::string leaf;
  ASSERT_EQ(keep_alive.get("/v1/health", &fresh, &leaf), 200);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(pem_body(leaf), first);

  // A renewal: the new pair serves new connections, the open one goes on.
  install_pair("second");
  size_t mark = daemon_.mark();
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(daemon_.wait_for(
      "zavozer: tls_cert: " + cert_path() + ": subject CN=second,", seconds(10),
      mark))
      << daemon_.err();
  EXPECT_EQ(keep_alive.get("/v1/health", &fresh, &leaf), 200);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(keep_alive.body(), R"({"status":"ok","generation":1})");
  {
    https_client other(port_);
    EXPECT_EQ(other.get("/v1/health", &fresh, &leaf), 200);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(pem_body(leaf), second);
  }

  // Each broken pair is refused with one line; the second pair serves on.
  const std::string third_crt = generated("third.crt");
  const std::string third_key = generated("third.key");
  struct broken_case {
    const char* name;
    std::string cert;
    std::string key;
    unsigned key_mode;
    std::string line;
  };
  const broken_case broken[] = {
      {"mismatched key", third_crt, generated("first.key"), 0600,
       "tls_key: " + key_path() + " does not match the first certificate in " +
           cert_path()},
      {"truncated certificate", third_crt.substr(0, third_crt.size() - 40),
       third_key, 0600,
       "tls_cert: " + cert_path() +
           ": no PEM certificate could be read (Base64 unexpected header "
           "error.)"},
      {"group-readable key", third_crt, third_key, 0640,
       "tls_key: " + key_path() + " is readable by group or other"},
  };
  for (const broken_case& c : broken) {
    SCOPED_TRACE(c.name);
    install(c.cert, c.key, c.key_mode);
    mark = daemon_.mark();
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(logged(c.line + "; keeping the previous certificate", mark))
        << err_since(mark);
    https_client other(port_);
    EXPECT_EQ(other.get("/v1/health", &fresh, &leaf), 200);
    EXPECT_EQ(pem_body(leaf), second);
    EXPECT_EQ(keep_alive.get("/v1/health", &fresh, &leaf), 200);
    EXPECT_FALSE(fresh);
  }

  // A SIGHUP with nothing changed on disk loads nothing and logs nothing
  // of the pair.
  mark = daemon_.mark();
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(logged("keys: 1 loaded", mark));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(err_since(mark).find("tls_"), std::string::npos) << err_since(mark);

  // Mended, the files are taken again.
  install_pair("third");
  mark = daemon_.mark();
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(daemon_.wait_for(
      "zavozer: tls_cert: " + cert_path() + ": subject CN=third,", seconds(10),
      mark))
      << err_since(mark);
  https_client last(port_);
  EXPECT_EQ(last.get("/v1/health", &fresh, &leaf), 200);
  EXPECT_EQ(pem_body(leaf), pem_body(third_crt));

  // The metrics count the two renewals and the three refusals, and give
  // the not-after time of the third pair that the load line named.
  ASSERT_EQ(last.get("/metrics", &fresh, &leaf, bearer(good_key_)), 200);
  const std::string& text = last.body();
  EXPECT_NE(
      text.find("zavozer_tls_certificate_reloads_total{outcome=\"loaded\"} "
                "2\n"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find("zavozer_tls_certificate_reloads_total{outcome=\"failed\"} "
                "3\n"),
      std::string::npos)
      << text;
  const std::string load_line = err_since(mark);
  const size_t at = load_line.find("not after ");
  ASSERT_NE(at, std::string::npos) << load_line;
  struct tm parts {};
  ASSERT_NE(
      strptime(load_line.c_str() + at + 10, "%Y-%m-%d %H:%M:%S UTC", &parts),
      nullptr);
  EXPECT_NE(text.find("zavozer_tls_certificate_not_after_seconds " +
                      std::to_string(timegm(&parts)) + "\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace http_test
