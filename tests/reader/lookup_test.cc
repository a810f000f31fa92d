// Lookups: one table over a database holding every kind of value, with and
// without the overlay and skip_private; the private ranges; argument errors;
// the bloom filter's three bits; the 128-slot probe limit and the text
// comparison's bounds; merging results.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "reader/internal.h"
#include "tests/reader/lookup_files.h"
#include "tests/reader/lookup_fixture.h"
#include "writer/thrt_writer.h"

namespace {

using namespace lookup_files;
using namespace lookup_fixture;

// Loaded files and snapshots over them, built once for the whole suite.
struct loaded {
  // Declared first, so the directory exists before build writes into it and is removed only after
  // the destructor body has released the files.
  scratch_dir dir;
  files paths;
  thrt_file* thrt = nullptr;
  overlay_file* overlay = nullptr;
  // The three snapshots share the one loaded thrt and overlay objects; only the destructor frees
  // them.
  havrel_snapshot plain{};         // threat file only
  havrel_snapshot with_overlay{};  // threat file and overlay
  havrel_snapshot overlay_only{};

  // Both files are loaded as private copies. Any load error text lands in `msg` and is printed
  // with the failed expectation.
  loaded() {
    paths = build(dir);
    char msg[512] = "";
    EXPECT_EQ(thrt_load(paths.thrt.c_str(), file_memory::copy, msg, sizeof msg,
                        &thrt),
              0)
        << msg;
    EXPECT_EQ(overlay_load(paths.overlay.c_str(), file_memory::copy, msg,
                           sizeof msg, &overlay),
              0)
        << msg;
    plain.thrt = thrt;
    with_overlay.thrt = thrt;
    with_overlay.overlay = overlay;
    overlay_only.overlay = overlay;
  }
  ~loaded() {
    thrt_destroy(thrt);
    overlay_destroy(overlay);
  }
};

// Built on the first call and shared by every test in the binary; the object is never deleted.
loaded& db() {
  static loaded* instance = new loaded();
  return *instance;
}

// Turns a null pointer into an empty view, so comparisons never dereference null. Because null and
// empty then compare equal, expect_result checks nullness on its own as well.
std::string_view text_of(const char* p, uint32_t len) {
  return p == nullptr ? std::string_view() : std::string_view(p, len);
}

// What a result must hold; fields left out must be zero or null.
struct want {
  int ret = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint8_t record_flags = 0;
  uint8_t confidence = 0;
  uint8_t restricted_confidence = 0;
  uint8_t tlp = 0;
  uint16_t categories = 0;
  uint64_t feeds = 0;
  uint8_t overlay_flags = 0;
  uint8_t overlay_confidence = 0;
  uint16_t overlay_categories = 0;
  const char* tags = nullptr;
  const char* labels = nullptr;
  const char* overlay_tags = nullptr;
};

// Checks every field of the result against `w`. For each text, pointer nullness is compared
// separately from the bytes, and a null pointer must come with a length of 0.
void expect_result(const havrel_result& r, int ret, const want& w) {
  EXPECT_EQ(ret, w.ret);
  EXPECT_EQ(r.kind, w.kind);
  EXPECT_EQ(r.flags, w.flags) << std::hex << int{r.flags};
  EXPECT_EQ(r.record_flags, w.record_flags);
  EXPECT_EQ(r.confidence, w.confidence);
  EXPECT_EQ(r.restricted_confidence, w.restricted_confidence);
  EXPECT_EQ(r.tlp, w.tlp);
  EXPECT_EQ(r.categories, w.categories);
  EXPECT_EQ(r.feeds, w.feeds);
  EXPECT_EQ(r.overlay_flags, w.overlay_flags);
  EXPECT_EQ(r.overlay_confidence, w.overlay_confidence);
  EXPECT_EQ(r.overlay_categories, w.overlay_categories);
  EXPECT_EQ(r.tags == nullptr, w.tags == nullptr);
  EXPECT_EQ(text_of(r.tags, r.tags_len),
            text_of(w.tags, w.tags ? strlen(w.tags) : 0));
  EXPECT_EQ(r.labels == nullptr, w.labels == nullptr);
  EXPECT_EQ(text_of(r.labels, r.labels_len),
            text_of(w.labels, w.labels ? strlen(w.labels) : 0));
  EXPECT_EQ(r.overlay_tags == nullptr, w.overlay_tags == nullptr);
  EXPECT_EQ(
      text_of(r.overlay_tags, r.overlay_tags_len),
      text_of(w.overlay_tags, w.overlay_tags ? strlen(w.overlay_tags) : 0));
  if (r.tags == nullptr) {
    EXPECT_EQ(r.tags_len, 0u);
  }
  if (r.labels == nullptr) {
    EXPECT_EQ(r.labels_len, 0u);
  }
  if (r.overlay_tags == nullptr) {
    EXPECT_EQ(r.overlay_tags_len, 0u);
  }
}

// Short names for the result flag bits used in the expectations below.
constexpr uint8_t listed = HAVREL_HIT_LISTED, priv = HAVREL_HIT_PRIVATE,
                  suppressed = HAVREL_HIT_SUPPRESSED,
                  allowed = HAVREL_HIT_ALLOWED, removed = HAVREL_HIT_REMOVED,
                  overlay = HAVREL_HIT_OVERLAY, record = HAVREL_HIT_RECORD;

// The threat data of each fixture record as a result shows it (feed 2 of
// rec_threat is masked out).
want threat(uint8_t kind) {
  // Feeds is 0b011 because the record's 0b111 is cut by the file's feed mask 0b011.
  return {.ret = 1,
          .kind = kind,
          .flags = listed | record,
          .record_flags = 1,
          .confidence = 80,
          .tlp = 4,
          .categories = 5,
          .feeds = 0b011,
          .tags = "[\"t1\"]",
          .labels = "[\"l1\"]"};
}
// The record also holds confidence 11, tlp 8, categories 9 and feeds 1. With no threat part, none
// of them may appear.
want restricted(uint8_t kind) {
  return {.ret = 1,
          .kind = kind,
          .flags = listed | record,
          .record_flags = 2,
          .restricted_confidence = 60};
}
want both(uint8_t kind) {
  return {.ret = 1,
          .kind = kind,
          .flags = listed | record,
          .record_flags = 3,
          .confidence = 70,
          .restricted_confidence = 90,
          .tlp = 2,
          .categories = 1,
          .feeds = 0b010,
          .labels = "[\"both\"]"};
}
// Returns 1 even though the record is not listed. Compare nothing(), whose record has no tags and
// returns 0.
want tags_only(uint8_t kind) {
  return {.ret = 1, .kind = kind, .flags = record, .tags = "[\"only\"]"};
}
want nothing(uint8_t kind) { return {.kind = kind, .flags = record}; }
want miss(uint8_t kind) { return {.kind = kind}; }
// Adding any flag through this helper also sets the return to 1. Every caller adds priv, allowed
// or overlay to a listed want.
want with_flags(want w, uint8_t extra) {
  w.flags |= extra;
  w.ret = 1;
  return w;
}

// `none` stands for a null snapshot pointer.
enum which { none, plain, with_overlay, overlay_only };

struct lookup_case {
  std::string value;
  which snapshot;
  bool skip_private;
  want w;
};

TEST(Lookup, EveryKindOfValue) {
  const collision& pair = db().paths.pair;
  const std::string v4s[] = {"198.51.100.0", "198.51.100.7", "198.51.100.255",
                             "198.51.101.50", "198.51.101.60"};
  std::vector<lookup_case> cases = {
      // IPv4 ranges, their edges and the gaps between them in one /16.
      {"198.51.101.9", plain, false, miss(1)},
      {"198.51.101.10", plain, false, restricted(1)},
      {"198.51.101.20", plain, false, restricted(1)},
      {"198.51.101.21", plain, false, miss(1)},
      {"198.51.101.35", plain, false, both(1)},
      {"198.51.101.49", plain, false, miss(1)},
      {"198.51.101.61", plain, false, miss(1)},
      {"198.51.99.255", plain, false, miss(1)},
      {"203.0.113.4", plain, false, miss(1)},
      {"203.0.113.5", plain, false, restricted(1)},
      {"203.0.113.6", plain, false, miss(1)},
      {"255.255.255.255", plain, false, restricted(1)},
      {"192.0.2.127", plain, false, both(1)},
      {"192.0.2.128", plain, false, miss(1)},
      // One range across four /16s.
      {"5.5.249.255", plain, false, miss(1)},
      {"5.5.250.0", plain, false, tags_only(1)},
      {"5.6.0.0", plain, false, tags_only(1)},
      {"5.7.128.1", plain, false, tags_only(1)},
      {"5.8.3.255", plain, false, tags_only(1)},
      {"5.8.4.0", plain, false, miss(1)},
      // Private addresses with and without skip_private.
      {"0.0.0.0", plain, false, with_flags(threat(1), priv)},
      {"10.1.2.3",
       plain,
       false,
       {.ret = 1,
        .kind = 1,
        .flags = listed | priv | record,
        .record_flags = 1,
        .confidence = 50,
        .tlp = 1,
        .categories = 2,
        .feeds = 1,
        .tags = "[\"p\"]",
        .labels = "[\"pl\"]"}},
      {"10.1.2.3",
       plain,
       true,
       {.ret = 1,
        .kind = 1,
        .flags = record | priv | suppressed,
        .tags = "[\"p\"]"}},
      {"192.168.1.1",
       plain,
       false,
       {.ret = 1,
        .kind = 1,
        .flags = listed | priv | record,
        .record_flags = 1,
        .confidence = 30,
        .feeds = 2}},
      {"192.168.1.1",
       plain,
       true,
       {.kind = 1, .flags = record | priv | suppressed}},
      {"172.16.5.9", plain, true, {.kind = 1, .flags = record | priv}},
      {"100.64.1.1",
       plain,
       true,
       {.kind = 1, .flags = record | priv | suppressed}},
      {"100.64.1.1", plain, false, with_flags(restricted(1), priv)},
      {"10.2.0.1", plain, true, {.kind = 1, .flags = priv}},
      {"10.2.0.1", none, false, {.kind = 1, .flags = priv}},
      // IPv6.
      {"2001:db8::", plain, false, threat(2)},
      {"2001:db8::ffff", plain, false, threat(2)},
      {"2001:DB8:0:0:0:0:0:1", plain, false, threat(2)},
      {"2001:db8::1:0", plain, false, miss(2)},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", plain, false, miss(2)},
      {"2001:db8:1::5", plain, false, both(2)},
      {"2001:db8:1::6", plain, false, miss(2)},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", plain, false, restricted(2)},
      {"::", plain, false, with_flags(threat(2), priv)},
      {"::",
       plain,
       true,
       {.ret = 1,
        .kind = 2,
        .flags = record | priv | suppressed,
        .tags = "[\"t1\"]"}},
      {"fe80::5",
       plain,
       true,
       {.ret = 1,
        .kind = 2,
        .flags = record | priv | suppressed,
        .tags = "[\"p\"]"}},
      {"::1", plain, false, {.kind = 2, .flags = priv}},
      {"::ffff:198.51.100.7", plain, false, miss(2)},
      // Texts: exact bytes, shared keys, records without parts.
      {"evil.example", plain, false, threat(0)},
      {"EVIL.example", plain, false, miss(0)},
      {"evil.exampl", plain, false, miss(0)},
      {"evil.example.", plain, false, miss(0)},
      {"restricted.example", plain, false, restricted(0)},
      {"tags-only.example", plain, false, tags_only(0)},
      {"nothing.example", plain, false, nothing(0)},
      {"bulk-1999.example", plain, false, nothing(0)},
      {"bulk-2000.example", plain, false, miss(0)},
      {"d41d8cd98f00b204e9800998ecf8427e", plain, false, both(0)},
      {"1.2.3.4 ", plain, false, threat(0)},
      {"01.2.3.4", plain, false, restricted(0)},
      {"1.2.3.4", plain, false, miss(1)},
      {pair.a, plain, false, threat(0)},
      {pair.b, plain, false, both(0)},
      {"evil.example", none, false, miss(0)},
      // The overlay, op by op, over listed and unlisted values.
      {"evil.example",
       with_overlay,
       false,
       {.ret = 1, .kind = 0, .flags = removed | overlay}},
      {"10.1.2.3",
       with_overlay,
       true,
       {.ret = 1, .kind = 1, .flags = removed | overlay}},
      {"198.51.100.7", with_overlay, false,
       with_flags(threat(1), allowed | overlay)},
      {"198.51.100.8", with_overlay, false, threat(1)},
      {"unlisted.example",
       with_overlay,
       false,
       {.ret = 1, .flags = allowed | overlay}},
      {"restricted.example", with_overlay, false,
       with_flags(restricted(0), allowed | overlay)},
      {"203.0.113.5",
       with_overlay,
       false,
       {.ret = 1,
        .kind = 1,
        .flags = listed | overlay | record,
        .record_flags = 2,
        .restricted_confidence = 60,
        .overlay_flags = 1,
        .overlay_confidence = 99,
        .overlay_categories = 7}},
      {"new.example",
       with_overlay,
       false,
       {.ret = 1,
        .flags = listed | overlay,
        .overlay_flags = 1,
        .overlay_confidence = 40,
        .overlay_categories = 2}},
      {"2001:db8::1", with_overlay, false,
       [] {
         want w = threat(2);
         w.flags |= overlay;
         w.overlay_flags = 2;
         w.overlay_tags = "[\"ot\"]";
         return w;
       }()},
      {"notags.example",
       with_overlay,
       false,
       {.flags = overlay, .overlay_flags = 1}},
      {"tagged.example",
       with_overlay,
       false,
       {.ret = 1,
        .flags = overlay,
        .overlay_flags = 3,
        .overlay_tags = "{\"not\":\"array\"}"}},
      {"192.0.2.1", with_overlay, false,
       with_flags(both(1), allowed | overlay)},
      {"::ffff:192.0.2.1", with_overlay, false, miss(2)},
      {"192.0.2.01", with_overlay, false, miss(0)},
      {"dup.example",
       with_overlay,
       false,
       {.ret = 1, .flags = allowed | overlay}},
      {"dup2.example",
       with_overlay,
       false,
       {.ret = 1, .flags = removed | overlay}},
      {"10.2.0.1", with_overlay, true, {.kind = 1, .flags = priv}},
      {"evil.example",
       overlay_only,
       false,
       {.ret = 1, .flags = removed | overlay}},
      {"198.51.100.7",
       overlay_only,
       false,
       {.ret = 1, .kind = 1, .flags = allowed | overlay}},
  };
  for (const std::string& v : v4s)
    cases.push_back({v, plain, false, threat(1)});

  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.value + (c.skip_private ? " skip_private" : "") +
                 " snapshot " + std::to_string(c.snapshot));
    // Picks the shared snapshot for the case. `none` passes null, which still yields the kind and
    // private flags for addresses.
    const havrel_snapshot* snap =
        c.snapshot == plain          ? &db().plain
        : c.snapshot == with_overlay ? &db().with_overlay
        : c.snapshot == overlay_only ? &db().overlay_only
                                     : nullptr;
    havrel_result r;
    // Filled with 0xAB first, so any field the lookup leaves unwritten fails its zero expectation
    // instead of passing by chance.
    memset(&r, 0xAB, sizeof r);
    int ret =
        havrel_lookup(snap, c.skip_private, c.value.data(), c.value.size(), &r);
    expect_result(r, ret, c.w);
  }
}

// With no threat file to match, the return is 0 for every address, and only kind and the private
// flag vary.
TEST(Lookup, PrivateAndReservedRanges) {
  struct range_case {
    const char* value;
    bool is_private;
  };
  const range_case cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"126.255.255.255", false},
      {"127.0.0.1", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.1.1", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fe7f::1", false},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fbff::1", false},
      {"fe00::1", false},
      {"ff02::1", false},
      {"1::", false},
  };
  for (const range_case& c : cases) {
    // Checked both with a null snapshot and with one that has an overlay but no threat file. None
    // of the addresses is in the overlay, so the answers must agree.
    for (const havrel_snapshot* snap :
         {static_cast<const havrel_snapshot*>(nullptr),
          static_cast<const havrel_snapshot*>(&db().overlay_only)}) {
      SCOPED_TRACE(std::string(c.value) + (snap ? " overlay" : " none"));
      havrel_result r;
      int ret = havrel_lookup(snap, 1, c.value, strlen(c.value), &r);
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(r.flags, c.is_private ? priv : 0);
      // An address containing ':' is IPv6 (kind 2); every other address here is IPv4 (kind 1).
      EXPECT_EQ(r.kind, strchr(c.value, ':') ? 2 : 1);
    }
  }
  // Text is never private, whatever it looks like.
  havrel_result r;
  EXPECT_EQ(havrel_lookup(nullptr, 1, "10.0.0.01", 9, &r), 0);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.kind, 0);
}

TEST(Lookup, ArgumentErrorsLeaveAZeroResult) {
  const havrel_snapshot* snap = &db().with_overlay;
  // A null result pointer is rejected before anything else is checked.
  EXPECT_EQ(havrel_lookup(snap, 0, "evil.example", 12, nullptr),
            HAVREL_E_ARGUMENT);
  // 4096 bytes is the longest value accepted; one more byte gives HAVREL_E_TOO_LONG.
  const std::string max_len(4096, 'm');
  const std::string too_long(4097, 'm');
  struct arg_case {
    const char* name;
    const char* value;
    size_t length;
    int ret;
  };
  const arg_case cases[] = {
      {"null value", nullptr, 3, HAVREL_E_ARGUMENT},
      {"empty", "x", 0, HAVREL_E_ARGUMENT},
      {"holds a 0 byte", "a\0b", 3, HAVREL_E_ARGUMENT},
      {"4097 bytes", too_long.data(), too_long.size(), HAVREL_E_TOO_LONG},
      {"4096 bytes", max_len.data(), max_len.size(), 0},
  };
  for (const arg_case& c : cases) {
    SCOPED_TRACE(c.name);
    havrel_result r;
    memset(&r, 0xAB, sizeof r);
    // Every error case must leave the result fully zeroed, as miss(0) describes. The 4096-byte
    // value is a valid text that is simply absent, so it returns 0 with the same zero result.
    EXPECT_EQ(havrel_lookup(snap, 1, c.value, c.length, &r), c.ret);
    expect_result(r, 0, miss(0));
  }
}

// A threat file with the given texts and no filter unless `bloom_bits`.
bytes small_thrt(const std::vector<std::string>& texts, uint32_t slots,
                 uint32_t bloom_bits) {
  // One record with a threat part, shared by every text. `slots` sets the hash table size, and
  // `bloom_bits` sets the filter size, with 0 meaning no filter.
  thrt_writer w;
  thrt_record r;
  r.part_flags = 1;
  r.confidence = 42;
  uint32_t rec = w.add_record(r);
  for (const std::string& t : texts) w.add_text(t, rec);
  w.set_hash_slots(slots);
  w.set_bloom_bits(bloom_bits);
  bytes b;
  std::string error;
  EXPECT_TRUE(w.bytes(&b, &error)) << error;
  return b;
}

// Loads `b` and looks `value` up in it; returns the lookup's return value
// and, through *flags, the result's flags.
int lookup_in(const bytes& b, const std::string& value, uint8_t* flags) {
  // Each call writes the bytes into a fresh scratch directory and loads them as a copy. A failed
  // load returns -100, a value no lookup gives.
  scratch_dir dir;
  std::string path = dir.put("t.thrt", b);
  char msg[512] = "";
  thrt_file* f = nullptr;
  EXPECT_EQ(thrt_load(path.c_str(), file_memory::copy, msg, sizeof msg, &f), 0)
      << msg;
  if (f == nullptr) return -100;
  havrel_snapshot snap{};
  snap.thrt = f;
  havrel_result r;
  // skip_private is off; these tests only probe text lookups.
  int ret = havrel_lookup(&snap, 0, value.data(), value.size(), &r);
  *flags = r.flags;
  thrt_destroy(f);
  return ret;
}

TEST(Lookup, BloomFilterAnswersWithItsThreeBits) {
  const std::string text = "bloom.example";
  const uint32_t bits = 1u << 16;
  bytes b = small_thrt({text}, 4, bits);
  const uint64_t bloom = get_u64(b, thrt_layout::off_bloom);
  ASSERT_EQ(get_u32(b, thrt_layout::off_bloom_bits), bits);
  uint8_t flags = 0;
  ASSERT_EQ(lookup_in(b, text, &flags), 1);
  // The three filter positions are k, k+d and k+2d, masked to the filter size. Because d is odd
  // and the size is a power of two (2^16 here), d and 2d are nonzero modulo the size, so the three
  // positions are distinct.
  const uint32_t k = crc32c(text.data(), text.size());
  const uint32_t d = bloom_mix(k) | 1;
  for (uint32_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    uint32_t bit = (k + j * d) & (bits - 1);
    bytes cleared = b;
    // Bits are numbered from the lowest bit of each byte: bit 19, for example, is bit 3 of byte 2
    // of the filter.
    uint8_t& byte = cleared.at(bloom + bit / 8);
    ASSERT_TRUE(byte & (1u << (bit % 8)));  // the writer set it
    byte &= static_cast<uint8_t>(~(1u << (bit % 8)));
    // Recomputing the CRC keeps the file loadable, so the cleared bit is the only difference that
    // can change the answer.
    fix_thrt_crc(cleared);
    // The slot is still there: only the filter says no.
    EXPECT_EQ(lookup_in(cleared, text, &flags), 0);
    EXPECT_EQ(flags, 0);
  }
}

// Texts whose keys share one home slot among 256.
std::vector<std::string> same_home(uint32_t home, size_t n) {
  // Keeps the texts whose CRC32C has a given low byte. In a 256-slot table that low byte is the
  // home slot, as the tests below compute it.
  std::vector<std::string> out;
  for (uint32_t i = 0; out.size() < n; ++i) {
    std::string s = "home-" + std::to_string(i);
    if ((crc32c(s.data(), s.size()) & 255) == home) out.push_back(s);
  }
  return out;
}

TEST(Lookup, TextIsFoundUpTo127SlotsFromHome) {
  const std::string target = "far.example";
  const uint32_t home = crc32c(target.data(), target.size()) & 255;
  // Adds 127 texts with the same home slot ahead of the target, so the target is placed 127 slots
  // past home.
  std::vector<std::string> texts = same_home(home, 127);
  texts.push_back(target);
  bytes b = small_thrt(texts, 256, 0);
  using namespace thrt_layout;
  const uint64_t slots = get_u64(b, off_hash_slots);
  const uint32_t key = crc32c(target.data(), target.size());
  // Masking with 255 wraps the slot index around the end of the 256-slot table.
  const uint32_t at = (home + 127) & 255;
  // 127 slots from home
  ASSERT_EQ(get_u64(b, slots + slot::size * at + slot::key), key);
  uint8_t flags = 0;
  EXPECT_EQ(lookup_in(b, target, &flags), 1);
  // The first text of the run sits in the home slot itself.
  EXPECT_EQ(lookup_in(b, texts[0], &flags), 1);

  // Moved one slot further (the slot before it filled with a copy of a
  // neighbour), the text is out of reach.
  const uint32_t next = (home + 128) & 255;
  // The slot after the target must be empty before the move, or the move would overwrite another
  // entry.
  ASSERT_EQ(get_u32(b, slots + slot::size * next + slot::record),
            slot::empty_record);
  // The target moves to slot home+128, and its old slot takes a copy of slot home+126. The run
  // from home then has no gap, so only the probe limit can stop the search before the target.
  bytes moved = b;
  std::copy_n(&b[slots + slot::size * at], slot::size,
              &moved[slots + slot::size * next]);
  std::copy_n(&b[slots + slot::size * ((at - 1) & 255)], slot::size,
              &moved[slots + slot::size * at]);
  fix_thrt_crc(moved);
  EXPECT_EQ(lookup_in(moved, target, &flags), 0);
  EXPECT_EQ(flags, 0);
  // texts[126] is still found: its own slot at home+126 is untouched and within reach.
  EXPECT_EQ(lookup_in(moved, texts[126], &flags), 1);
}

TEST(Lookup, TextComparisonNeedsTheTerminatorInsideThePool) {
  // One slot holding "abcd", the last text of the pool. Its key is set to
  // that of the probe value, so only the text comparison decides.
  bytes b = small_thrt({"abcd"}, 1, 0);
  using namespace thrt_layout;
  const uint64_t slots = get_u64(b, off_hash_slots);
  const uint64_t pool = get_u64(b, off_pool);
  const uint32_t text_offset = get_u32(b, slots + slot::text_offset);
  // The four letters and their terminator end the file, so comparing past the fifth byte would run
  // beyond the pool.
  ASSERT_EQ(pool + text_offset + 5, b.size()) << "abcd ends the pool";
  uint8_t flags = 0;
  // One probe is a prefix, two are longer than "abcd" (one of them differs only after the
  // terminator), and one differs in its first byte. Each must miss even though its key matches.
  for (const char* probe : {"abc", "abcde", "abcd\x01", "bcd"}) {
    SCOPED_TRACE(probe);
    bytes keyed = b;
    // The slot's key field is written as 64 bits, holding the probe's 32-bit CRC32C.
    put_u64(keyed, slots + slot::key, crc32c(probe, strlen(probe)));
    fix_thrt_crc(keyed);
    EXPECT_EQ(lookup_in(keyed, probe, &flags), 0);
    EXPECT_EQ(flags, 0);
  }
  // The unmodified file still finds the stored text, so the misses above come from the text
  // comparison alone.
  EXPECT_EQ(lookup_in(b, "abcd", &flags), 1);
}

TEST(Lookup, MergeFoldsResults) {
  // Starts from a zeroed summary; each merge folds one result into it.
  havrel_summary s{};
  havrel_result threat_part{};
  threat_part.flags = listed | record;
  threat_part.record_flags = 1;
  threat_part.confidence = 40;
  threat_part.tlp = 4;
  threat_part.categories = 1;
  threat_part.feeds = 0b01;
  havrel_result overlay_part{};
  overlay_part.flags = listed | overlay;
  overlay_part.overlay_confidence = 70;
  overlay_part.overlay_flags = 1;
  overlay_part.overlay_categories = 4;
  havrel_result_merge(&s, &threat_part);
  EXPECT_EQ(s.confidence, 40);
  havrel_result_merge(&s, &overlay_part);
  // Confidence takes the higher value: the threat part's 40, then the overlay's 70.
  EXPECT_EQ(s.confidence, 70);
  EXPECT_EQ(s.listed, 1);
  EXPECT_EQ(s.allowed, 0);
  // Categories are ORed together, 1 | 4 = 5. Tlp, feeds and part_flags so far come from the threat
  // part alone.
  EXPECT_EQ(s.categories, 5);
  EXPECT_EQ(s.tlp, 4);
  EXPECT_EQ(s.feeds, 1u);
  EXPECT_EQ(s.part_flags, 1);

  // Restricted confidence counts only with its bit; threat fields only with
  // theirs; allowed is never cleared.
  havrel_result restricted_part{};
  restricted_part.flags = allowed;
  restricted_part.record_flags = 2;
  restricted_part.restricted_confidence = 200;
  restricted_part.confidence = 250;  // no threat part: ignored
  restricted_part.tlp = 8;
  restricted_part.feeds = 0b10;
  havrel_result_merge(&s, &restricted_part);
  // The restricted confidence 200 beats 70. Tlp 8 and feeds 0b10 are ignored because there is no
  // threat bit, while part_flags becomes 1 | 2 = 3.
  EXPECT_EQ(s.confidence, 200);
  EXPECT_EQ(s.allowed, 1);
  EXPECT_EQ(s.tlp, 4);
  EXPECT_EQ(s.feeds, 1u);
  EXPECT_EQ(s.part_flags, 3);
  // A zeroed result leaves every field of the summary as it was.
  havrel_result empty{};
  havrel_result_merge(&s, &empty);
  EXPECT_EQ(s.listed, 1);
  EXPECT_EQ(s.allowed, 1);
  EXPECT_EQ(s.confidence, 200);

  // A null summary or a null result leaves the summary unchanged.
  havrel_result_merge(nullptr, &empty);
  havrel_result_merge(&s, nullptr);
  EXPECT_EQ(s.confidence, 200);
}

}  // namespace
