// The route table. Paths compare exactly, byte for byte; "/v1/lookup/" is
// the one prefix, and the rest of its URL is the value.
#include "http/routes.h"

#include <string.h>

namespace {

endpoint_reply serve_health(const request& r) noexcept {
  return health(*r.server);
}

endpoint_reply serve_db(const request& r) noexcept {
  return db_status(*r.server);
}

endpoint_reply serve_lookup_path(const request& r) noexcept {
  return lookup_one(*r.server, *r.key, r.tail);
}

endpoint_reply serve_lookup_query(const request& r) noexcept {
  const char* value =
      MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, "value");
  return lookup_one(*r.server, *r.key, value != nullptr ? value : "");
}

endpoint_reply serve_lookup_post(const request& r) noexcept {
  return lookup_post(*r.server, *r.key, r.body, r.body_length);
}

endpoint_reply serve_search(const request& r) noexcept {
  return attribute_search(*r.server, *r.key, r.body, r.body_length);
}

constexpr route_method get = route_method::get;
constexpr route_method post = route_method::post;

constexpr route routes[] = {
    {"/v1/health", false, get, true, "/v1/health", serve_health},
    {"/v1/db", false, get, false, "/v1/db", serve_db},
    {"/v1/lookup/", true, get, false, "/v1/lookup/", serve_lookup_path},
    {"/v1/lookup", false, get, false, "/v1/lookup", serve_lookup_query},
    {"/v1/lookup", false, post, false, "/v1/lookup", serve_lookup_post},
    {"/attributes/restSearch", false, post, false, "/attributes/restSearch",
     serve_search},
    {"/attributes/restSearch/json", false, post, false,
     "/attributes/restSearch", serve_search},
};

bool path_matches(const route& r, const char* url) noexcept {
  if (r.prefix) return strncmp(url, r.path, strlen(r.path)) == 0;
  return strcmp(url, r.path) == 0;
}

bool method_matches(route_method want, const char* method) noexcept {
  return want == route_method::get ? is_get(method) : is_post(method);
}

}  // namespace

bool is_get(const char* method) noexcept {
  return strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
}

bool is_post(const char* method) noexcept {
  return strcmp(method, "POST") == 0;
}

route_match match_route(const char* url, const char* method) noexcept {
  route_match match{nullptr, false, false};
  for (const route& r : routes) {
    if (!path_matches(r, url)) continue;
    match.path_known = true;
    match.path_open = match.path_open || r.open;
    if (match.found == nullptr && method_matches(r.method, method))
      match.found = &r;
  }
  return match;
}
