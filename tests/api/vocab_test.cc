// Vocabularies and visibility: what a key may see of a result, and how a
// value is classified and named.
#include "common/vocab.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "http/indicator.h"
#include "http/visibility.h"

namespace {

// Starts from a zero-initialised key, so every field not set here is zero. The three grants are
// taken positionally in the order max_tlp, restricted, context.
api_key make_key(int max_tlp, int restricted, int context) {
  api_key k{};
  strcpy(k.name, "k");
  k.max_tlp = max_tlp;
  k.restricted = restricted;
  k.context = context;
  return k;
}

// Builds a listed result whose record part is the threat part alone (record_flags 1), so only the
// TLP bits, the unmarked level and the key's ceiling decide whether it shows.
havrel_result threat_result(uint8_t tlp, uint8_t confidence) {
  havrel_result r{};
  r.flags = HAVREL_HIT_LISTED | HAVREL_HIT_RECORD;
  r.record_flags = 1;
  r.tlp = tlp;
  r.confidence = confidence;
  return r;
}

TEST(Visibility, ThreatPartFollowsTheHighestTlpBitAndTheCeiling) {
  // The TLP bits below are 1 clear, 2 green, 4 amber and 8 red, with levels 0 to 3. For example,
  // {2|4, amber, green}: the highest bit is amber, level 2, which is above the green ceiling of 1,
  // so nothing shows. For {16|1, red, clear}, the named clear bit gives level 0, so the unmarked
  // red is ignored and the part fits a clear ceiling.
  constexpr int clear = 0, green = 1, amber = 2, red = 3;
  struct tlp_case {
    uint8_t tlp;
    int unmarked;
    int max_tlp;
    uint32_t shown;
  } cases[] = {
      {0, amber, green, 0},  // unmarked counts as the configured level
      {0, amber, amber, 1},     {0, clear, clear, 1},
      {2 | 4, amber, green, 0},  // green and amber together count as amber
      {2 | 4, amber, amber, 1}, {8, amber, red, 1},
      {1, amber, clear, 1},     {2, amber, clear, 0},
      {16, amber, green, 0},  // an unnamed bit has no level: unmarked applies
      {16, green, green, 1},    {16 | 1, red, clear, 1},
  };
  for (const tlp_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tlp " << int(c.tlp) << " unmarked "
                                    << c.unmarked << " max " << c.max_tlp);
    visibility v = compute_visibility(make_key(c.max_tlp, 1, 1),
                                      threat_result(c.tlp, 50), c.unmarked);
    EXPECT_EQ(v.threat, c.shown);
    EXPECT_EQ(v.any, c.shown);
    // Confidence is reported only for a shown part; a hidden one yields 0, not the 50 the result
    // carries.
    EXPECT_EQ(v.shown_confidence, c.shown ? 50u : 0u);
  }
}

TEST(Visibility, RemovedShowsNothingEvenToEveryGrant) {
  // Removal overrides every grant: the key has a red ceiling and both grants and the TLP is clear,
  // yet every part, context and confidence stay zero.
  havrel_result r = threat_result(1, 90);
  r.flags = HAVREL_HIT_REMOVED | HAVREL_HIT_OVERLAY;
  r.record_flags = 3;
  r.overlay_confidence = 80;
  visibility v = compute_visibility(make_key(3, 1, 1), r, 0);
  EXPECT_EQ(v.any, 0u);
  EXPECT_EQ(v.context, 0u);
  EXPECT_EQ(v.threat + v.restricted + v.overlay + v.shown_confidence, 0u);
}

TEST(Visibility, RestrictedAndOverlayPartsNeedTheirGrants) {
  havrel_result r = threat_result(8, 90);  // red: hidden from green keys
  r.record_flags = 3;
  r.restricted_confidence = 20;
  // This green-ceiling key has the restricted grant but no context grant. The red threat part is
  // hidden while the restricted part shows, and shown_confidence comes from restricted_confidence.
  visibility v = compute_visibility(make_key(1, 1, 0), r, 2);
  EXPECT_EQ(v.threat, 0u);
  EXPECT_EQ(v.restricted, 1u);
  EXPECT_EQ(v.shown_confidence, 20u);
  EXPECT_STREQ(confidence_word(v.shown_confidence), "Low");
  // Without the restricted grant the same key sees nothing at all, so any is 0.
  EXPECT_EQ(compute_visibility(make_key(1, 0, 0), r, 2).any, 0u);

  havrel_result o{};
  o.flags = HAVREL_HIT_OVERLAY | HAVREL_HIT_LISTED;
  o.overlay_confidence = 70;
  // The overlay part follows the context grant, not the ceiling. A red-ceiling key with only the
  // restricted grant sees no overlay, while the clear-ceiling key below with only the context
  // grant does.
  EXPECT_EQ(compute_visibility(make_key(3, 1, 0), o, 2).overlay, 0u);
  visibility vo = compute_visibility(make_key(0, 0, 1), o, 2);
  EXPECT_EQ(vo.overlay, 1u);
  EXPECT_EQ(vo.shown_confidence, 70u);
  // Confidence 0 and no categories: nothing to show, but context is copied.
  o.overlay_confidence = 0;
  vo = compute_visibility(make_key(0, 0, 1), o, 2);
  EXPECT_EQ(vo.overlay, 0u);
  EXPECT_EQ(vo.context, 1u);
  o.overlay_categories = 4;
  // A category bit alone is enough to show the overlay part at confidence 0.
  EXPECT_EQ(compute_visibility(make_key(0, 0, 1), o, 2).overlay, 1u);
}

TEST(Vocab, ClassifiesValues) {
  struct class_case {
    const char* text;
    uint8_t kind;
    indicator_type type;
  } cases[] = {
      {"198.51.100.7", HAVREL_KIND_IPV4, INDICATOR_IPV4},
      {"2001:db8::1", HAVREL_KIND_IPV6, INDICATOR_IPV6},
      {"d41d8cd98f00b204e9800998ecf8427e", 0, INDICATOR_MD5},
      {"D41D8CD98F00B204E9800998ECF8427E", 0, INDICATOR_MD5},
      {"d41d8cd98f00b204e9800998ecf8427", 0, INDICATOR_DOMAIN},
      {"d41d8cd98f00b204e9800998ecf8427ee", 0, INDICATOR_DOMAIN},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", 0, INDICATOR_SHA1},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
       INDICATOR_SHA256},
      {"http://user@example.com/x", 0, INDICATOR_URL},
      {"a@b/c", 0, INDICATOR_DOMAIN},
      {"abuse@example.org", 0, INDICATOR_EMAIL},
      {"example.org", 0, INDICATOR_DOMAIN},
      {"x://", 0, INDICATOR_URL},
  };
  for (const class_case& c : cases) {
    SCOPED_TRACE(c.text);
    havrel_result r{};
    r.kind = c.kind;
    // An IP kind already set on the result decides the type. Other text goes by shape: 32 hex
    // digits in either case give MD5, 31 or 33 give domain, 40 give SHA1 and 64 give SHA256. A
    // "://" makes a URL even with an '@' before the host, while "a@b/c" with no scheme is a
    // domain.
    EXPECT_EQ(classify_indicator(&r, c.text, strlen(c.text)), c.type);
  }
  std::string sha512(128, 'a');
  havrel_result r{};
  EXPECT_EQ(classify_indicator(&r, sha512.data(), sha512.size()),
            INDICATOR_SHA512);
}

TEST(Vocab, NamesAndWords) {
  EXPECT_STREQ(tlp_name(8 | 1), "red");
  EXPECT_STREQ(tlp_name(2 | 4), "amber");
  EXPECT_EQ(tlp_name(16), nullptr);
  EXPECT_EQ(tlp_name(0), nullptr);
  EXPECT_STREQ(tlp_bit_name(2), "green");
  EXPECT_EQ(tlp_bit_name(3), nullptr);
  const char* categories[] = {"attack",  "malware",  "phishing",   "botnet",
                              "c2",      "exploit",  "ransomware", "spam",
                              "scanner", "tor_exit", "proxy"};
  // Bits 0 to 10 have names, each mapping back to its own bit through category_bit, and bits 11 to
  // 15 have none.
  for (uint32_t i = 0; i < 16; ++i) {
    const char* name = category_name(1u << i);
    if (i < 11) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, categories[i]);
      EXPECT_EQ(category_bit(name, strlen(name)), 1u << i);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  // A value with two bits set has no name. Word lookups are case-sensitive: "Malware" gives 0 and
  // "AMBER" gives -1.
  EXPECT_EQ(category_name(3), nullptr);
  EXPECT_EQ(category_bit("Malware", 7), 0u);
  EXPECT_EQ(tlp_level_of_word("amber", 5), 2);
  EXPECT_EQ(tlp_level_of_word("AMBER", 5), -1);
  struct word_case {
    uint32_t confidence;
    const char* word;
  } words[] = {{0, "None"},    {1, "Low"},   {29, "Low"},  {30, "Medium"},
               {69, "Medium"}, {70, "High"}, {255, "High"}};
  // The boundaries traced are 0 None, 1 to 29 Low, 30 to 69 Medium, and 70 upward High, with 255
  // included.
  for (const word_case& w : words) {
    EXPECT_STREQ(confidence_word(w.confidence), w.word) << w.confidence;
  }
  EXPECT_STREQ(lookup_type_name(INDICATOR_EMAIL), "email-addr");
  EXPECT_STREQ(search_type_name(INDICATOR_EMAIL), "email-src");
  EXPECT_STREQ(lookup_type_name(indicator_type(9)), "domain-name");
  EXPECT_STREQ(search_type_name(indicator_type(9)), "domain");
}

}  // namespace
