// Sending replies, and the access log. Every reply of the HTTP API goes out
// through send_reply, so all of them carry the same three headers and the
// same fallback when memory runs out, and every access-log line has one
// format.
#ifndef ZAVOZER_HTTP_REPLY_H
#define ZAVOZER_HTTP_REPLY_H

#include <stddef.h>

#include <string_view>

#include "http/api_key.h"
#include "http/context.h"
#include "http/handler.h"

// Queues `body` (copied) with `status` and the standard headers, plus
// "Allow" on 405 or "WWW-Authenticate" on 401. The body is JSON unless
// `content_type` names another type. An empty body is a reply that could
// not be rendered: the fixed 500 {"error":"out of memory"} goes out
// instead. *sent receives the status that went out. MHD_NO when the
// response cannot be created.
mhd_result send_reply(MHD_Connection* connection, unsigned status,
                      std::string_view body, unsigned* sent,
                      const char* content_type = nullptr) noexcept;

// The peer's address as text (dotted IPv4 or IPv6), or "-" when the library
// cannot give it. `out` holds INET6_ADDRSTRLEN bytes.
void client_address_text(MHD_Connection* connection, char* out) noexcept;

// One access-log line "client key method route status count" when the
// access_log setting is on; `key` is null before authentication. The
// method is the client's text: it is escaped and cut (log_text.h).
void log_access(const server_context& server, MHD_Connection* connection,
                const char* method, const char* route, const api_key* key,
                unsigned status, size_t count) noexcept;

#endif  // ZAVOZER_HTTP_REPLY_H
