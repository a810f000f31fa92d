// Value parsing: every example of the value rules in one table, plus the
// length limits and the record left behind by a failure.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "format/crc32c.h"
#include "reader/havrel.h"

namespace {

// Short names for the three kinds, so each table row fits on one line.
constexpr int text = HAVREL_KIND_TEXT;
constexpr int v4 = HAVREL_KIND_IPV4;
constexpr int v6 = HAVREL_KIND_IPV6;

// One row of the table: ipv4 is checked only when kind is v4 and ipv6hex only when it is v6; for
// text rows both are ignored and the key is checked instead.
struct parse_case {
  const char* in;
  int kind;
  uint32_t ipv4;        // for v4
  const char* ipv6hex;  // for v6: 32 hex digits
};

// Renders the 16 address bytes as 32 lowercase hex digits, high nibble first, so that 0xFE
// followed by 0x80 gives "fe80" and matches the table's strings.
std::string hex16(const uint8_t* b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Every input, well formed or not, returns HAVREL_OK: a string that breaks the address rules is
// not an error but falls back to the text kind, keyed by its CRC32C.
TEST(ParseValue, Examples) {
  const parse_case cases[] = {
      {"0.0.0.0", v4, 0, nullptr},
      {"255.255.255.255", v4, 0xFFFFFFFFu, nullptr},
      {"198.51.100.7", v4, 0xC6336407u, nullptr},
      {"10.0.0.1", v4, 0x0A000001u, nullptr},
      {"256.1.1.1", text, 0, nullptr},
      {"1.2.3.256", text, 0, nullptr},
      {"01.2.3.4", text, 0, nullptr},
      {"1.2.3.00", text, 0, nullptr},
      {"1.2.3", text, 0, nullptr},
      {"1.2.3.4.5", text, 0, nullptr},
      {"1..2.3", text, 0, nullptr},
      {".1.2.3.4", text, 0, nullptr},
      {"1.2.3.4.", text, 0, nullptr},
      {"1.2.3.4 ", text, 0, nullptr},
      {" 1.2.3.4", text, 0, nullptr},
      {"1.2.3.-4", text, 0, nullptr},
      {"::", v6, 0, "00000000000000000000000000000000"},
      {"::1", v6, 0, "00000000000000000000000000000001"},
      {"1::", v6, 0, "00010000000000000000000000000000"},
      {"FE80::1", v6, 0, "fe800000000000000000000000000001"},
      {"fe80::1", v6, 0, "fe800000000000000000000000000001"},
      {"2001:db8::ff00:42:8329", v6, 0, "20010db8000000000000ff0000428329"},
      {"::ffff:192.0.2.1", v6, 0, "00000000000000000000ffffc0000201"},
      {"::192.0.2.1", v6, 0, "000000000000000000000000c0000201"},
      {"1:2:3:4:5:6:1.2.3.4", v6, 0, "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7:8", v6, 0, "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", v6, 0, "00010002000300040005000600070000"},
      {"1:2:3:4:5:6:7", text, 0, nullptr},
      {"1:2:3:4:5:6:7::8", text, 0, nullptr},
      {"1:2:3:4:5:6:7:8:9", text, 0, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", text, 0, nullptr},
      {"abcde::", text, 0, nullptr},
      {":1::", text, 0, nullptr},
      {":", text, 0, nullptr},
      {"1:::2", text, 0, nullptr},
      {":::", text, 0, nullptr},
      {"1::2::3", text, 0, nullptr},
      {"::a.1.2.3", text, 0, nullptr},
      {"::01.2.3.4", text, 0, nullptr},
      {"::1.2.3", text, 0, nullptr},
      {"::1.2.3.4:5", text, 0, nullptr},
      {"fe80::1%1", text, 0, nullptr},
      {"[::1]", text, 0, nullptr},
      {"::1/128", text, 0, nullptr},
      {"1:", text, 0, nullptr},
      {"1::2:", text, 0, nullptr},
      {"evil.example", text, 0, nullptr},
      {"d41d8cd98f00b204e9800998ecf8427e", text, 0, nullptr},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.in);
    havrel_value v;
    // Filling the output with 0xAB first shows that each checked field was really written, for
    // instance key_valid being 0 for addresses.
    memset(&v, 0xAB, sizeof v);
    ASSERT_EQ(havrel_parse_value(c.in, strlen(c.in), &v), HAVREL_OK);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == v4) {
      EXPECT_EQ(v.ipv4, c.ipv4);
    }
    if (c.kind == v6) {
      EXPECT_EQ(hex16(v.ipv6), c.ipv6hex);
    }
    if (c.kind == text) {
      EXPECT_EQ(v.key_valid, 1);
      // The text key is the CRC32C of exactly the given bytes, widened to 64 bits, so its upper
      // half is zero.
      EXPECT_EQ(v.key, uint64_t{crc32c(c.in, strlen(c.in))});
    } else {
      EXPECT_EQ(v.key_valid, 0);
    }
  }
}

// Texts are keyed on their exact bytes: unlike IPv6 hex digits, letters in a text are not folded,
// so the two keys differ.
TEST(ParseValue, CaseMatters) {
  havrel_value a;
  havrel_value b;
  ASSERT_EQ(havrel_parse_value("Evil.example", 12, &a), HAVREL_OK);
  ASSERT_EQ(havrel_parse_value("evil.example", 12, &b), HAVREL_OK);
  EXPECT_NE(a.key, b.key);
}

TEST(ParseValue, LimitsAndFailures) {
  std::string long_text(4096, 'a');
  havrel_value v;
  // 4096 bytes is the largest value still accepted; one more byte, added below, makes it
  // HAVREL_E_TOO_LONG.
  ASSERT_EQ(havrel_parse_value(long_text.data(), 4096, &v), HAVREL_OK);
  EXPECT_EQ(v.kind, text);
  EXPECT_EQ(v.key, uint64_t{crc32c(long_text.data(), 4096)});
  // The string grows before the table below takes its data pointer, since appending may reallocate
  // the buffer.
  long_text += 'a';

  struct fail_case {
    const char* name;
    const char* value;
    size_t length;
    int status;
  };
  // A zero length is refused even with a valid pointer, and a NUL byte within the length is
  // refused even when the bytes before it form an address.
  const fail_case cases[] = {
      {"4097 bytes", long_text.data(), 4097, HAVREL_E_TOO_LONG},
      {"empty", "x", 0, HAVREL_E_ARGUMENT},
      {"null", nullptr, 3, HAVREL_E_ARGUMENT},
      {"inner NUL", "a\0b", 3, HAVREL_E_ARGUMENT},
      {"NUL inside an address", "1.2.3.4\0", 8, HAVREL_E_ARGUMENT},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.name);
    havrel_value out;
    memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(havrel_parse_value(c.value, c.length, &out), c.status);
    // A failure clears kind and key_valid, so a caller that ignores the status still sees no
    // usable key.
    EXPECT_EQ(out.kind, 0);
    EXPECT_EQ(out.key_valid, 0);
    EXPECT_EQ(out.key, 0xABABABABABABABABull);  // nothing else written
  }
  // Only the given length counts: bytes after it are not read.
  ASSERT_EQ(havrel_parse_value("1.2.3.4xyz", 7, &v), HAVREL_OK);
  EXPECT_EQ(v.kind, v4);
}

}  // namespace
