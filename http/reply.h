// JSON replies and the access log. Every reply of the HTTP API goes through
// these operations, so all of them carry the same three headers and the same
// fallback when memory runs out, and every access-log line has one format.
#ifndef ZAVOZER_HTTP_REPLY_H
#define ZAVOZER_HTTP_REPLY_H

#include <stddef.h>

#include "http/api_key.h"
#include "http/context.h"
#include "http/handler.h"

struct fjson_object;

// Queues `length` bytes of `text` (copied) with the standard headers, plus
// "Allow" on 405 or "WWW-Authenticate" on 401. MHD_NO when the response
// object cannot be created.
mhd_result send_body(MHD_Connection* connection, unsigned status,
                     const char* text, size_t length) noexcept;

// Takes ownership of `object` (may be null). Without an object, or when it
// cannot be serialised, sends the fixed 500 {"error":"out of memory"}.
// `sent`, when given, receives the status that actually went out.
mhd_result send_json(MHD_Connection* connection, unsigned status,
                     fjson_object* object, unsigned* sent = nullptr) noexcept;

// {"error": message} with the status.
mhd_result send_error(MHD_Connection* connection, unsigned status,
                      const char* message, unsigned* sent = nullptr) noexcept;

// An endpoint's answer: the object if there is one, else the message as an
// error object, else the fallback.
mhd_result send_result(MHD_Connection* connection, unsigned status,
                       fjson_object* object, const char* message,
                       unsigned* sent = nullptr) noexcept;

// One access-log line "client key method route status count" when the
// access_log setting is on; `key` is null before authentication.
void log_access(const server_context& server, MHD_Connection* connection,
                const char* method, const char* route, const api_key* key,
                unsigned status, size_t count) noexcept;

#endif  // ZAVOZER_HTTP_REPLY_H
