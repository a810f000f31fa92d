// The route table: which path and method reach which endpoint, under which
// name the access log shows it, and which routes are served without a key.
// The router asks it both for dispatch and for the choice between 404 (no
// route has the path) and 405 (a route has it, for another method).
#ifndef ZAVOZER_HTTP_ROUTES_H
#define ZAVOZER_HTTP_ROUTES_H

#include <microhttpd.h>
#include <stddef.h>

#include "http/api_key.h"
#include "http/context.h"
#include "http/endpoints.h"
#include "http/metrics.h"

// What an endpoint is called with. `tail` is the part of the URL after a
// prefix route's path; `query` is the request target's query as the client
// sent it (nothing decoded, '+' included), or null; `key` is null on an
// open route.
struct request {
  server_context* server;
  MHD_Connection* connection;
  const char* tail;
  const char* query;
  const char* body;
  size_t body_length;
  const api_key* key;
};

enum class route_method { get, post };  // get also answers HEAD

struct route {
  const char* path;
  bool prefix;  // matches every URL that starts with `path`
  route_method method;
  bool open;  // no key asked, no access-log line
  const char* log_name;
  route_id counted_as;  // its metrics series, named by log_name
  endpoint_reply (*serve)(const request& r) noexcept;
};

struct route_match {
  const route* found;  // the route of this path and method, or null
  bool path_known;     // some route has this path
  bool path_open;      // the path is an open route's
};

route_match match_route(const char* url, const char* method) noexcept;

bool is_get(const char* method) noexcept;
bool is_post(const char* method) noexcept;

#endif  // ZAVOZER_HTTP_ROUTES_H
