// "/v1/health" and "/v1/db" over the files the daemon has loaded.
#include <signal.h>
#include <sys/stat.h>

#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

class status_test : public daemon_test {
 protected:
  bool start_in_setup() override { return false; }

  std::string prev_json() {
    struct stat st;
    EXPECT_EQ(stat(dir_.file("db.prev").c_str(), &st), 0);
    return ",\"prev\":{\"entries\":" + std::to_string(entries_) +
           ",\"reporting_edges\":" + std::to_string(edges_) +
           ",\"mtime\":" + std::to_string(st.st_mtime) + "}";
  }

  uint32_t entries_ = 5;
  uint32_t edges_ = 2;
};

TEST_F(status_test, prevalence_only_then_a_reload_that_replaces_it) {
  start_daemon({});
  reply health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","generation":1})");
  reply db = get("/v1/db", good_key_);
  EXPECT_EQ(db.status, 200);
  EXPECT_EQ(db.body,
            R"({"version":"1.3.0","generation":1)" + prev_json() + "}");

  // A new file under the same name: the next reload publishes generation 2.
  entries_ = 9;
  edges_ = 4;
  size_t from = daemon_.mark();
  write_file(dir_.file("db.prev"), prev_file_bytes(entries_, edges_), 0644);
  daemon_.signal(SIGHUP);
  ASSERT_TRUE(daemon_.wait_for("zavozer: reload: replaced prev\n",
                               std::chrono::seconds(10), from))
      << err_since(from);
  health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","generation":2})");
  db = get("/v1/db", good_key_);
  EXPECT_EQ(db.body,
            R"({"version":"1.3.0","generation":2)" + prev_json() + "}");
}

TEST_F(status_test, configured_threat_file_missing) {
  daemon_config cfg;
  cfg.with_thrt_missing = true;
  start_daemon(cfg);
  reply health = get("/v1/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status":"no database","generation":1})");
  reply db = get("/v1/db", good_key_);
  EXPECT_EQ(db.status, 200);
  EXPECT_EQ(db.body,
            R"({"version":"1.3.0","generation":1)" + prev_json() + "}");
}

TEST_F(status_test, nothing_loaded) {
  daemon_config cfg;
  cfg.with_prev = false;
  cfg.with_thrt_missing = true;
  start_daemon(cfg);
  reply health = get("/v1/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status":"no database","generation":1})");
  reply db = get("/v1/db", good_key_);
  EXPECT_EQ(db.status, 200);
  EXPECT_EQ(db.body, R"({"version":"1.3.0","generation":1})");
}

}  // namespace
}  // namespace http_test
