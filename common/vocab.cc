// Vocabularies: one table per word list, so that the daemon and the tools
// can never disagree on a name.
#include "common/vocab.h"

#include <string.h>

namespace {

// Pairs one bit of the TLP byte with its word; the entry's array index is its level.
struct tlp_word {
  uint8_t bit;
  const char* name;
};
// Highest level last: tlp_name walks it backwards.
constexpr tlp_word tlp_words[] = {
    {1, "clear"}, {2, "green"}, {4, "amber"}, {8, "red"}};

// A name's index is its bit position: category_bit and category_name map index i to 1 << i, so
// "malware" at index 1 is bit 2.
constexpr const char* category_names[] = {
    "attack",     "malware", "phishing", "botnet",   "c2",   "exploit",
    "ransomware", "spam",    "scanner",  "tor_exit", "proxy"};
constexpr size_t category_count =
    sizeof category_names / sizeof category_names[0];

}  // namespace

const char* tlp_name(uint8_t tlp) {
  int level = tlp_level(tlp);
  return level < 0 ? nullptr : tlp_words[level].name;
}

const char* tlp_bit_name(uint32_t bit) {
  for (const tlp_word& w : tlp_words) {
    if (w.bit == bit) return w.name;
  }
  return nullptr;
}

int tlp_level(uint8_t tlp) {
  // Checking the highest level first means a byte with several bits set yields the top one: 0x06
  // holds green (2) and amber (4), so it gives level 2, amber.
  for (int level = 3; level >= 0; --level) {
    if (tlp & tlp_words[level].bit) return level;
  }
  return -1;
}

int tlp_level_of_word(const char* word, size_t length) {
  for (int level = 0; level < 4; ++level) {
    const char* name = tlp_words[level].name;
    // Comparing lengths first stops a prefix such as "re" from matching "red"; the match is
    // case-sensitive.
    if (strlen(name) == length && memcmp(name, word, length) == 0) {
      return level;
    }
  }
  return -1;
}

const char* category_name(uint32_t bit) {
  for (size_t i = 0; i < category_count; ++i) {
    if (bit == (1u << i)) return category_names[i];
  }
  return nullptr;
}

uint16_t category_bit(const char* name, size_t length) {
  for (size_t i = 0; i < category_count; ++i) {
    if (strlen(category_names[i]) == length &&
        memcmp(category_names[i], name, length) == 0) {
      // The eleven names all fit in the 16-bit result.
      return static_cast<uint16_t>(1u << i);
    }
  }
  return 0;
}

const char* confidence_word(uint32_t confidence) {
  // Only a confidence of 0 is None; 1 to 29 is Low, 30 to 69 is Medium, and 70 and above is High.
  if (confidence == 0) return "None";
  if (confidence < 30) return "Low";
  if (confidence < 70) return "Medium";
  return "High";
}
