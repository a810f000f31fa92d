// The vocabularies shared by the daemon, every renderer of a lookup result
// and the producer tools: TLP and category names, confidence words. Pure
// functions; the texts are constants.
#ifndef ZAVOZER_COMMON_VOCAB_H
#define ZAVOZER_COMMON_VOCAB_H

#include <stddef.h>
#include <stdint.h>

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

// "None", "Low", "Medium" or "High".
const char* confidence_word(uint32_t confidence);

#endif  // ZAVOZER_COMMON_VOCAB_H
