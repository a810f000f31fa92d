// Clients that misbehave on purpose: bodies sent without a key, methods
// that would forge log lines, bodies and requests that never end, and a key
// swap in the middle of a request. Each is driven over raw sockets.
#include <signal.h>

#include <future>
#include <map>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::string request_head(const std::string& method, const std::string& path,
                         const std::string& headers) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

class edge_test : public daemon_test {};  // max_body 4096, timeout 3 s

// Whatever the client puts in the method, the access-log line stays one
// line of printable text of bounded length.
TEST_F(edge_test, hostile_methods_are_escaped_and_cut_in_the_access_log) {
  struct method_case {
    std::string method;
    std::string logged;
  };
  const method_case cases[] = {
      {"G\x1b[2JET", "G\\x1b[2JET"},
      {"G\rET\tX", "G\\x0dET\\x09X"},
      {"A\\x41", "A\\x5cx41"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {std::string(40, 'M'), std::string(32, 'M') + "..."},
      {std::string(32, 'M'), std::string(32, 'M')},
      {std::string(33, '\x01'),
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\\x01";
         return s + "...";
       }()},
  };
  for (const method_case& c : cases) {
    SCOPED_TRACE(c.logged);
    size_t from = daemon_.mark();
    bool closed = false;
    std::string got = raw_exchange(
        port_, request_head(c.method, "/v1/db", "Connection: close\r\n"),
        seconds(5), &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 405 ", 0), 0u) << got.substr(0, 40);
    EXPECT_TRUE(logged("127.0.0.1 - " + c.logged + " - 405 0", from))
        << err_since(from);
  }
  for (char c : daemon_.err())
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f))
        << "raw byte " << static_cast<int>(static_cast<unsigned char>(c));
}

// The key is checked when the headers are in, and that answer holds for
// the request: a key swap before the body ends changes nothing for it, so
// a body that was never stored cannot reach an endpoint.
TEST_F(edge_test, key_swap_between_first_and_final_call) {
  const std::string late_key = make_key(48, 'l');
  const std::string body = R"({"values":["198.51.100.7"]})";
  struct swap_case {
    const char* name;
    const std::string* key;  // sent with the request
    std::vector<std::pair<std::string, std::string>> keys_after;
    const char* status_line;
  };
  const swap_case cases[] = {
      {"a key put in force meanwhile is not taken",
       &late_key,
       {{"good", good_key_}, {"late", late_key}},
       "HTTP/1.1 401 "},
      {"a key withdrawn meanwhile keeps the request it began",
       &good_key_,
       {{"late", late_key}},
       "HTTP/1.1 200 "},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t reset = daemon_.mark();
    write_keys({{"good", good_key_}});
    daemon_.signal(SIGHUP);
    ASSERT_TRUE(logged("keys: 1 loaded", reset)) << err_since(reset);
    raw_client client(port_);
    ASSERT_TRUE(client.connected());
    // "100 Continue" comes once the first call has run.
    ASSERT_TRUE(client.send(request_head(
        "POST", "/v1/lookup",
        bearer(*c.key) + "\r\nExpect: 100-continue\r\nConnection: close\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\n")));
    ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n", seconds(5)))
        << client.received();
    size_t from = daemon_.mark();
    write_keys(c.keys_after);
    daemon_.signal(SIGHUP);
    ASSERT_TRUE(logged(
        "keys: " + std::to_string(c.keys_after.size()) + " loaded", from))
        << err_since(from);
    ASSERT_TRUE(client.send(body));
    EXPECT_TRUE(client.wait_closed(seconds(5)));
    const std::string answer =
        client.received().substr(client.received().find("\r\n\r\n") + 4);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
  }
}

class body_memory_test : public daemon_test {
  daemon_config settings() override {
    daemon_config cfg;
    cfg.max_body = 1 << 20;
    cfg.timeout_seconds = 60;
    return cfg;
  }
};

// The daemon's anonymous memory once it stops changing (bounded wait).
long settled_rss_kib(pid_t pid) {
  long last = rss_anon_kib(pid);
  auto deadline = steady_clock::now() + seconds(10);
  int steady = 0;
  while (steady < 5 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    long now = rss_anon_kib(pid);
    steady = std::abs(now - last) < 256 ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Bodies that no endpoint will read are counted, not kept: many
// unauthenticated POSTs of max_body bytes held open cost the daemon next
// to nothing, while the same number with a key hold their bodies.
TEST_F(body_memory_test, unauthenticated_bodies_are_counted_not_stored) {
  constexpr int connections = 24;  // under the per-address default of 32
  const size_t max_body = 1 << 20;
  const std::string almost(max_body - 1, 'x');
  long growth[2] = {0, 0};
  for (int with_key = 0; with_key < 2; ++with_key) {
    SCOPED_TRACE(with_key ? "with a key" : "without a key");
    const long before = settled_rss_kib(daemon_.pid());
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<raw_client>(port_));
      ASSERT_TRUE(clients.back()->send(
          request_head("POST", "/v1/lookup",
                       (with_key ? bearer(good_key_) + "\r\n" : "") +
                           "Content-Length: " + std::to_string(max_body) +
                           "\r\n") +
          almost));
    }
    growth[with_key] = settled_rss_kib(daemon_.pid()) - before;
    // The last byte ends each request: it was read whole, and is answered.
    for (auto& client : clients) {
      ASSERT_TRUE(client->send("x"));
      EXPECT_TRUE(client->read_until("\r\n", seconds(10)));
      EXPECT_EQ(client->received().rfind(
                    with_key ? "HTTP/1.1 400 " : "HTTP/1.1 401 ", 0),
                0u)
          << client->received().substr(0, 40);
    }
  }
  RecordProperty("rss_growth_kib_without_key", std::to_string(growth[0]));
  RecordProperty("rss_growth_kib_with_key", std::to_string(growth[1]));
  EXPECT_GT(growth[1], connections * 1024L / 2) << "with a key";
  EXPECT_LT(growth[0], growth[1] / 8) << "without a key";
}

class slow_client_test : public daemon_test {
  daemon_config settings() override {
    daemon_config cfg;
    cfg.timeout_seconds = 4;
    return cfg;
  }
};

// Requests that never end, sent in parallel: each is answered or dropped
// within its bound and leaves its own log line. `piece` is sent every
// `interval` after `head` until the connection closes.
TEST_F(slow_client_test, requests_that_never_end_are_cut) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string kib_chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
  const std::string over_max_chunk =
      "1388\r\n" + std::string(5000, 'c') + "\r\n";  // max_body is 4096
  const std::string cut_line =
      "http: 127.0.0.1: request not complete within 4 seconds; connection "
      "closed";
  struct stream_case {
    const char* name;
    std::string head;
    std::string piece;  // "" sends nothing more
    int interval_ms;
    const char* reply;  // start of what comes back; "" for nothing
    std::string log;    // the line it leaves; "" for none
  };
  const stream_case cases[] = {
      {"a body announced on a GET, never sent",
       request_head("GET", "/v1/db", "Content-Length: 100\r\n"), "", 0,
       "HTTP/1.1 413 ", "127.0.0.1 - GET - 413 0"},
      {"a chunked body without end",
       request_head("POST", "/v1/lookup", chunked), kib_chunk, 10, "",
       "127.0.0.1 - POST - 413 0"},
      {"a chunked body past max_body that trickles on",
       request_head("POST", "/v1/lookup", chunked) + over_max_chunk,
       "1\r\nx\r\n", 250, "", "127.0.0.1 - POST - 413 0"},
      {"headers a byte at a time",
       "GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Slow: ", "s", 250, "",
       cut_line},
      {"a body a byte at a time",
       request_head("POST", "/v1/lookup", "Content-Length: 1000\r\n"), "b", 250,
       "", cut_line},
      {"the second request on a connection a byte at a time",
       request_head("GET", "/v1/health", "") +
           "GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Slow: ",
       "s", 250, "HTTP/1.1 200 ", cut_line},
      {"a connection left idle after a reply (closed by the idle timeout)",
       request_head("GET", "/v1/health", ""), "", 0, "HTTP/1.1 200 ", ""},
  };
  auto run = [this](const stream_case& c) {
    raw_client client(port_);
    auto give_up = steady_clock::now() + seconds(12);
    if (client.send(c.head) && !c.piece.empty()) {
      while (steady_clock::now() < give_up &&
             !client.wait_closed(milliseconds(c.interval_ms)))
        if (!client.send(c.piece, seconds(1))) break;
    }
    client.wait_closed(std::chrono::duration_cast<milliseconds>(
        give_up - steady_clock::now()));
    return std::make_pair(client.closed(), client.received());
  };
  std::vector<std::future<std::pair<bool, std::string>>> pending;
  for (const stream_case& c : cases)
    pending.push_back(std::async(std::launch::async, run, std::cref(c)));
  std::map<std::string, size_t> expected_lines;
  for (size_t i = 0; i < pending.size(); ++i) {
    const stream_case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [closed, got] = pending[i].get();
    EXPECT_TRUE(closed) << "still open after 12 s";
    if (*c.reply == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got.substr(0, 40);
    }
    if (!c.log.empty()) ++expected_lines["zavozer: " + c.log];
  }
  // Every line the cases left, as many times as the cases expect it.
  daemon_.stop();
  for (const auto& [line, count] : expected_lines)
    EXPECT_EQ(count_lines(line), count) << line << "\n" << daemon_.err();
  EXPECT_EQ(count_lines("request not complete"),
            expected_lines["zavozer: " + cut_line]);
}

}  // namespace
}  // namespace http_test
