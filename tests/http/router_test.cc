// The router end to end: every row of the route table, the order of the
// final-call checks, the reply headers and the access-log line of each.
#include <set>
#include <sstream>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

enum class auth { none, good, wrong };

struct route_case {
  const char* method;
  const char* path;
  auth key;
  const char* body;  // nullptr: no body sent
  long status;
  const char* reply;  // exact body, or nullptr when not checked
  const char* log;    // access-log line after "zavozer: ", or nullptr
};

constexpr const char* not_allowed = R"({"error":"method not allowed"})";
constexpr const char* need_key = R"({"error":"a valid API key is required"})";
constexpr const char* no_route = R"({"error":"no such endpoint"})";
constexpr const char* too_large =
    R"({"error":"the body is larger than max_body"})";
constexpr const char* no_value = R"({"error":"no value"})";
constexpr const char* unlisted = R"({"value":"198.51.100.7","matched":false})";
constexpr const char* not_json = R"({"error":"the body is not a JSON object"})";

const route_case route_cases[] = {
    // Health: no key, no log line, only GET and HEAD.
    {"GET", "/v1/health", auth::none, nullptr, 200,
     R"({"status":"ok","generation":1})", nullptr},
    {"HEAD", "/v1/health", auth::none, nullptr, 200, nullptr, nullptr},
    {"GET", "/v1/health", auth::wrong, nullptr, 200, nullptr, nullptr},
    {"PUT", "/v1/health", auth::none, nullptr, 405, not_allowed, nullptr},
    {"POST", "/v1/health", auth::good, "", 405, not_allowed, nullptr},
    // A method never served is refused before the key is looked at.
    {"PUT", "/v1/db", auth::none, nullptr, 405, not_allowed,
     "127.0.0.1 - PUT - 405 0"},
    {"DELETE", "/nowhere", auth::good, nullptr, 405, not_allowed,
     "127.0.0.1 - DELETE - 405 0"},
    {"PUT", "/v1/lookup", auth::good, nullptr, 405, not_allowed,
     "127.0.0.1 - PUT - 405 0"},
    // Without a valid key an unknown path is not revealed.
    {"GET", "/nowhere", auth::none, nullptr, 401, need_key,
     "127.0.0.1 - GET - 401 0"},
    {"GET", "/nowhere", auth::good, nullptr, 404, no_route,
     "127.0.0.1 good GET - 404 0"},
    {"GET", "/v1/db", auth::none, nullptr, 401, need_key,
     "127.0.0.1 - GET - 401 0"},
    {"GET", "/v1/db", auth::wrong, nullptr, 401, need_key,
     "127.0.0.1 - GET - 401 0"},
    {"POST", "/v1/lookup", auth::none, R"({"values":["a"]})", 401, need_key,
     "127.0.0.1 - POST - 401 0"},
    // The route table.
    {"GET", "/v1/db", auth::good, nullptr, 200, nullptr,
     "127.0.0.1 good GET /v1/db 200 0"},
    {"HEAD", "/v1/db", auth::good, nullptr, 200, nullptr,
     "127.0.0.1 good HEAD /v1/db 200 0"},
    {"GET", "/v1/lookup/198.51.100.7", auth::good, nullptr, 200, unlisted,
     "127.0.0.1 good GET /v1/lookup/ 200 1"},
    {"GET", "/v1/lookup/", auth::good, nullptr, 400, no_value,
     "127.0.0.1 good GET /v1/lookup/ 400 1"},
    {"GET", "/v1/lookup?value=198.51.100.7", auth::good, nullptr, 200, unlisted,
     "127.0.0.1 good GET /v1/lookup 200 1"},
    {"HEAD", "/v1/lookup", auth::good, nullptr, 400, nullptr,
     "127.0.0.1 good HEAD /v1/lookup 400 1"},
    // The query as sent: '+' is an ordinary byte, %XX the only escape, the
    // first argument named exactly "value" (undecoded) is the one.
    {"GET", "/v1/lookup?value=a+b@example.com", auth::good, nullptr, 200,
     R"({"value":"a+b@example.com","matched":false})",
     "127.0.0.1 good GET /v1/lookup 200 1"},
    {"GET", "/v1/lookup?value=a%2Bb%40example.com", auth::good, nullptr, 200,
     R"({"value":"a+b@example.com","matched":false})",
     "127.0.0.1 good GET /v1/lookup 200 1"},
    {"GET", "/v1/lookup?a+b=1&value=198.51.100.7&value=x", auth::good, nullptr,
     200, unlisted, "127.0.0.1 good GET /v1/lookup 200 1"},
    {"GET", "/v1/lookup?valu%65=198.51.100.7", auth::good, nullptr, 400,
     no_value, "127.0.0.1 good GET /v1/lookup 400 1"},
    {"GET", "/v1/lookup?value&value=198.51.100.7", auth::good, nullptr, 400,
     no_value, "127.0.0.1 good GET /v1/lookup 400 1"},
    {"GET", "/v1/lookup?value=a%2", auth::good, nullptr, 400,
     R"({"error":"bad percent escape in the value"})",
     "127.0.0.1 good GET /v1/lookup 400 1"},
    {"POST", "/v1/lookup", auth::good, R"({"values":["198.51.100.7","a"]})",
     200, nullptr, "127.0.0.1 good POST /v1/lookup 200 2"},
    {"POST", "/v1/lookup", auth::good, "{}", 400,
     R"({"error":"values is required"})",
     "127.0.0.1 good POST /v1/lookup 400 0"},
    {"POST", "/attributes/restSearch", auth::good, "{}", 400,
     R"({"error":"value is required"})",
     "127.0.0.1 good POST /attributes/restSearch 400 0"},
    {"POST", "/attributes/restSearch/json", auth::good, R"({"value":"a"})", 200,
     R"({"response":{"Attribute":[]}})",
     "127.0.0.1 good POST /attributes/restSearch 200 1"},
    // Known paths with a method they do not take.
    {"POST", "/v1/db", auth::good, "", 405, not_allowed,
     "127.0.0.1 good POST - 405 0"},
    {"GET", "/attributes/restSearch", auth::good, nullptr, 405, not_allowed,
     "127.0.0.1 good GET - 405 0"},
    {"POST", "/v1/lookup/x", auth::good, "", 405, not_allowed,
     "127.0.0.1 good POST - 405 0"},
    // Paths compare exactly.
    {"GET", "/V1/DB", auth::good, nullptr, 404, no_route,
     "127.0.0.1 good GET - 404 0"},
    {"GET", "/v1/dbx", auth::good, nullptr, 404, no_route,
     "127.0.0.1 good GET - 404 0"},
    {"GET", "/v1/lookupx", auth::good, nullptr, 404, no_route,
     "127.0.0.1 good GET - 404 0"},
    {"POST", "/attributes/restSearch/", auth::good, "{}", 404, no_route,
     "127.0.0.1 good POST - 404 0"},
    // A body on anything but POST is refused first, even on health.
    {"GET", "/v1/lookup", auth::good, "x", 413, too_large,
     "127.0.0.1 - GET - 413 0"},
    {"GET", "/v1/health", auth::none, "x", 413, too_large,
     "127.0.0.1 - GET - 413 0"},
};

class router_test : public daemon_test {};

// The lines of our own (the library's "http: " lines left out).
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("zavozer: http: ", 0) != 0) lines.insert(line);
  return lines;
}

TEST_F(router_test, route_table_statuses_headers_and_log_lines) {
  const std::string marker = "127.0.0.1 good GET - 404 0";
  for (const route_case& c : route_cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    size_t from = daemon_.mark();
    request req;
    req.method = c.method;
    req.path = c.path;
    if (c.key == auth::good) req.headers.push_back(bearer(good_key_));
    if (c.key == auth::wrong) req.headers.push_back(bearer(make_key(64, 'w')));
    if (c.body != nullptr) {
      req.body = c.body;
      req.send_body = true;
    }
    reply r = perform(port_, req);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (c.reply != nullptr) {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers.count("allow"), c.status == 405 ? 1u : 0u);
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, POST");
    }
    EXPECT_EQ(r.headers.count("www-authenticate"), c.status == 401 ? 1u : 0u);
    if (c.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
    }

    // A logged 404 after each case bounds what the case itself logged.
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log, from)) << err_since(from);
    }
    ASSERT_EQ(get("/marker", good_key_).status, 404);
    ASSERT_TRUE(logged(marker, from));
    std::set<std::string> expected = {"zavozer: " + marker};
    if (c.log != nullptr) expected.insert(std::string("zavozer: ") + c.log);
    EXPECT_EQ(lines_of(err_since(from)), expected);
  }
}

// Content-Length is judged on the first call, before any body is read.
// libmicrohttpd itself answers 400 to a header that is not a plain decimal
// number (letters, no digits, a sign) and 413 to one that overflows 64 bits,
// before the handler runs; only plain numbers reach our max_body test.
TEST_F(router_test, content_length_limits) {
  struct cl_case {
    const char* length;
    const char* status_line;  // expected start of the reply
    const char* log;          // our access-log line, or nullptr for none
  };
  // max_body is 4096 in these daemons.
  const cl_case cases[] = {
      {"4097", "HTTP/1.1 413 ", "127.0.0.1 - POST - 413 0"},
      {"4096", "HTTP/1.1 400 ", "127.0.0.1 good POST /v1/lookup 400 0"},
      {"0", "HTTP/1.1 400 ", "127.0.0.1 good POST /v1/lookup 400 0"},
      {"00004096", "HTTP/1.1 400 ", "127.0.0.1 good POST /v1/lookup 400 0"},
      {"12abc", "HTTP/1.1 400 ", nullptr},
      {"abc", "HTTP/1.1 400 ", nullptr},
      {"-0", "HTTP/1.1 400 ", nullptr},
      {"18446744073709551616", "HTTP/1.1 413 ", nullptr},
  };
  for (const cl_case& c : cases) {
    SCOPED_TRACE(c.length);
    size_t from = daemon_.mark();
    std::string body;
    unsigned long long n = strtoull(c.length, nullptr, 10);
    if (n <= 4096) body.assign(n, 'x');
    bool closed = false;
    std::string got = raw_exchange(
        port_,
        "POST /v1/lookup HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
            bearer(good_key_) + "\r\nContent-Length: " + c.length + "\r\n\r\n" +
            body,
        std::chrono::seconds(5), &closed);
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    EXPECT_TRUE(closed);
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log, from)) << err_since(from);
    }
    if (std::string(c.length) == "4097") {
      EXPECT_NE(got.find(too_large), std::string::npos) << got;
    }
    // Bound what the case logged with a logged 404 after it.
    ASSERT_EQ(get("/marker", good_key_).status, 404);
    ASSERT_TRUE(logged("127.0.0.1 good GET - 404 0", from));
    EXPECT_EQ(lines_of(err_since(from)).size(), c.log != nullptr ? 2u : 1u)
        << err_since(from);
  }
}

// A chunked body has no Content-Length: the limit is applied chunk by chunk.
TEST_F(router_test, chunked_body_at_and_over_max_body) {
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    request req;
    req.method = "POST";
    req.path = "/v1/lookup";
    req.headers.push_back(bearer(good_key_));
    req.body.assign(size, 'v');
    req.chunked = true;
    reply r = perform(port_, req);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, size == 4096 ? 400 : 413);
    EXPECT_EQ(r.body, size == 4096 ? not_json : too_large);
  }
}

class quiet_router_test : public daemon_test {
  daemon_config settings() override {
    daemon_config cfg;
    cfg.access_log = false;
    return cfg;
  }
};

// With the access log off requests leave no trace on standard error.
TEST_F(quiet_router_test, no_access_log_lines) {
  size_t from = daemon_.mark();
  EXPECT_EQ(get("/v1/db", good_key_).status, 200);
  EXPECT_EQ(get("/nowhere").status, 401);
  EXPECT_EQ(get("/nowhere", good_key_).status, 404);
  request put;
  put.method = "PUT";
  put.path = "/v1/db";
  EXPECT_EQ(perform(port_, put).status, 405);
  // Stop the daemon so everything it wrote has arrived.
  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_EQ(err_since(from), "zavozer: stopping\n");
}

class ipv6_router_test : public daemon_test {
  daemon_config settings() override {
    daemon_config cfg;
    cfg.listen = "::1";
    return cfg;
  }
};

TEST_F(ipv6_router_test, logs_the_ipv6_peer) {
  size_t from = daemon_.mark();
  request req;
  req.host = "::1";
  req.path = "/nowhere";
  req.headers.push_back(bearer(good_key_));
  EXPECT_EQ(perform(port_, req).status, 404);
  EXPECT_TRUE(logged("::1 good GET - 404 0", from)) << err_since(from);
}

}  // namespace
}  // namespace http_test
