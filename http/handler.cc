// The access handler and its companion callbacks. Each request gets one
// request_state, made by the URI callback as soon as the request line is
// in (that callback sees the target before the library changes anything,
// so the query is kept from there as the client sent it). libmicrohttpd
// then calls access_handler several times per request: a first call, once
// the headers are complete, where the body is judged by its announced
// length and the key is checked; one call per body chunk; and a final call
// (chunk size 0) that answers. The final call's checks run in a fixed
// order, so that a refused body beats everything, the health check needs no
// key, a method we never serve is refused before any key work, and an
// unknown path is only revealed (404) to a valid key.
//
// The key is checked once, at the first call, and that result decides for
// the whole request: a key swap between the first and the final call
// changes nothing for it, in either direction. The request's key is a
// private copy of the matched record.
//
// A body is stored only when an endpoint will read it: a POST with a key in
// force to a route that takes POST. Every other body is only counted, for
// the max_body rule: whoever reaches the port without a key cannot make the
// daemon hold a byte of what they send. A body announced longer than
// max_body, or any body on a method other than POST, is answered 413 at the
// first call and the library discards the rest. A chunked body has no
// announced length: once it passes max_body it is counted and discarded,
// and if it goes on for as many bytes again, or for longer than a few
// seconds, the connection is dropped unanswered.
//
// Every request that is answered, or cut off in its body, is counted once
// for the metrics (metrics.h): under its route, or under "-" when the router
// refused it, with the time since its request line came in.
//
// Every callback is noexcept; nothing here throws, and allocation uses
// malloc/realloc whose failure makes libmicrohttpd drop the connection.
#include "http/handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string_view>

#include "common/log.h"
#include "http/context.h"
#include "http/endpoints.h"
#include "http/key_memo.h"
#include "http/log_text.h"
#include "http/metrics.h"
#include "http/reply.h"
#include "http/routes.h"
#include "http/watchdog.h"

namespace {

// A query this long or shorter is kept in the request's record itself.
constexpr size_t query_space_size = 256;

struct request_state {
  char* query;         // the target's raw query (after '?'), or null
  route_match match;   // the route table's answer for the URL and method
  bool started;        // the first call has run
  bool authenticated;  // the first call found the key in force
  bool store_body;     // an endpoint will read the body
  int too_large;       // the body is refused; never cleared
  char* data;          // the stored body, not NUL-terminated
  size_t length;
  size_t capacity;
  uint64_t received;   // body bytes seen, stored or not
  int64_t refused_ms;  // when a body in transfer passed max_body
  int64_t start_ns;    // when the request line came in (metrics clock)
  api_key key;         // valid when authenticated
  char query_space[query_space_size];  // `query` when it fits
};

constexpr size_t first_body_capacity = 4096;

// How long a body refused in transfer may go on before the connection is
// dropped instead of answered.
constexpr int64_t refused_body_ms = 3000;

constexpr const char msg_too_large[] = "the body is larger than max_body";
constexpr const char msg_method[] = "method not allowed";
constexpr const char msg_key[] = "a valid API key is required";
constexpr const char msg_no_route[] = "no such endpoint";

int64_t now_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

mhd_result send_error(MHD_Connection* connection, unsigned status,
                      const char* message) noexcept {
  endpoint_reply reply = error_reply(status, message, 0);
  unsigned sent = 0;
  return send_reply(connection, reply.status, reply.body, &sent);
}

// A refusal the router makes itself: the log line goes first, then the reply.
mhd_result refuse(server_context& server, MHD_Connection* connection,
                  const char* method, const api_key* key, unsigned status,
                  const char* message, int64_t start_ns) noexcept {
  log_access(server, connection, method, "-", key, status, 0);
  count_request(server, route_id::refused, status, start_ns);
  return send_error(connection, status, message);
}

// A Content-Length that is not a plain decimal number, that is above
// max_body, or that announces any body at all on a method other than POST.
bool announced_body_refused(const char* text, bool post,
                            uint64_t max_body) noexcept {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return true;
  return value > max_body || (!post && value != 0);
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
// its record. A connection that presents the very bytes that authenticated
// it before, while the same key set is in force, gets the remembered record
// without another digest.
bool authenticate(const server_context& server, MHD_Connection* connection,
                  api_key* out) noexcept {
  std::string_view text = bearer_text(MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, "Authorization"));
  if (text.size() < key_text_min || text.size() > key_text_max) return false;
  key_memo* memo = key_memo_of(connection);
  if (memo != nullptr && memo->serial != 0 &&
      key_memo_find(*memo, server.keys.serial(server.keys.closure), text.data(),
                    text.size(), out))
    return true;
  uint64_t serial = 0;
  if (!server.keys.find(server.keys.closure, text.data(), text.size(), out,
                        &serial))
    return false;
  if (memo != nullptr)
    key_memo_store(memo, serial, text.data(), text.size(), *out);
  return true;
}

// The headers are complete: judge the announced body, then check the key
// for a request that will need one.
mhd_result first_call(server_context& server, MHD_Connection* connection,
                      const char* url, const char* method,
                      request_state* state) noexcept {
  state->started = true;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                   "Content-Length");
  if (length != nullptr && announced_body_refused(length, is_post(method),
                                                  server.settings.max_body)) {
    state->too_large = 1;
    request_arrived(connection);
    return refuse(server, connection, method, nullptr, 413, msg_too_large,
                  state->start_ns);
  }
  // The URL and method stay the same for every call of the request: the
  // final call reuses this answer.
  const route_match match = match_route(url, method);
  state->match = match;
  if (match.path_open || (!is_get(method) && !is_post(method))) return MHD_YES;
  state->authenticated = authenticate(server, connection, &state->key);
  state->store_body =
      state->authenticated && is_post(method) && match.found != nullptr;
  return MHD_YES;
}

// Appends a chunk to the stored body. False only when the buffer cannot
// grow.
bool store_chunk(request_state* state, const char* chunk, size_t size,
                 uint64_t max_body) noexcept {
  if (size > state->capacity - state->length) {
    // length + size <= max_body here, so neither the sum nor the doubling
    // (stopped once it reaches the sum) can wrap.
    size_t needed = state->length + size;
    size_t capacity =
        state->capacity != 0 ? state->capacity : first_body_capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > max_body) capacity = max_body;
    char* grown = static_cast<char*>(realloc(state->data, capacity));
    if (grown == nullptr) return false;
    state->data = grown;
    state->capacity = capacity;
  }
  memcpy(state->data + state->length, chunk, size);
  state->length += size;
  return true;
}

// Counts one body chunk, and stores it when an endpoint will read it. A
// refused body that goes past its bound drops the connection (MHD_NO),
// with the 413 line logged, since the library cannot answer in the middle
// of a body.
mhd_result take_chunk(server_context& server, MHD_Connection* connection,
                      const char* method, request_state* state,
                      const char* chunk, size_t size) noexcept {
  const uint64_t max_body = server.settings.max_body;
  if (!state->too_large &&
      (!is_post(method) || size > max_body - state->received)) {
    state->too_large = 1;
    state->refused_ms = now_ms();
    free(state->data);
    state->data = nullptr;
    state->length = 0;
    state->capacity = 0;
  }
  // Below 2 * max_body plus one chunk: no wrap.
  state->received += size;
  if (state->too_large) {
    const bool too_long =
        state->received > max_body && state->received - max_body > max_body;
    if (too_long || now_ms() - state->refused_ms > refused_body_ms) {
      log_access(server, connection, method, "-", nullptr, 413, 0);
      count_request(server, route_id::refused, 413, state->start_ns);
      return MHD_NO;
    }
    return MHD_YES;
  }
  if (!state->store_body) return MHD_YES;
  return store_chunk(state, chunk, size, max_body) ? MHD_YES : MHD_NO;
}

// Calls the route's endpoint and sends its reply; the access-log line, for
// a route that has one, follows with the status that went out.
mhd_result answer(const route& found, const request& r, const char* method,
                  int64_t start_ns) noexcept {
  endpoint_reply reply = found.serve(r);
  unsigned sent = 0;
  mhd_result result = send_reply(r.connection, reply.status, reply.body, &sent,
                                 reply.content_type);
  if (!found.open)
    log_access(*r.server, r.connection, method, found.log_name, r.key, sent,
               reply.count);
  count_request(*r.server, found.counted_as, sent, start_ns);
  return result;
}

// The final call's checks, in their order: a refused body, then an open
// route (no key; a method it does not take is refused without a log line),
// then a method never served, then the key as the first call found it,
// then the route table.
mhd_result final_call(server_context& server, MHD_Connection* connection,
                      const char* url, const char* method,
                      const request_state& state) noexcept {
  const int64_t start = state.start_ns;
  if (state.too_large)
    return refuse(server, connection, method, nullptr, 413, msg_too_large,
                  start);
  const route_match& match = state.match;
  request r{};
  r.server = &server;
  r.connection = connection;
  r.query = state.query;
  r.body = state.data != nullptr ? state.data : "";
  r.body_length = state.length;
  if (match.found != nullptr && match.found->prefix)
    r.tail = url + strlen(match.found->path);
  if (match.path_open) {
    if (match.found != nullptr) return answer(*match.found, r, method, start);
    count_request(server, route_id::refused, 405, start);
    return send_error(connection, 405, msg_method);
  }
  if (!is_get(method) && !is_post(method))
    return refuse(server, connection, method, nullptr, 405, msg_method, start);
  if (!state.authenticated)
    return refuse(server, connection, method, nullptr, 401, msg_key, start);
  r.key = &state.key;
  if (match.found != nullptr) return answer(*match.found, r, method, start);
  return refuse(server, connection, method, &state.key,
                match.path_known ? 405 : 404,
                match.path_known ? msg_method : msg_no_route, start);
}

}  // namespace

void* begin_request(void* /*cls*/, const char* uri,
                    MHD_Connection* /*connection*/) noexcept {
  request_state* state =
      static_cast<request_state*>(calloc(1, sizeof(request_state)));
  if (state == nullptr) return nullptr;
  state->start_ns = metrics_clock_ns();
  const char* mark = strchr(uri, '?');
  if (mark != nullptr) {
    const size_t length = strlen(mark + 1);
    if (length < query_space_size) {
      memcpy(state->query_space, mark + 1, length + 1);
      state->query = state->query_space;
    } else {
      state->query = strdup(mark + 1);
      if (state->query == nullptr) {
        free(state);
        return nullptr;
      }
    }
  }
  return state;
}

mhd_result access_handler(void* cls, MHD_Connection* connection,
                          const char* url, const char* method,
                          const char* /*version*/, const char* upload_data,
                          size_t* upload_data_size, void** con_cls) noexcept {
  server_context& server = *static_cast<server_context*>(cls);
  request_state* state = static_cast<request_state*>(*con_cls);
  // No state: begin_request found no memory for it.
  if (state == nullptr) return MHD_NO;
  if (!state->started)
    return first_call(server, connection, url, method, state);
  if (*upload_data_size != 0) {
    mhd_result result = take_chunk(server, connection, method, state,
                                   upload_data, *upload_data_size);
    *upload_data_size = 0;
    return result;
  }
  request_arrived(connection);
  return final_call(server, connection, url, method, *state);
}

void request_completed(void* /*cls*/, MHD_Connection* connection,
                       void** con_cls,
                       MHD_RequestTerminationCode /*toe*/) noexcept {
  reply_finished(connection);
  request_state* state = static_cast<request_state*>(*con_cls);
  if (state == nullptr) return;
  if (state->query != state->query_space) free(state->query);
  free(state->data);
  free(state);
  *con_cls = nullptr;
}

void http_logger(void* /*cls*/, const char* fmt, va_list ap) noexcept {
  char text[512];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) return;
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    --length;
  // The library quotes parts of requests in its messages.
  char shown[4 * sizeof text];
  escape_for_log({text, length}, shown, sizeof shown);
  log_msg("http: %s", shown);
}

size_t keep_escapes(void* /*cls*/, MHD_Connection* /*connection*/,
                    char* s) noexcept {
  return strlen(s);
}
