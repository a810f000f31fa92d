// Hostile and broken clients: each is answered or dropped within the
// connection timeout, and the daemon keeps serving everyone else meanwhile.
#include <future>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

// Opens one raw connection per malformed input, each on its own thread with a 15-second limit,
// while the main thread keeps sending health and authorized database requests that must all
// succeed. Each hostile connection must end closed within that limit. Its reply must be empty or
// start with the expected status line. A last health request checks that the daemon still serves
// once every bad client has finished.
class bad_input_test : public daemon_test {};  // timeout_seconds is 3

// One hostile input: the bytes sent as they are, and either the status-line prefix the reply must
// start with or an empty string, which means the connection must close with nothing sent back.
struct bad_case {
  const char* name;
  std::string bytes;
  const char* status_line;  // expected start of the answer; "" = none
};

TEST_F(bad_input_test, answered_or_closed_while_others_are_served) {
  const std::string big(64 * 1024, 'h');
  const bad_case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", ""},
      {"unknown version", "GET /v1/health HTTP/7.3\r\nHost: t\r\n\r\n",
       "HTTP/1.1 505 "},
      {"header without colon", "GET /v1/health HTTP/1.1\r\nHost t\r\n\r\n",
       "HTTP/1.1 400 "},
      {"huge header",
       "GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"huge request line", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 "},
      {"body that never ends",
       "POST /v1/lookup HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"
       "0123456789",
       ""},
      {"headers that never end", "GET /v1/health HTTP/1.1\r\nHost: t\r\n", ""},
      {"nothing at all", "", ""},
  };
  // std::launch::async starts each case on its own thread at once, so all bad connections are open
  // together while the loop below runs.
  std::vector<std::future<std::pair<std::string, bool>>> pending;
  for (const bad_case& c : cases) {
    // Capturing c by reference holds because cases outlives every future, and each future is
    // joined by get() below.
    pending.push_back(std::async(std::launch::async, [this, &c] {
      bool closed = false;
      std::string got =
          raw_exchange(port_, c.bytes, std::chrono::seconds(15), &closed);
      return std::make_pair(got, closed);
    }));
  }
  // While they hang on, others are served.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/v1/health").status, 200);
    EXPECT_EQ(get("/v1/db", good_key_).status, 200);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [got, closed] = pending[i].get();
    EXPECT_TRUE(closed) << "still open after 15 s: " << got;
    if (*cases[i].status_line == '\0') {
      EXPECT_EQ(got, "");
    } else {
      // rfind at position 0 is a prefix test: a reply starting "HTTP/1.1 431 " gives 0, and
      // anything else gives npos.
      EXPECT_EQ(got.rfind(cases[i].status_line, 0), 0u) << got.substr(0, 80);
    }
  }
  EXPECT_EQ(get("/v1/health").status, 200);
}

}  // namespace
}  // namespace http_test
