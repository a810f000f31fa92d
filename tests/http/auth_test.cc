// Bearer parsing, the key-length bounds, the SIGHUP key swap and the key a
// keep-alive connection remembers.
#include <signal.h>

#include <atomic>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

class auth_test : public daemon_test {
 protected:
  bool start_in_setup() override { return false; }
};

TEST_F(auth_test, bearer_header_forms_and_key_lengths) {
  const std::string k31 = make_key(31, 'a');
  const std::string k32 = make_key(32, 'b');
  const std::string k512 = make_key(512, 'c');
  const std::string k513 = make_key(513, 'd');
  // Every key is in the file, so a refusal below is the length rule or the
  // header parsing, never an unknown digest.
  write_keys({{"good", good_key_},
              {"k31", k31},
              {"k32", k32},
              {"k512", k512},
              {"k513", k513}});
  start_daemon({});

  struct auth_case {
    std::string header;  // empty: no Authorization header
    long status;
    const char* name;  // key name in the access-log line
  };
  const auth_case cases[] = {
      {"Authorization: Bearer " + good_key_, 200, "good"},
      {"Authorization: bearer   " + good_key_ + " \t", 200, "good"},
      {"Authorization: BEARER " + good_key_, 200, "good"},
      {"Authorization: " + good_key_, 200, "good"},
      {"Authorization: Bearer" + good_key_, 401, "-"},
      {"Authorization: Bearer \t" + good_key_, 401, "-"},
      {"Authorization: Basic " + good_key_, 401, "-"},
      {"Authorization: Bearer " + good_key_.substr(1), 401, "-"},
      {"Authorization: Bearer ", 401, "-"},
      {"", 401, "-"},
      {"Authorization: Bearer " + k31, 401, "-"},
      {"Authorization: Bearer " + k32, 200, "k32"},
      {"Authorization: Bearer " + k512, 200, "k512"},
      {"Authorization: Bearer " + k513, 401, "-"},
  };
  for (const auth_case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    size_t from = daemon_.mark();
    request req;
    req.path = "/v1/db";
    if (!c.header.empty()) req.headers.push_back(c.header);
    reply r = perform(port_, req);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(
        logged("127.0.0.1 " + std::string(c.name) +
                   (c.status == 200 ? " GET /v1/db 200 0" : " GET - 401 0"),
               from))
        << err_since(from);
  }
}

TEST_F(auth_test, sighup_swaps_keys_while_requests_run) {
  const std::string old_key = good_key_;
  const std::string new_key = make_key(48, 'n');
  start_daemon({});

  // Two clients keep asking with both keys during the swap; every answer
  // must be a whole 200 or 401, never an error or a dropped connection.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> unexpected{0};
  auto client = [&](const std::string& key) {
    for (int i = 0; i < 2000 && !done.load(std::memory_order_relaxed); ++i) {
      reply r = get("/v1/db", key);
      if (r.status == 200 || r.status == 401)
        answered.fetch_add(1, std::memory_order_relaxed);
      else
        unexpected.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread a(client, old_key);
  std::thread b(client, new_key);

  EXPECT_EQ(get("/v1/db", old_key).status, 200);
  EXPECT_EQ(get("/v1/db", new_key).status, 401);
  size_t from = daemon_.mark();
  write_keys({{"fresh", new_key}});
  daemon_.signal(SIGHUP);
  bool swapped = daemon_.wait_for("zavozer: keys: 1 loaded\n",
                                  std::chrono::seconds(10), from);
  EXPECT_TRUE(swapped) << err_since(from);
  if (swapped) {
    EXPECT_EQ(get("/v1/db", old_key).status, 401);
    size_t before = daemon_.mark();
    EXPECT_EQ(get("/v1/db", new_key).status, 200);
    EXPECT_TRUE(logged("127.0.0.1 fresh GET /v1/db 200 0", before));
  }
  done.store(true, std::memory_order_relaxed);
  a.join();
  b.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

// A keep-alive connection remembers the key it authenticated with. What it
// remembers must never stand in for other bytes on the same connection, for
// a key set that has been reloaded since, or for another connection.
TEST_F(auth_test, keep_alive_memo_holds_only_the_same_bytes_and_key_set) {
  const std::string one = make_key(64, '1');
  const std::string two = make_key(64, '2');
  std::string near_one = one;
  near_one.back() = 'x';
  write_keys({{"one", one}, {"two", two}});
  start_daemon({});

  // Sends one request with `key` on `client` and expects the access-log
  // line `line` (after the peer address) for it.
  auto ask = [&](raw_client& client, const std::string& key,
                 const std::string& line) {
    SCOPED_TRACE(line);
    size_t from = daemon_.mark();
    ASSERT_TRUE(client.send("GET /v1/db HTTP/1.1\r\nHost: t\r\n" + bearer(key) +
                            "\r\n\r\n"));
    EXPECT_TRUE(logged("127.0.0.1 " + line, from)) << err_since(from);
  };
  auto reload =
      [&](const std::vector<std::pair<std::string, std::string>>& keys) {
        size_t from = daemon_.mark();
        write_keys(keys);
        daemon_.signal(SIGHUP);
        ASSERT_TRUE(daemon_.wait_for("zavozer: keys: 1 loaded\n",
                                     std::chrono::seconds(10), from))
            << err_since(from);
      };
  const std::string ok_one = "one GET /v1/db 200 0";
  const std::string ok_two = "two GET /v1/db 200 0";
  const std::string refused = "- GET - 401 0";

  raw_client kept(port_);
  ASSERT_TRUE(kept.connected());
  ask(kept, one, ok_one);
  ask(kept, one, ok_one);
  ask(kept, two, ok_two);
  ask(kept, near_one, refused);
  ask(kept, one, ok_one);
  // Key "one" withdrawn: the connection that used it is refused at once.
  reload({{"two", two}});
  ask(kept, one, refused);
  ask(kept, two, ok_two);
  // The same text under a new name: the new record counts, not the old.
  reload({{"uno", one}});
  ask(kept, one, "uno GET /v1/db 200 0");
  ask(kept, two, refused);

  raw_client fresh(port_);
  ASSERT_TRUE(fresh.connected());
  ask(fresh, near_one, refused);
  ask(fresh, one, "uno GET /v1/db 200 0");
  ask(kept, one, "uno GET /v1/db 200 0");
}

}  // namespace
}  // namespace http_test
