// The endpoints. Each gives back its status, the JSON text to send and the
// number of values for the access log; none sends anything itself. An
// empty body stands for a reply that could not be rendered for want of
// memory: the fixed out-of-memory reply (reply.h) goes out instead.
#ifndef ZAVOZER_HTTP_ENDPOINTS_H
#define ZAVOZER_HTTP_ENDPOINTS_H

#include <stddef.h>

#include <new>
#include <string>
#include <string_view>

#include "http/api_key.h"
#include "http/context.h"
#include "http/render.h"

struct endpoint_reply {
  unsigned status = 500;
  std::string body;
  size_t count = 0;
  const char* content_type = nullptr;  // null: application/json
};

// Runs `render(std::string*)` into a reply with `status`; when memory runs
// out on the way, the reply is left empty (status 500).
template <typename Render>
endpoint_reply render_reply(unsigned status, size_t count,
                            Render render) noexcept {
  endpoint_reply reply;
  reply.count = count;
  try {
    render(&reply.body);
    reply.status = status;
  } catch (const std::bad_alloc&) {
    reply.body.clear();
  }
  return reply;
}

// {"error": message} with `status`.
inline endpoint_reply error_reply(unsigned status, const char* message,
                                  size_t count) noexcept {
  return render_reply(status, count, [message](std::string* out) {
    append_error(out, message);
  });
}

// GET "/v1/health": needs no key.
endpoint_reply health(server_context& server) noexcept;

// GET "/v1/db".
endpoint_reply db_status(server_context& server) noexcept;

// GET "/metrics": the Prometheus text exposition.
endpoint_reply metrics(server_context& server) noexcept;

// GET "/v1/lookup?value=" and "/v1/lookup/<value>": `text` is the raw,
// still percent-encoded value.
endpoint_reply lookup_one(server_context& server, const api_key& key,
                          std::string_view text) noexcept;

// POST "/v1/lookup" with {"values": ...}.
endpoint_reply lookup_post(server_context& server, const api_key& key,
                           const char* data, size_t length) noexcept;

// POST "/attributes/restSearch" and "/attributes/restSearch/json".
endpoint_reply attribute_search(server_context& server, const api_key& key,
                                const char* data, size_t length) noexcept;

#endif  // ZAVOZER_HTTP_ENDPOINTS_H
