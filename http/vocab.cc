// Vocabularies: one table per word list, so that the daemon and the tools
// can never disagree on a name.
#include "http/vocab.h"

#include <string.h>

namespace {

// Pairs a TLP bit value with its word; a row's index in tlp_words is its level, 0 for clear up to
// 3 for red.
struct tlp_word {
  uint8_t bit;
  const char* name;
};
// Highest level last: tlp_name walks it backwards.
constexpr tlp_word tlp_words[] = {
    {1, "clear"}, {2, "green"}, {4, "amber"}, {8, "red"}};

// Row i names the bit 1 << i, so "attack" is 1 and "proxy" is 1 << 10; all eleven fit the uint16_t
// that category_bit returns.
constexpr const char* category_names[] = {
    "attack", "malware", "phishing", "botnet",   "c2",   "exploit",
    "ransomware", "spam", "scanner", "tor_exit", "proxy"};
constexpr size_t category_count =
    sizeof category_names / sizeof category_names[0];

// Both name tables stop at INDICATOR_EMAIL; anything above takes the last
// row's name, which is the domain's.
constexpr const char* lookup_type_names[] = {
    "ipv4-addr", "ipv6-addr", "file", "file", "file",
    "file",      "url",       "email-addr", "domain-name"};
// Indexed by indicator_type like lookup_type_names; both address kinds share "ip-dst".
constexpr const char* search_type_names[] = {
    "ip-dst", "ip-dst", "md5", "sha1", "sha256",
    "sha512", "url",    "email-src", "domain"};

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

const char* tlp_name(uint8_t tlp) {
  // A byte with several bits set, such as 0x06 (green and amber), gets "amber", because tlp_level
  // picks the highest one.
  int level = tlp_level(tlp);
  return level < 0 ? nullptr : tlp_words[level].name;
}

// Only an exact single bit matches: 3 or 16 gives nullptr.
const char* tlp_bit_name(uint32_t bit) {
  for (const tlp_word& w : tlp_words) {
    if (w.bit == bit) return w.name;
  }
  return nullptr;
}

int tlp_level(uint8_t tlp) {
  // Bits above 8 are ignored, so 0x10 alone gives -1.
  for (int level = 3; level >= 0; --level) {
    if (tlp & tlp_words[level].bit) return level;
  }
  return -1;
}

int tlp_level_of_word(const char* word, size_t length) {
  for (int level = 0; level < 4; ++level) {
    const char* name = tlp_words[level].name;
    // Comparing lengths first keeps memcmp within the shorter name, and `word` needs no
    // terminating NUL.
    if (strlen(name) == length && memcmp(name, word, length) == 0) {
      return level;
    }
  }
  return -1;
}

const char* category_name(uint32_t bit) {
  // A value with two bits, such as 3, equals no 1 << i and gives nullptr.
  for (size_t i = 0; i < category_count; ++i) {
    if (bit == (1u << i)) return category_names[i];
  }
  return nullptr;
}

uint16_t category_bit(const char* name, size_t length) {
  for (size_t i = 0; i < category_count; ++i) {
    if (strlen(category_names[i]) == length &&
        memcmp(category_names[i], name, length) == 0) {
      return static_cast<uint16_t>(1u << i);
    }
  }
  return 0;
}

indicator_type classify_indicator(const havrel_result* result,
                                  const char* text, size_t length) {
  // Addresses are decided by their parse kind before the bytes are looked at.
  if (result->kind == HAVREL_KIND_IPV4) return INDICATOR_IPV4;
  if (result->kind == HAVREL_KIND_IPV6) return INDICATOR_IPV6;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool all_hex = true;
  for (size_t i = 0; i < length && all_hex; ++i) all_hex = is_hex(p[i]);
  // Hex of any other length, such as 20 characters, falls through to the URL, e-mail and domain
  // tests; an empty text also ends as a domain.
  if (all_hex) {
    switch (length) {
      case 32:
        return INDICATOR_MD5;
      case 40:
        return INDICATOR_SHA1;
      case 64:
        return INDICATOR_SHA256;
      case 128:
        return INDICATOR_SHA512;
      default:
        break;
    }
  }
  bool at = false;
  bool slash = false;
  for (size_t i = 0; i < length; ++i) {
    // The i + 2 bound keeps the lookahead in range; "://" anywhere wins over '@'.
    if (i + 2 < length && p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') {
      return INDICATOR_URL;
    }
    at |= p[i] == '@';
    slash |= p[i] == '/';
  }
  if (at && !slash) return INDICATOR_EMAIL;
  return INDICATOR_DOMAIN;
}

const char* lookup_type_name(indicator_type type) {
  return lookup_type_names[type > INDICATOR_DOMAIN ? INDICATOR_DOMAIN : type];
}

const char* search_type_name(indicator_type type) {
  return search_type_names[type > INDICATOR_DOMAIN ? INDICATOR_DOMAIN : type];
}

const char* confidence_word(uint32_t confidence) {
  if (confidence == 0) return "None";
  // Boundaries: 29 is Low, 30 and 69 are Medium, 70 is High.
  if (confidence < 30) return "Low";
  if (confidence < 70) return "Medium";
  return "High";
}
