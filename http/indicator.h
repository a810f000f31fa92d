// Indicator types: what kind of value a lookup was about, as the replies
// name it. Classification needs the reader's parse kind, so it lives with the
// HTTP layer rather than with the plain word lists.
#ifndef ZAVOZER_HTTP_INDICATOR_H
#define ZAVOZER_HTTP_INDICATOR_H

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

// Classifies a looked-up value by its parse kind and its bytes.
indicator_type classify_indicator(const havrel_result* result, const char* text,
                                  size_t length);

// Type names of the lookup reply ("ipv4-addr", "file", ...) and of the
// attribute search ("ip-dst", "md5", ...).
const char* lookup_type_name(indicator_type type);
const char* search_type_name(indicator_type type);

#endif  // ZAVOZER_HTTP_INDICATOR_H
