// Stand-ins for the lookup endpoints and the attribute search until they are
// wired in: the router already routes, labels and logs these paths as it
// will for the real ones, and each answers 501. Replacing this file by the
// real endpoint sources (same declarations, http/endpoints.h) is the whole
// change.
#include <stddef.h>

#include "http/endpoints.h"

namespace {

endpoint_reply not_implemented() noexcept {
  return endpoint_reply{nullptr, 501, "not implemented", 0};
}

}  // namespace

endpoint_reply lookup_one(const api_key& /*key*/, const char* /*text*/) {
  return not_implemented();
}

endpoint_reply lookup_post(const api_key& /*key*/, const char* /*data*/,
                           size_t /*length*/) {
  return not_implemented();
}

endpoint_reply attribute_search(const api_key& /*key*/, const char* /*data*/,
                                size_t /*length*/) {
  return not_implemented();
}
