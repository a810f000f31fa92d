// The reader registry: one reader per thread, at most 1024 of them, and a
// thread that found the registry full tries again on its next call.
#include <thread>

#include "http/readers.h"
#include "tests/http/daemon_fixture.h"

namespace http_test {
namespace {

TEST(reader_registry, one_reader_per_thread_and_at_most_1024) {
  temp_dir dir;
  std::string prev = dir.file("db.prev");
  write_file(prev, prev_file_bytes(), 0644);
  havrel_options options{};
  options.struct_size = sizeof options;
  options.prev_path = prev.c_str();
  char msg[512] = "";
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &options, msg, sizeof msg), HAVREL_OK) << msg;
  reader_registry registry;

  std::vector<havrel_reader*> seen;
  for (int i = 0; i < 1024; ++i) {
    havrel_reader* first = nullptr;
    havrel_reader* again = nullptr;
    std::thread([&] {
      first = thread_reader(&registry, db);
      again = thread_reader(&registry, db);
    }).join();
    ASSERT_NE(first, nullptr) << i;
    ASSERT_EQ(first, again) << i;
    seen.push_back(first);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

  // The 1025th thread gets none, and none again on its next call; the
  // registered readers still work.
  havrel_reader* late[2] = {reinterpret_cast<havrel_reader*>(1),
                            reinterpret_cast<havrel_reader*>(1)};
  std::thread([&] {
    late[0] = thread_reader(&registry, db);
    late[1] = thread_reader(&registry, db);
  }).join();
  EXPECT_EQ(late[0], nullptr);
  EXPECT_EQ(late[1], nullptr);
  havrel_stats stats;
  havrel_get_stats(havrel_reader_enter(seen[0]), &stats);
  havrel_reader_leave(seen[0]);
  EXPECT_EQ(stats.loaded, HAVREL_FILE_PREV);

  free_readers(&registry);
  havrel_close(db);
}

}  // namespace
}  // namespace http_test
