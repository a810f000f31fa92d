// "/v1/health" and "/v1/db" over the files the daemon has loaded.
#include <signal.h>
#include <sys/stat.h>

#include "tests/http/daemon_fixture.h"
#include "writer/overlay_writer.h"
#include "writer/thrt_writer.h"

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

  std::string mtime_of(const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat(dir_.file(name).c_str(), &st), 0);
    return std::to_string(st.st_mtime);
  }

  void write_thrt() {
    thrt_writer w;
    w.add_feed("alpha");
    w.add_feed("beta");
    thrt_record r;
    r.confidence = 80;
    r.part_flags = 1;
    r.tlp = 2;
    r.feeds = 3;
    w.add_ipv4(0xC6336400, 0xC63364FF, r);  // 198.51.100.0/24
    w.add_ipv4(0xCB007100, 0xCB007100, r);  // 203.0.113.0
    ipv6_address first{0x20, 0x01, 0x0d, 0xb8};
    ipv6_address last = first;
    last[15] = 0xff;
    w.add_ipv6(first, last, w.add_record(r));
    w.add_text("evil.example", r);
    w.set_hash_slots(16);
    std::string error;
    ASSERT_TRUE(w.write(dir_.file("db.thrt"), &error)) << error;
  }

  void write_overlay() {
    overlay_writer w;
    w.list("listed.example", 90, 1, 0);
    w.allow("198.51.100.7");
    w.remove("evil.example");
    std::string error;
    ASSERT_TRUE(w.write(dir_.file("db.overlay"), &error)) << error;
  }

  uint32_t entries_ = 5;
  uint32_t edges_ = 2;
};

// The loads and reloads in both memory modes.
class status_memory_test : public status_test,
                           public ::testing::WithParamInterface<bool> {
 protected:
  daemon_config mode() {
    daemon_config cfg;
    cfg.map_files = GetParam();
    return cfg;
  }
};

TEST_P(status_memory_test, prevalence_only_then_a_reload_that_replaces_it) {
  start_daemon(mode());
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

TEST_P(status_memory_test, all_three_files) {
  write_thrt();
  write_overlay();
  daemon_config cfg = mode();
  cfg.extra = ", \"thrt\": \"" + dir_.file("db.thrt") + "\", \"overlay\": \"" +
              dir_.file("db.overlay") + "\"";
  start_daemon(cfg);
  reply health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","generation":1})");
  reply db = get("/v1/db", good_key_);
  EXPECT_EQ(db.status, 200);
  EXPECT_EQ(db.body,
            R"({"version":"1.3.0","generation":1,"thrt":{"format":5,)"
            R"("ipv4_ranges":2,"ipv6_ranges":1,"hash_slots":16,"feeds":2,)"
            R"("mtime":)" +
                mtime_of("db.thrt") + R"(},"overlay":{"entries":3,"mtime":)" +
                mtime_of("db.overlay") + "}" + prev_json() + "}");
}

// Without a configured threat file, the overlay alone is a database.
TEST_F(status_test, overlay_only) {
  write_overlay();
  daemon_config cfg;
  cfg.with_prev = false;
  cfg.extra = ", \"overlay\": \"" + dir_.file("db.overlay") + "\"";
  start_daemon(cfg);
  reply health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","generation":1})");
  reply db = get("/v1/db", good_key_);
  EXPECT_EQ(db.body, R"({"version":"1.3.0","generation":1,"overlay":{)"
                     R"("entries":3,"mtime":)" +
                         mtime_of("db.overlay") + "}}");
}

INSTANTIATE_TEST_SUITE_P(memory, status_memory_test, ::testing::Bool(),
                         memory_mode_name);

}  // namespace
}  // namespace http_test
