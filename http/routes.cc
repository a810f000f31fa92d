// The route table. Paths compare exactly, byte for byte; "/v1/lookup/" is
// the one prefix, and the rest of its URL is the value. Every request is
// routed twice (when its headers are in and when it is answered), so a
// route is passed over on its length and a byte or two first.
#include "http/routes.h"

#include <string.h>

#include <string>
#include <string_view>

namespace {

endpoint_reply serve_health(const request& r) noexcept {
  return health(*r.server);
}

endpoint_reply serve_db(const request& r) noexcept {
  return db_status(*r.server);
}

endpoint_reply serve_metrics(const request& r) noexcept {
  return metrics(*r.server);
}

endpoint_reply serve_lookup_path(const request& r) noexcept {
  return lookup_one(*r.server, *r.key, r.tail);
}

// The first argument named exactly "value" (names compared as sent, not
// decoded), still encoded; empty when there is none or it has no '='.
// Taken from the query as the client sent it: the library's own parse of
// it has already turned every '+' into a space, and '+' is an ordinary
// byte of a value.
std::string_view query_value(const char* query) noexcept {
  if (query == nullptr) return {};
  std::string_view rest(query);
  for (;;) {
    const size_t end = rest.find('&');
    const std::string_view argument = rest.substr(0, end);
    const size_t equals = argument.find('=');
    if (argument.substr(0, equals) == "value")
      return equals == std::string_view::npos ? std::string_view{}
                                              : argument.substr(equals + 1);
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

endpoint_reply serve_lookup_query(const request& r) noexcept {
  return lookup_one(*r.server, *r.key, query_value(r.query));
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
    {"/v1/health", false, get, true, "/v1/health", route_id::health,
     serve_health},
    {"/v1/db", false, get, false, "/v1/db", route_id::db, serve_db},
    {"/metrics", false, get, false, "/metrics", route_id::metrics,
     serve_metrics},
    {"/v1/lookup/", true, get, false, "/v1/lookup/", route_id::lookup_path,
     serve_lookup_path},
    {"/v1/lookup", false, get, false, "/v1/lookup", route_id::lookup,
     serve_lookup_query},
    {"/v1/lookup", false, post, false, "/v1/lookup", route_id::lookup,
     serve_lookup_post},
    {"/attributes/restSearch", false, post, false, "/attributes/restSearch",
     route_id::search, serve_search},
    {"/attributes/restSearch/json", false, post, false,
     "/attributes/restSearch", route_id::search, serve_search},
};

constexpr size_t route_count = sizeof routes / sizeof routes[0];

// Each route's path length, so that most routes are passed over on the
// length and one byte before any comparison of the whole path.
constexpr struct path_lengths {
  size_t of[route_count];
  constexpr path_lengths() : of() {
    for (size_t i = 0; i < route_count; ++i)
      of[i] = std::char_traits<char>::length(routes[i].path);
  }
} lengths;

// Every path starts with '/' and the table's paths differ early: the byte
// after the slash and the last byte tell most of them apart.
bool path_matches(size_t i, const char* url, size_t url_length) noexcept {
  const route& r = routes[i];
  const size_t length = lengths.of[i];
  if (r.prefix ? url_length < length : url_length != length) return false;
  if (url[1] != r.path[1] || url[length - 1] != r.path[length - 1])
    return false;
  return memcmp(url, r.path, length) == 0;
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
  const size_t url_length = strlen(url);
  if (url_length < 2) return match;
  for (size_t i = 0; i < route_count; ++i) {
    if (!path_matches(i, url, url_length)) continue;
    const route& r = routes[i];
    match.path_known = true;
    match.path_open = match.path_open || r.open;
    if (match.found == nullptr && method_matches(r.method, method))
      match.found = &r;
  }
  return match;
}
