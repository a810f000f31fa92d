// The access handler and its companion callbacks. libmicrohttpd calls
// access_handler several times per request: a first call (context empty)
// where the upload record is made and Content-Length is judged, one call per
// body chunk, and a final call (chunk size 0) that answers. The final call's
// checks run in a fixed order, so that a refused body beats everything, the
// health check needs no key, a method we never serve is refused before any
// key work, and an unknown path is only revealed (404) to a valid key.
//
// The request's key is a private copy of the matched record, made by the
// key lookup of the server context: a key swap during the request changes
// nothing for it.
//
// Every callback is noexcept; nothing here throws, and allocation uses
// malloc/realloc whose failure makes libmicrohttpd drop the connection.
#include "http/handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "common/log.h"
#include "http/context.h"
#include "http/endpoints.h"
#include "http/reply.h"
#include "http/routes.h"

namespace {

struct upload {
  char* data;
  size_t length;
  size_t capacity;
  int too_large;
};

constexpr size_t first_body_capacity = 4096;

constexpr const char msg_too_large[] = "the body is larger than max_body";
constexpr const char msg_method[] = "method not allowed";
constexpr const char msg_key[] = "a valid API key is required";
constexpr const char msg_no_route[] = "no such endpoint";

mhd_result send_error(MHD_Connection* connection, unsigned status,
                      const char* message) noexcept {
  endpoint_reply reply = error_reply(status, message, 0);
  unsigned sent = 0;
  return send_reply(connection, reply.status, reply.body, &sent);
}

// A refusal the router makes itself: the log line goes first, then the reply.
mhd_result refuse(const server_context& server, MHD_Connection* connection,
                  const char* method, const api_key* key, unsigned status,
                  const char* message) noexcept {
  log_access(server, connection, method, "-", key, status, 0);
  return send_error(connection, status, message);
}

// Content-Length above max_body, or not a plain decimal number, is refused
// before any of the body is read.
bool content_length_refused(const char* text, uint64_t max_body) noexcept {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return true;
  return value > max_body;
}

// Takes one body chunk, or marks the body refused. False only when the
// buffer cannot grow.
bool take_chunk(upload* up, const char* method, const char* chunk, size_t size,
                uint64_t max_body) noexcept {
  if (!is_post(method) || up->too_large || size > max_body - up->length) {
    up->too_large = 1;
    return true;
  }
  if (size > up->capacity - up->length) {
    // length + size <= max_body here, so neither the sum nor the doubling
    // (stopped once it reaches the sum) can wrap.
    size_t needed = up->length + size;
    size_t capacity = up->capacity != 0 ? up->capacity : first_body_capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > max_body) capacity = max_body;
    char* grown = static_cast<char*>(realloc(up->data, capacity));
    if (grown == nullptr) return false;
    up->data = grown;
    up->capacity = capacity;
  }
  memcpy(up->data + up->length, chunk, size);
  up->length += size;
  return true;
}

// The key text of an Authorization header, or an empty view.
std::string_view bearer_text(const char* header) noexcept {
  if (header == nullptr) return {};
  const char* p = header;
  if (strncasecmp(p, "Bearer ", 7) == 0) p += 7;
  while (*p == ' ') ++p;
  size_t length = strlen(p);
  while (length > 0 && (p[length - 1] == ' ' || p[length - 1] == '\t'))
    --length;
  return {p, length};
}

// True when the header carries a key in force; *out then holds a copy of
// its record.
bool authenticate(const server_context& server, MHD_Connection* connection,
                  api_key* out) noexcept {
  std::string_view text = bearer_text(MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, "Authorization"));
  if (text.size() < key_text_min || text.size() > key_text_max) return false;
  return server.keys.find(server.keys.closure, text.data(), text.size(), out);
}

// Calls the route's endpoint and sends its reply; the access-log line, for
// a route that has one, follows with the status that went out.
mhd_result answer(const route& found, const request& r,
                  const char* method) noexcept {
  endpoint_reply reply = found.serve(r);
  unsigned sent = 0;
  mhd_result result = send_reply(r.connection, reply.status, reply.body, &sent);
  if (!found.open)
    log_access(*r.server, r.connection, method, found.log_name, r.key, sent,
               reply.count);
  return result;
}

// The final call's checks, in their order: a refused body, then an open
// route (no key; a method it does not take is refused without a log line),
// then a method never served, then the key, then the route table.
mhd_result final_call(server_context& server, MHD_Connection* connection,
                      const char* url, const char* method,
                      const upload& up) noexcept {
  if (up.too_large)
    return refuse(server, connection, method, nullptr, 413, msg_too_large);
  route_match match = match_route(url, method);
  request r{};
  r.server = &server;
  r.connection = connection;
  r.body = up.data != nullptr ? up.data : "";
  r.body_length = up.length;
  if (match.found != nullptr && match.found->prefix)
    r.tail = url + strlen(match.found->path);
  if (match.path_open) {
    if (match.found != nullptr) return answer(*match.found, r, method);
    return send_error(connection, 405, msg_method);
  }
  if (!is_get(method) && !is_post(method))
    return refuse(server, connection, method, nullptr, 405, msg_method);
  api_key key;
  if (!authenticate(server, connection, &key))
    return refuse(server, connection, method, nullptr, 401, msg_key);
  r.key = &key;
  if (match.found != nullptr) return answer(*match.found, r, method);
  return refuse(server, connection, method, &key, match.path_known ? 405 : 404,
                match.path_known ? msg_method : msg_no_route);
}

}  // namespace

mhd_result access_handler(void* cls, MHD_Connection* connection,
                          const char* url, const char* method,
                          const char* /*version*/, const char* upload_data,
                          size_t* upload_data_size, void** con_cls) noexcept {
  server_context& server = *static_cast<server_context*>(cls);
  if (*con_cls == nullptr) {
    upload* up = static_cast<upload*>(calloc(1, sizeof(upload)));
    if (up == nullptr) return MHD_NO;
    *con_cls = up;
    const char* length = MHD_lookup_connection_value(
        connection, MHD_HEADER_KIND, "Content-Length");
    if (length == nullptr ||
        !content_length_refused(length, server.settings.max_body))
      return MHD_YES;
    up->too_large = 1;
    return refuse(server, connection, method, nullptr, 413, msg_too_large);
  }
  upload* up = static_cast<upload*>(*con_cls);
  if (*upload_data_size != 0) {
    bool kept = take_chunk(up, method, upload_data, *upload_data_size,
                           server.settings.max_body);
    *upload_data_size = 0;
    return kept ? MHD_YES : MHD_NO;
  }
  return final_call(server, connection, url, method, *up);
}

void request_completed(void* /*cls*/, MHD_Connection* /*connection*/,
                       void** con_cls,
                       MHD_RequestTerminationCode /*toe*/) noexcept {
  upload* up = static_cast<upload*>(*con_cls);
  if (up == nullptr) return;
  free(up->data);
  free(up);
  *con_cls = nullptr;
}

void http_logger(void* /*cls*/, const char* fmt, va_list ap) noexcept {
  char text[512];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) return;
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  log_msg("http: %s", text);
}

size_t keep_escapes(void* /*cls*/, MHD_Connection* /*connection*/,
                    char* s) noexcept {
  return strlen(s);
}
