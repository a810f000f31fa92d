// What of a lookup result a key may see: the threat part under its TLP
// ceiling, the restricted part with the "restricted" grant, the overlay part
// and the context block with the "context" grant.
#ifndef ZAVOZER_HTTP_VISIBILITY_H
#define ZAVOZER_HTTP_VISIBILITY_H

#include <stdint.h>

#include "http/api_key.h"
#include "reader/havrel.h"

struct visibility {
  uint32_t threat;
  uint32_t restricted;
  uint32_t overlay;
  uint32_t context;
  uint32_t any;
  uint32_t shown_confidence;
};

// `unmarked_tlp` is the level (0..3) of a threat part without a TLP bit.
visibility compute_visibility(const api_key& key, const havrel_result& result,
                              int unmarked_tlp);

#endif  // ZAVOZER_HTTP_VISIBILITY_H
