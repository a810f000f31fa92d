// GET "/metrics" on a running daemon: the key check, the exposition's
// content type, counters that move with the requests and reloads they
// count, and promtool's verdict on the text.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

class metrics_test : public daemon_test {
 protected:
  // The exposition, scraped with the key.
  std::string scrape() {
    reply r = get("/metrics", good_key_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4");
    return r.body;
  }

  // The value of the sample `series` (name and labels exactly as
  // rendered), or -1 when the exposition has no such line.
  static double value_of(const std::string& text, const std::string& series) {
    const std::string head = series + " ";
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, head.size(), head) == 0)
        return std::stod(text.substr(at + head.size(), end - at - head.size()));
      at = end + 1;
    }
    return -1;
  }
};

TEST_F(metrics_test, needs_the_key_and_counts_what_it_serves) {
  EXPECT_EQ(get("/metrics").status, 401);
  EXPECT_EQ(get("/metrics", make_key(64, 'x')).status, 401);

  const std::string before = scrape();
  EXPECT_EQ(value_of(before,
                     "zavozer_build_info{version=\"0.1.0\","
                     "reader=\"1.3.0\"}"),
            1);
  EXPECT_EQ(value_of(before, "zavozer_db_generation"), 1);
  EXPECT_EQ(value_of(before, "zavozer_keys_loaded"), 1);
  EXPECT_EQ(value_of(before, "zavozer_file_loaded{file=\"prev\"}"), 1);
  EXPECT_EQ(value_of(before, "zavozer_file_loaded{file=\"thrt\"}"), -1)
      << "a file that is not configured has no series";
  EXPECT_GT(value_of(before, "process_resident_memory_bytes"), 0);
  EXPECT_GT(value_of(before, "process_open_fds"), 0);
  EXPECT_GT(value_of(before, "process_start_time_seconds"), 0);
  // This scrape's connection is open while it renders.
  EXPECT_GE(value_of(before, "zavozer_http_connections_open"), 1);

  const std::string lookup_200 =
      "zavozer_http_requests_total{route=\"/v1/lookup\",status=\"200\"}";
  const std::string path_200 =
      "zavozer_http_requests_total{route=\"/v1/lookup/\",status=\"200\"}";
  const std::string refused_404 =
      "zavozer_http_requests_total{route=\"-\",status=\"404\"}";
  const std::string lookup_count =
      "zavozer_http_request_duration_seconds_count{route=\"/v1/lookup\"}";
  const double lookups = std::max(0.0, value_of(before, lookup_200));
  const double ipv4 =
      value_of(before, "zavozer_lookup_values_total{kind=\"ipv4\"}");
  const double text =
      value_of(before, "zavozer_lookup_values_total{kind=\"text\"}");
  const double ipv6 =
      value_of(before, "zavozer_lookup_values_total{kind=\"ipv6\"}");

  for (const char* value : {"198.51.100.7", "192.0.2.1", "evil.example"})
    EXPECT_EQ(get(std::string("/v1/lookup?value=") + value, good_key_).status,
              200);
  EXPECT_EQ(get("/v1/lookup/2001:db8::1", good_key_).status, 200);
  EXPECT_EQ(get("/no/such/path", good_key_).status, 404);

  // A value in the request path never becomes a series of its own.
  const std::string after = scrape();
  EXPECT_EQ(after.find("2001:db8"), std::string::npos);
  EXPECT_EQ(value_of(after, lookup_200), lookups + 3);
  EXPECT_EQ(value_of(after, lookup_count), lookups + 3);
  EXPECT_EQ(value_of(after, path_200), 1);
  EXPECT_EQ(value_of(after, refused_404), 1);
  EXPECT_EQ(value_of(after, "zavozer_lookup_values_total{kind=\"ipv4\"}"),
            ipv4 + 2);
  EXPECT_EQ(value_of(after, "zavozer_lookup_values_total{kind=\"text\"}"),
            text + 1);
  EXPECT_EQ(value_of(after, "zavozer_lookup_values_total{kind=\"ipv6\"}"),
            ipv6 + 1);
  // The first scrape went out after it rendered, so only the second
  // shows it.
  EXPECT_EQ(value_of(after,
                     "zavozer_http_requests_total{route=\"/metrics\","
                     "status=\"200\"}"),
            1);
  EXPECT_GE(value_of(after,
                     "zavozer_http_request_duration_seconds_bucket{"
                     "route=\"/v1/lookup\",le=\"+Inf\"}"),
            lookups + 3);
}

TEST_F(metrics_test, a_failed_reload_shows_and_the_old_version_serves) {
  const std::string before = scrape();
  const double crc =
      value_of(before, "zavozer_file_content_crc32c{file=\"prev\"}");
  EXPECT_GT(crc, 0);
  EXPECT_EQ(value_of(before,
                     "zavozer_db_loads_total{file=\"prev\","
                     "outcome=\"loaded\"}"),
            1);
  EXPECT_EQ(value_of(before,
                     "zavozer_db_last_failure_timestamp_seconds{"
                     "file=\"prev\"}"),
            0);

  // A prevalence file that is not one, renamed into place, and a key file
  // that cannot be read: the reload keeps both old versions.
  write_file(dir_.file("db.prev.new"), std::string(100, 'x'), 0644);
  ASSERT_EQ(
      rename(dir_.file("db.prev.new").c_str(), dir_.file("db.prev").c_str()),
      0);
  write_file(dir_.file("keys"), "bad line\n", 0600);
  const size_t from = daemon_.mark();
  const long start = static_cast<long>(time(nullptr));
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(
      daemon_.wait_for("zavozer: reload: ", std::chrono::seconds(10), from))
      << err_since(from);

  const std::string after = scrape();
  EXPECT_EQ(value_of(after,
                     "zavozer_db_loads_total{file=\"prev\","
                     "outcome=\"failed\"}"),
            1);
  EXPECT_GE(value_of(after,
                     "zavozer_db_last_failure_timestamp_seconds{"
                     "file=\"prev\"}"),
            start);
  EXPECT_EQ(value_of(after, "zavozer_file_loaded{file=\"prev\"}"), 1);
  EXPECT_EQ(value_of(after, "zavozer_file_content_crc32c{file=\"prev\"}"), crc);
  EXPECT_EQ(value_of(after, "zavozer_db_generation"), 1);
  EXPECT_EQ(value_of(after, "zavozer_key_reloads_total{outcome=\"failed\"}"),
            1);
  EXPECT_EQ(value_of(after, "zavozer_key_reloads_total{outcome=\"loaded\"}"),
            0);
  EXPECT_EQ(value_of(after, "zavozer_keys_loaded"), 1);

  // A good file again: loaded, with another content identity.
  write_file(dir_.file("db.prev.new"), prev_file_bytes(9, 3), 0644);
  ASSERT_EQ(
      rename(dir_.file("db.prev.new").c_str(), dir_.file("db.prev").c_str()),
      0);
  const size_t again = daemon_.mark();
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(daemon_.wait_for("zavozer: reload: replaced prev\n",
                               std::chrono::seconds(10), again))
      << err_since(again);
  const std::string last = scrape();
  EXPECT_EQ(value_of(last,
                     "zavozer_db_loads_total{file=\"prev\","
                     "outcome=\"loaded\"}"),
            2);
  EXPECT_EQ(value_of(last, "zavozer_db_generation"), 2);
  EXPECT_NE(value_of(last, "zavozer_file_content_crc32c{file=\"prev\"}"), crc);
}

// promtool, the Prometheus project's own checker, accepts the exposition
// (with a threat file configured and missing, so that every family of the
// per-file series shows both states).
class metrics_threads_test : public metrics_test {
 protected:
  daemon_config settings() override {
    daemon_config cfg;
    cfg.threads = 4;
    return cfg;
  }
};

// Requests on several pool threads at once, scraped all along: every scrape
// sees the count only grow, and once the clients are done it holds every
// request exactly (no count lost between the threads' blocks).
TEST_F(metrics_threads_test, counts_from_every_thread_add_up_while_scraped) {
  const std::string series =
      "zavozer_http_requests_total{route=\"/v1/lookup/\",status=\"200\"}";
  constexpr int clients = 4;
  constexpr int per_client = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        request req;
        req.path = "/v1/lookup/198.51.100." + std::to_string((c * 7 + i) % 250);
        req.headers = {bearer(good_key_)};
        if (perform(port_, req).status != 200) failures.fetch_add(1);
      }
    });
  }
  double last = 0;
  int scrapes = 0;
  bool monotonic = true;
  std::thread scraper([&] {
    while (!done.load()) {
      request req;
      req.path = "/metrics";
      req.headers = {bearer(good_key_)};
      reply r = perform(port_, req);
      const double now = std::max(0.0, value_of(r.body, series));
      if (r.status != 200 || now < last) monotonic = false;
      last = now;
      ++scrapes;
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  scraper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(monotonic);
  EXPECT_GT(scrapes, 0);
  EXPECT_EQ(value_of(scrape(), series), clients * per_client);
}

class metrics_missing_file_test : public metrics_test {
 protected:
  daemon_config settings() override {
    daemon_config cfg;
    cfg.with_thrt_missing = true;
    return cfg;
  }
};

TEST_F(metrics_missing_file_test, promtool_accepts_the_exposition) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs it)";
  get("/v1/lookup?value=198.51.100.7", good_key_);
  get("/nothing", good_key_);
  const std::string text = scrape();
  EXPECT_EQ(value_of(text, "zavozer_file_loaded{file=\"thrt\"}"), 0);
  EXPECT_EQ(value_of(text, "zavozer_file_size_bytes{file=\"thrt\"}"), -1);
  EXPECT_EQ(value_of(text,
                     "zavozer_db_loads_total{file=\"thrt\","
                     "outcome=\"failed\"}"),
            1);
  const std::string path = dir_.file("scrape.txt");
  write_file(path, text, 0644);
  const std::string command =
      std::string(promtool) + " check metrics < " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) said += buffer;
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "") << said;
}

}  // namespace
}  // namespace http_test
