// The vocabularies shared by every renderer of a lookup result and by the
// producer tools: TLP and category names, indicator types and their names,
// confidence words. Pure functions; the texts are constants.
#ifndef ZAVOZER_HTTP_VOCAB_H
#define ZAVOZER_HTTP_VOCAB_H

#include <stddef.h>
#include <stdint.h>

#include "reader/havrel.h"

enum indicator_type : uint32_t {
  INDICATOR_IPV4 = 0,
  INDICATOR_IPV6 = 1,
  INDICATOR_MD5 = 2,
  INDICATOR_SHA1 = 3,
  INDICATOR_SHA256 = 4,
  INDICATOR_SHA512 = 5,
  INDICATOR_URL = 6,
  INDICATOR_EMAIL = 7,
  INDICATOR_DOMAIN = 8,
};

// Name of the highest TLP bit of a TLP byte ("red", "amber", "green",
// "clear"), or nullptr when none of the four is set.
const char* tlp_name(uint8_t tlp);

// Name of one TLP bit value (1, 2, 4, 8), nullptr for anything else.
const char* tlp_bit_name(uint32_t bit);

// Level of a TLP byte's highest named bit (0 clear .. 3 red), or -1.
int tlp_level(uint8_t tlp);

// Level of a TLP word ("clear", "green", "amber", "red"), or -1.
int tlp_level_of_word(const char* word, size_t length);

// Name of one category bit value, nullptr for an unnamed bit.
const char* category_name(uint32_t bit);

// Bit value of a category name, or 0 when the name is unknown.
uint16_t category_bit(const char* name, size_t length);

// Classifies a looked-up value by its parse kind and its bytes.
indicator_type classify_indicator(const havrel_result* result,
                                  const char* text, size_t length);

// Type names of the lookup reply ("ipv4-addr", "file", ...) and of the
// attribute search ("ip-dst", "md5", ...).
const char* lookup_type_name(indicator_type type);
const char* search_type_name(indicator_type type);

// "None", "Low", "Medium" or "High".
const char* confidence_word(uint32_t confidence);

#endif  // ZAVOZER_HTTP_VOCAB_H
