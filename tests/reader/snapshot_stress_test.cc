// Readers against a publishing thread: several threads enter, read every
// byte of the records of the snapshot they pinned, look values up in its
// threat and prevalence files, and leave, while the main thread publishes
// thousands of reloads. Each reload switches the prevalence path between
// two files and every eighth also the threat path, so most threat-file
// versions are shared by several snapshots and freed by the last of them. A
// snapshot or file freed too early shows up as a crash, a sanitizer report
// or data that does not belong to the snapshot's file. Bounded by a
// publication count and a time limit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reader/internal.h"
#include "tests/support/test_files.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

constexpr int reader_threads = 4;
constexpr int max_publications = 3000;
constexpr auto time_limit = std::chrono::seconds(5);

void write_thrt(const std::string& path, uint8_t confidence) {
  thrt_writer w;
  thrt_record r;
  r.confidence = confidence;
  r.part_flags = 1;
  r.tags = "[\"" + std::to_string(confidence) + "\"]";
  w.add_text("x.example", r);
  for (uint32_t i = 0; i < 16; ++i) {
    thrt_record other = r;
    other.categories = static_cast<uint16_t>(i);
    w.add_ipv4(0x0A000000 + i * 256, 0x0A0000FF + i * 256, other);
  }
  std::string error;
  ASSERT_TRUE(w.write(path, &error)) << error;
}

// Prevalence file `n` (1 or 2): the value's count is 5n, the edges 50n.
void write_prev(const std::string& path, uint32_t n) {
  prev_writer w(5, 6);
  w.add("seen.example", {5 * n, 1, 1});
  w.set_reporting_edges(50 * n);
  std::string error;
  ASSERT_TRUE(w.write(path, &error)) << error;
}

// Points `link` at `target` atomically.
bool switch_link(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new";
  unlink(temp.c_str());
  return symlink(target.c_str(), temp.c_str()) == 0 &&
         rename(temp.c_str(), link.c_str()) == 0;
}

TEST(SnapshotStress, ReadersNeverLoseTheirSnapshot) {
  temp_dir dir;
  const std::string a = dir.file("a.thrt");
  const std::string b = dir.file("b.thrt");
  const std::string link = dir.file("current.thrt");
  write_thrt(a, 11);
  write_thrt(b, 22);
  ASSERT_TRUE(switch_link(link, a));
  const std::string p1 = dir.file("1.prev");
  const std::string p2 = dir.file("2.prev");
  const std::string prev_link = dir.file("current.prev");
  write_prev(p1, 1);
  write_prev(p2, 2);
  ASSERT_TRUE(switch_link(prev_link, p1));

  havrel_options o{sizeof o, link.c_str(), nullptr, prev_link.c_str(), 0};
  havrel_db* db = nullptr;
  ASSERT_EQ(havrel_open(&db, &o, nullptr, 0), HAVREL_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::atomic<uint64_t>> rounds(reader_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < reader_threads; ++t) {
    threads.emplace_back([&, t] {
      havrel_reader* r = havrel_reader_new(db);
      if (r == nullptr) {
        bad.fetch_add(1);
        return;
      }
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const havrel_snapshot* s = havrel_reader_enter(r);
        const thrt_file* f = s->thrt;
        // Every record of this file carries the file's confidence; sum all
        // their bytes so that each one is read.
        const uint8_t want = f->records[0];
        unsigned sum = 0;
        for (size_t i = 0; i < size_t{f->record_count} * 32; ++i) {
          sum += f->records[i];
        }
        havrel_result res;
        havrel_prevalence_result seen;
        const uint32_t edges = havrel_prev_reporting_edges(s);
        if (havrel_prevalence(s, "seen.example", 12, &seen) != 1 ||
            (edges != 50 && edges != 100) || seen.count * 10 != edges) {
          bad.fetch_add(1);
        }
        if ((want != 11 && want != 22) || sum == 0 ||
            havrel_lookup(s, 0, "x.example", 9, &res) != 1 ||
            res.confidence != want || res.tags_len != 6 ||
            res.tags[2] != static_cast<char>('0' + want % 10)) {
          bad.fetch_add(1);
        }
        havrel_reader_leave(r);
        ++n;
      }
      rounds[t].store(n);
      havrel_reader_free(r);
    });
  }

  const auto start = std::chrono::steady_clock::now();
  int publications = 0;
  while (publications < max_publications &&
         std::chrono::steady_clock::now() - start < time_limit) {
    // No ASSERT here: returning early would leave the readers running.
    const bool thrt_too = publications % 8 == 0;
    if (!switch_link(prev_link, publications % 2 == 0 ? p2 : p1) ||
        (thrt_too && !switch_link(link, publications % 16 == 0 ? b : a))) {
      ADD_FAILURE() << "cannot switch links";
      break;
    }
    uint32_t replaced = 0;
    char msg[256] = "";
    const int status = havrel_reload(db, &replaced, msg, sizeof msg);
    const uint32_t want =
        thrt_too ? HAVREL_FILE_THRT | HAVREL_FILE_PREV : HAVREL_FILE_PREV;
    if (status != HAVREL_OK || replaced != want) {
      ADD_FAILURE() << "reload " << status << " " << replaced << " " << msg;
      break;
    }
    ++publications;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(publications, 100);
  for (int t = 0; t < reader_threads; ++t) EXPECT_GT(rounds[t].load(), 0u);
  // Every reader has left and freed its slot: nothing may stay retired.
  havrel_reclaim(db);
  EXPECT_EQ(db->retired, nullptr);
  EXPECT_EQ(db->current.load()->generation,
            static_cast<uint64_t>(publications) + 1);
  printf("publications %d, reader rounds %llu %llu %llu %llu\n", publications,
         static_cast<unsigned long long>(rounds[0].load()),
         static_cast<unsigned long long>(rounds[1].load()),
         static_cast<unsigned long long>(rounds[2].load()),
         static_cast<unsigned long long>(rounds[3].load()));
  havrel_close(db);
}

}  // namespace
