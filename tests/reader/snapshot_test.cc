// Reclamation: which retired snapshots a pass frees, given the pins of the
// registered slots, and when shared per-file objects go away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/internal.h"
#include "tests/support/test_files.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace {

class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    thrt_path_ = dir_.file("a.thrt");
    prev_path_ = dir_.file("p.prev");
    thrt_writer w;
    thrt_record r;
    r.part_flags = 1;
    w.add_text("a.example", r);
    std::string error;
    ASSERT_TRUE(w.write(thrt_path_, &error)) << error;
    bump_prev();
    havrel_options o{sizeof o, thrt_path_.c_str(), nullptr, prev_path_.c_str(),
                     0};
    ASSERT_EQ(havrel_open(&db_, &o, nullptr, 0), HAVREL_OK);
  }
  void TearDown() override { havrel_close(db_); }

  // Replaces the prevalence file and publishes it; the threat file stays.
  void bump_prev() {
    prev_writer w(3, 4);
    w.set_reporting_edges(++edges_);
    std::string error;
    ASSERT_TRUE(w.write(prev_path_, &error)) << error;
  }
  void publish() {
    bump_prev();
    uint32_t replaced = 0;
    ASSERT_EQ(havrel_reload(db_, &replaced, nullptr, 0), HAVREL_OK);
    ASSERT_EQ(replaced, HAVREL_FILE_PREV);
  }
  std::vector<uint64_t> retired_stamps() const {
    std::vector<uint64_t> out;
    for (const havrel_snapshot* s = db_->retired; s != nullptr; s = s->next) {
      out.push_back(s->retire_epoch);
    }
    return out;
  }
  int32_t thrt_refs() const { return db_->current.load()->thrt->refs.load(); }
  uint64_t epoch() const { return db_->epoch.load(); }

  temp_dir dir_;
  std::string thrt_path_;
  std::string prev_path_;
  uint32_t edges_ = 0;
  havrel_db* db_ = nullptr;
};

TEST_F(Reclaim, NothingPinnedFreesAtOnce) {
  EXPECT_EQ(epoch(), 2u);  // 1 at opening, one publication
  havrel_reader* idle = havrel_reader_new(db_);  // registered, never entered
  publish();
  EXPECT_TRUE(retired_stamps().empty());
  EXPECT_EQ(thrt_refs(), 1);  // shared with the freed snapshot, now alone
  EXPECT_EQ(db_->current.load()->generation, 2u);
  havrel_reader_free(idle);
}

TEST_F(Reclaim, PinnedReaderHoldsEverySnapshotRetiredAfterItsPin) {
  havrel_reader* r = havrel_reader_new(db_);
  const uint64_t e = epoch();
  const havrel_snapshot* held = havrel_reader_enter(r);
  EXPECT_EQ(r->pinned_epoch.load(), e);
  publish();
  publish();
  EXPECT_EQ(retired_stamps(), (std::vector<uint64_t>{e + 2, e + 1}));
  // The snapshot the reader holds is still intact, and so is the threat
  // file shared by all three snapshots.
  EXPECT_EQ(held->generation, 1u);
  EXPECT_EQ(thrt_refs(), 3);

  havrel_reader_leave(r);
  EXPECT_EQ(retired_stamps().size(), 2u);  // leave reclaims nothing
  havrel_reclaim(db_);
  EXPECT_TRUE(retired_stamps().empty());
  EXPECT_EQ(thrt_refs(), 1);

  // A slot that enters and never leaves holds back everything after it.
  havrel_reader_enter(r);
  for (int i = 0; i < 10; ++i) publish();
  EXPECT_EQ(retired_stamps().size(), 10u);
  EXPECT_EQ(thrt_refs(), 11);

  // Freeing the only pinned slot releases them in the same call.
  havrel_reader_free(r);
  EXPECT_TRUE(retired_stamps().empty());
  EXPECT_EQ(thrt_refs(), 1);
}

TEST_F(Reclaim, OldestPinDecides) {
  havrel_reader* old_reader = havrel_reader_new(db_);
  havrel_reader* new_reader = havrel_reader_new(db_);
  havrel_reader_enter(old_reader);
  const uint64_t e = epoch();
  publish();
  havrel_reader_enter(new_reader);  // pins e + 1
  EXPECT_EQ(new_reader->pinned_epoch.load(), e + 1);
  publish();
  EXPECT_EQ(retired_stamps(), (std::vector<uint64_t>{e + 2, e + 1}));
  // The old reader leaves: stamp e + 1 is not above the newer pin, e + 2 is.
  havrel_reader_leave(old_reader);
  havrel_reclaim(db_);
  EXPECT_EQ(retired_stamps(), (std::vector<uint64_t>{e + 2}));
  // Entering again without leaving moves the pin forward.
  havrel_reader_enter(new_reader);
  EXPECT_EQ(new_reader->pinned_epoch.load(), e + 2);
  havrel_reclaim(db_);
  EXPECT_TRUE(retired_stamps().empty());
  havrel_reader_leave(new_reader);
  EXPECT_EQ(new_reader->pinned_epoch.load(), 0u);
  EXPECT_EQ(new_reader->seen_epoch, 0u);
  havrel_reader_free(old_reader);
  havrel_reader_free(new_reader);
}

TEST_F(Reclaim, FreeingAnUnlistedSlotStillRunsThePass) {
  havrel_reader* pinned = havrel_reader_new(db_);
  havrel_reader_enter(pinned);
  publish();
  ASSERT_EQ(retired_stamps().size(), 1u);
  // Take the slot off the list by hand; its pin no longer counts for the
  // pass, which free still runs.
  ASSERT_EQ(db_->readers, pinned);
  db_->readers = pinned->next;
  havrel_reader_free(pinned);
  EXPECT_TRUE(retired_stamps().empty());
  EXPECT_EQ(db_->readers, nullptr);
}

TEST_F(Reclaim, SlotsAreCacheLinesOfTheirOwn) {
  std::vector<havrel_reader*> slots;
  for (int i = 0; i < 8; ++i) {
    havrel_reader* r = havrel_reader_new(db_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 64, 0u);
    EXPECT_EQ(r->db, db_);
    slots.push_back(r);
  }
  EXPECT_EQ(db_->readers, slots.back());  // newest first
  // Slots still registered are freed by close (checked by the sanitizers).
}

}  // namespace
