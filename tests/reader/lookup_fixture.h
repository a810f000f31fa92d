// The database the lookup and batch tests share: a threat file holding every
// kind of value (IPv4 ranges in and out of the private ranges and across /16
// boundaries, IPv6 ranges, texts with and without tags, labels and parts, and
// two texts with the same CRC32C key) and an overlay with every op.
#ifndef ZAVOZER_TESTS_READER_LOOKUP_FIXTURE_H
#define ZAVOZER_TESTS_READER_LOOKUP_FIXTURE_H

#include <arpa/inet.h>

#include <string>
#include <unordered_map>

#include "tests/reader/lookup_files.h"
#include "writer/overlay_writer.h"
#include "writer/thrt_writer.h"

namespace lookup_fixture {

// Returns the address in host byte order, so that the writer's IPv4 ranges compare as plain
// integers; text that inet_pton rejects is reported as a test failure.
inline uint32_t v4(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// Zero-initialised, then filled by inet_pton with the sixteen bytes in network order.
inline ipv6_address v6(const char* text) {
  ipv6_address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Two different texts with the same CRC32C, found by a birthday search
// (about 80,000 candidates).
struct collision {
  std::string a;
  std::string b;
};
// Maps each candidate's CRC32C to the first text that produced it. When emplace finds the key
// already taken, that earlier text becomes `a` and the current one `b`. The candidates are fixed,
// so every run finds the same pair. After ten million candidates it gives up with an empty pair.
inline collision find_collision() {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint32_t i = 0; i < 10000000; ++i) {
    std::string s = "collide-" + std::to_string(i) + ".example";
    auto [it, fresh] = seen.emplace(crc32c(s.data(), s.size()), s);
    if (!fresh) return {it->second, s};
  }
  ADD_FAILURE() << "no CRC32C collision found";
  return {};
}

// Records, by purpose.
inline thrt_record rec_threat() {
  // Part flag 1 is the threat part, which is what makes confidence, tlp, categories and feeds show
  // in results. Of feeds 0b111, only 0b011 survives the feed mask set in build.
  thrt_record r;
  r.confidence = 80;
  r.part_flags = 1;
  r.tlp = 4;
  r.categories = 0x0005;
  r.feeds = 0b111;  // feed 2 is masked out of results
  r.tags = "[\"t1\"]";
  r.labels = "[\"l1\"]";
  return r;
}
// Only the restricted part (flag 2), so the tests expect just restricted_confidence. Tlp,
// categories and feeds stay out of the result as well as confidence.
inline thrt_record rec_restricted() {
  thrt_record r;
  r.part_flags = 2;
  r.restricted_confidence = 60;
  r.confidence = 11;  // not read: no threat part
  r.tlp = 8;
  r.categories = 9;
  r.feeds = 1;
  return r;
}
inline thrt_record rec_both() {
  thrt_record r;
  r.confidence = 70;
  r.part_flags = 3;
  r.tlp = 2;
  r.categories = 1;
  r.restricted_confidence = 90;
  r.feeds = 0b010;
  r.labels = "[\"both\"]";
  return r;
}
// No part flags. The tests still expect the tags in the result, but without the listed flag.
inline thrt_record rec_tags_only() {
  thrt_record r;
  r.tags = "[\"only\"]";
  r.confidence = 33;  // not read: no part
  return r;
}
// A default record: the tests expect only the record flag and a return of 0.
inline thrt_record rec_nothing() { return {}; }
inline thrt_record rec_private() {
  thrt_record r;
  r.confidence = 50;
  r.part_flags = 1;
  r.tlp = 1;
  r.categories = 2;
  r.feeds = 1;
  r.tags = "[\"p\"]";
  r.labels = "[\"pl\"]";
  return r;
}
inline thrt_record rec_private_plain() {
  thrt_record r;
  r.confidence = 30;
  r.part_flags = 1;
  r.feeds = 2;
  return r;
}

struct files {
  std::string thrt;
  std::string overlay;
  collision pair;
};

// Each add_record returns the index that later add_ipv4, add_ipv6 and add_text calls attach to a
// value. The collision pair is kept in the result so the tests can probe both texts.
inline files build(const lookup_files::scratch_dir& dir) {
  files out;
  thrt_writer w;
  w.add_feed("feed-a");
  w.add_feed("feed-b");
  w.add_feed("feed-c");
  // Keeps feed-a and feed-b (bits 0 and 1) in results and masks out feed-c.
  w.set_feed_mask(0b011);
  const uint32_t threat = w.add_record(rec_threat());
  const uint32_t restricted = w.add_record(rec_restricted());
  const uint32_t both = w.add_record(rec_both());
  const uint32_t tags_only = w.add_record(rec_tags_only());
  const uint32_t nothing = w.add_record(rec_nothing());
  const uint32_t priv = w.add_record(rec_private());
  const uint32_t priv_plain = w.add_record(rec_private_plain());

  // The lowest and highest IPv4 addresses, so the tests reach both ends of the address space.
  w.add_ipv4(v4("0.0.0.0"), v4("0.0.0.0"), threat);
  w.add_ipv4(v4("5.5.250.0"), v4("5.8.3.255"), tags_only);  // four /16s
  w.add_ipv4(v4("10.1.0.0"), v4("10.1.255.255"), priv);
  w.add_ipv4(v4("100.64.1.0"), v4("100.64.1.255"), restricted);
  w.add_ipv4(v4("172.16.5.0"), v4("172.16.5.255"), nothing);
  w.add_ipv4(v4("192.0.2.0"), v4("192.0.2.127"), both);
  w.add_ipv4(v4("192.168.1.1"), v4("192.168.1.1"), priv_plain);
  w.add_ipv4(v4("198.51.100.0"), v4("198.51.100.255"), threat);
  w.add_ipv4(v4("198.51.101.10"), v4("198.51.101.20"), restricted);
  w.add_ipv4(v4("198.51.101.30"), v4("198.51.101.40"), both);
  w.add_ipv4(v4("198.51.101.50"), v4("198.51.101.60"), threat);
  w.add_ipv4(v4("203.0.113.5"), v4("203.0.113.5"), restricted);
  w.add_ipv4(v4("255.255.255.255"), v4("255.255.255.255"), restricted);

  w.add_ipv6(v6("::"), v6("::"), threat);
  w.add_ipv6(v6("2001:db8::"), v6("2001:db8::ffff"), threat);
  w.add_ipv6(v6("2001:db8:1::5"), v6("2001:db8:1::5"), both);
  w.add_ipv6(v6("fe80::"), v6("fe80::ff"), priv);
  w.add_ipv6(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
             v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), restricted);

  w.add_text("evil.example", threat);
  w.add_text("restricted.example", restricted);
  w.add_text("tags-only.example", tags_only);
  w.add_text("nothing.example", nothing);
  w.add_text("d41d8cd98f00b204e9800998ecf8427e", both);
  // These two look like addresses but are added as texts, so lookups of them come back with kind
  // 0.
  w.add_text("1.2.3.4 ", threat);      // text: a trailing blank
  w.add_text("01.2.3.4", restricted);  // text: a leading zero
  out.pair = find_collision();
  w.add_text(out.pair.a, threat);
  w.add_text(out.pair.b, both);
  // Two thousand extra texts crowd the hash table, so lookups also pass through occupied slots
  // that hold other keys.
  for (int i = 0; i < 2000; ++i) {
    w.add_text("bulk-" + std::to_string(i) + ".example", nothing);
  }
  // One message buffer serves both writes.
  std::string error;
  out.thrt = dir.file("db.thrt");
  EXPECT_TRUE(w.write(out.thrt, &error)) << error;

  overlay_writer o;
  o.remove("evil.example");
  o.allow("198.51.100.7");
  o.allow("unlisted.example");
  // The test expects this entry as overlay_confidence 99, overlay_flags 1 and overlay_categories
  // 7.
  o.list("203.0.113.5", 99, 1, 7);
  // A '+' entry carrying tags: the test expects new.example to show no overlay tags.
  overlay_write_entry listed_with_tags;
  listed_with_tags.key = "new.example";
  listed_with_tags.op = '+';
  listed_with_tags.confidence = 40;
  listed_with_tags.part_flags = 1;
  listed_with_tags.categories = 2;
  listed_with_tags.tags = "[\"ignored\"]";
  o.add(listed_with_tags);
  // The tests expect the flags argument as overlay_flags and the text as overlay_tags. The empty
  // text gives no tags, and the non-array JSON is returned as it stands.
  o.tag("2001:db8::1", 2, "[\"ot\"]");
  o.tag("notags.example", 1, "");
  o.tag("tagged.example", 3, "{\"not\":\"array\"}");
  o.allow("192.0.2.1");
  o.remove("10.1.2.3");
  overlay_write_entry odd_remove;  // a '-' whose remove byte is 2: allow
  odd_remove.key = "restricted.example";
  odd_remove.op = '-';
  odd_remove.remove = 2;
  o.add(odd_remove);
  // Two keys, each with two opposing entries. The tests expect dup.example to come out allowed and
  // dup2.example removed.
  o.allow("dup.example");
  o.remove("dup.example");
  o.remove("dup2.example");
  o.list("dup2.example", 1, 1, 1);
  out.overlay = dir.file("db.ovl");
  EXPECT_TRUE(o.write(out.overlay, &error)) << error;
  return out;
}

}  // namespace lookup_fixture

#endif  // ZAVOZER_TESTS_READER_LOOKUP_FIXTURE_H
