// The single lookup and the batch allocate nothing: this program replaces
// malloc, calloc, realloc and aligned allocation (operator new ends in
// malloc) with counting forwards to the C library and looks values up with
// the counter armed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "reader/havrel.h"
#include "tests/reader/lookup_files.h"
#include "tests/reader/lookup_fixture.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<bool> armed{false};
std::atomic<uint64_t> allocations{0};
void count() {
  if (armed.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

namespace {

using namespace lookup_files;
using namespace lookup_fixture;

TEST(BatchAlloc, LookupsAllocateNothing) {
  scratch_dir dir;
  files paths = build(dir);
  havrel_options opt{};
  opt.struct_size = sizeof opt;
  opt.thrt_path = paths.thrt.c_str();
  opt.overlay_path = paths.overlay.c_str();
  char msg[512] = "";
  havrel_db* handle = nullptr;
  ASSERT_EQ(havrel_open(&handle, &opt, msg, sizeof msg), HAVREL_OK) << msg;
  havrel_reader* reader = havrel_reader_new(handle);
  ASSERT_NE(reader, nullptr);

  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) {
    const char* fixed[] = {"evil.example",     "198.51.100.7", "2001:db8::1",
                           "unlisted.example", "10.1.2.3",     "nope.example"};
    values.push_back(i % 7 == 6 ? "bulk-" + std::to_string(i) + ".example"
                                : fixed[i % 6]);
  }
  values.push_back(std::string(4097, 'x'));
  values.push_back("");
  std::vector<havrel_lookup_item> items;
  for (const std::string& v : values) items.push_back({v.data(), v.size()});
  std::vector<havrel_result> results(items.size());
  std::vector<int> statuses(items.size());

  // The counter works: an allocation while armed is seen.
  armed = true;
  void* probe = malloc(64);
  armed = false;
  free(probe);
  ASSERT_EQ(allocations.exchange(0), 1u);

  armed = true;
  const havrel_snapshot* snap = havrel_reader_enter(reader);
  uint64_t matched = havrel_lookup_batch(snap, 1, items.data(), items.size(),
                                         results.data(), statuses.data());
  havrel_result single;
  int single_matched = 0;
  for (const havrel_lookup_item& item : items) {
    single_matched +=
        havrel_lookup(snap, 1, item.value, item.length, &single) == 1;
  }
  havrel_prevalence_result prevalence;
  havrel_prevalence(snap, "evil.example", 12, &prevalence);
  havrel_reader_leave(reader);
  armed = false;

  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_GT(matched, 500u);
  EXPECT_EQ(matched, static_cast<uint64_t>(single_matched));
  havrel_reader_free(reader);
  havrel_close(handle);
}

}  // namespace
