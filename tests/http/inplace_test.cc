// Data files changed in place while the daemon serves them, as an operator
// may do by mistake (cp over the file, rsync --inplace, an editor): the
// threat file is truncated, the prevalence and overlay files are overwritten
// with random bytes of the same size. Lookups running all the while must get
// exactly the answers of the loaded version; the next reload must report
// the first broken file only and keep serving the old data.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "tests/http/daemon_fixture.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace http_test {
namespace {

class inplace_test : public daemon_test {
 protected:
  bool start_in_setup() override { return false; }

  void write_files() {
    thrt_writer t;
    t.add_feed("alpha");
    thrt_record r;
    r.confidence = 80;
    r.part_flags = 1;
    r.tlp = 2;
    r.feeds = 1;
    t.add_ipv4(0xC6336400, 0xC63364FF, r);  // 198.51.100.0/24
    t.add_text("evil.example", r);
    // Enough texts that the file spans many pages beyond the truncation.
    for (int i = 0; i < 20000; ++i) {
      t.add_text("filler-" + std::to_string(i) + ".example", r);
    }
    std::string error;
    ASSERT_TRUE(t.write(dir_.file("db.thrt"), &error)) << error;

    overlay_writer o;
    o.list("listed.example", 90, 1, 0);
    o.tag("evil.example", 1, "[\"local\"]");
    ASSERT_TRUE(o.write(dir_.file("db.overlay"), &error)) << error;

    prev_writer p(7, 8);
    p.add("evil.example", {42, 3, 2});
    p.add("listed.example", {5, 1, 1});
    p.set_reporting_edges(9);
    ASSERT_TRUE(p.write(dir_.file("db.prev"), &error)) << error;
  }

  // Overwrites the file's bytes where they are: same inode, same size.
  static void overwrite_in_place(const std::string& path, uint32_t seed) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const off_t size = lseek(fd, 0, SEEK_END);
    std::mt19937 rng(seed);
    std::string noise(static_cast<size_t>(size), '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    ASSERT_EQ(pwrite(fd, noise.data(), noise.size(), 0),
              static_cast<ssize_t>(noise.size()));
    close(fd);
  }
};

TEST_F(inplace_test, loaded_data_outlives_files_changed_under_it) {
  write_files();
  const std::string thrt = dir_.file("db.thrt");
  daemon_config cfg;
  cfg.extra = ", \"thrt\": \"" + thrt + "\", \"overlay\": \"" +
              dir_.file("db.overlay") + "\"";
  start_daemon(cfg);
  const off_t thrt_size = [&] {
    struct stat st;
    return stat(thrt.c_str(), &st) == 0 ? st.st_size : -1;
  }();

  // The answers of the loaded version, one value of every kind of data.
  const std::vector<std::string> paths = {
      "/v1/lookup/evil.example",   "/v1/lookup/198.51.100.7",
      "/v1/lookup/listed.example", "/v1/lookup/filler-123.example",
      "/v1/lookup/absent.example", "/v1/db"};
  std::vector<std::string> expected;
  for (const std::string& p : paths) {
    reply r = get(p, good_key_);
    ASSERT_EQ(r.status, 200) << p << " " << r.error;
    expected.push_back(r.body);
  }
  ASSERT_NE(expected[0].find("\"matched\":true"), std::string::npos)
      << expected[0];

  // Lookups run throughout, bounded in count and time.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::atomic<int> wrong{0};
  std::string first_wrong;
  std::thread client([&] {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; !stop.load() && asked.load() < 20000 &&
                       std::chrono::steady_clock::now() < until;
         ++i) {
      const size_t k = i % paths.size();
      reply r = get(paths[k], good_key_);
      asked.fetch_add(1);
      if (r.status != 200 || r.body != expected[k]) {
        if (wrong.fetch_add(1) == 0) {
          first_wrong = paths[k] + " -> " + std::to_string(r.status) + " " +
                        r.body + r.error;
        }
      }
    }
  });
  auto let_lookups_run = [&] {
    const int from = asked.load();
    for (int n = 0; n < 500 && asked.load() < from + 50; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  let_lookups_run();
  ASSERT_EQ(truncate(thrt.c_str(), 4096), 0);
  let_lookups_run();
  overwrite_in_place(dir_.file("db.prev"), 1);
  overwrite_in_place(dir_.file("db.overlay"), 2);
  let_lookups_run();

  // Three broken files; the reload reports the threat file alone.
  const size_t from = daemon_.mark();
  daemon_.signal(SIGHUP);
  const std::string first_failure = "zavozer: reload: " + thrt +
                                    ": size 4096, header says " +
                                    std::to_string(thrt_size) + "\n";
  EXPECT_TRUE(daemon_.wait_for(first_failure, std::chrono::seconds(10), from))
      << err_since(from);
  let_lookups_run();
  stop.store(true);
  client.join();

  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_GE(asked.load(), 200);
  // A reload also rereads the key file; of the reload's own lines there is
  // the first failure alone, and no file was replaced.
  std::string reload_lines;
  std::istringstream log(err_since(from));
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("zavozer: reload", 0) == 0) reload_lines += line + "\n";
  }
  EXPECT_EQ(reload_lines, first_failure);
  for (size_t k = 0; k < paths.size(); ++k) {
    EXPECT_EQ(get(paths[k], good_key_).body, expected[k]) << paths[k];
  }
}

}  // namespace
}  // namespace http_test
