// Replies are serialised with libfastjson's plain form and copied into the
// libmicrohttpd response (MHD_RESPMEM_MUST_COPY), so the JSON object can be
// released as soon as the reply is queued; ownership of the object passes to
// these functions the moment it is handed over, on every path.
//
// The out-of-memory fallback is a fixed byte string and needs no allocation
// of ours; it carries the three standard headers and never an extra one.
#include "http/reply.h"

#include <arpa/inet.h>
#include <libfastjson/json.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "common/log.h"

namespace {

constexpr char fallback_body[] = "{\"error\":\"out of memory\"}";
constexpr size_t fallback_length = sizeof fallback_body - 1;
static_assert(fallback_length == 25);

// Creates the response with the standard headers; null on failure.
MHD_Response* standard_response(const char* text, size_t length) noexcept {
  MHD_Response* response = MHD_create_response_from_buffer(
      length, const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  if (MHD_add_response_header(response, "Content-Type", "application/json") !=
          MHD_YES ||
      MHD_add_response_header(response, "Cache-Control", "no-store") !=
          MHD_YES ||
      MHD_add_response_header(response, "X-Content-Type-Options", "nosniff") !=
          MHD_YES) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return response;
}

mhd_result send_fallback(MHD_Connection* connection, unsigned* sent) noexcept {
  if (sent != nullptr) *sent = 500;
  MHD_Response* response = standard_response(fallback_body, fallback_length);
  if (response == nullptr) return MHD_NO;
  mhd_result result = MHD_queue_response(connection, 500, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

mhd_result send_body(MHD_Connection* connection, unsigned status,
                     const char* text, size_t length) noexcept {
  MHD_Response* response = standard_response(text, length);
  if (response == nullptr) return MHD_NO;
  const char* extra_name = nullptr;
  const char* extra_value = nullptr;
  if (status == 405) {
    extra_name = "Allow";
    extra_value = "GET, POST";
  } else if (status == 401) {
    extra_name = "WWW-Authenticate";
    extra_value = "Bearer";
  }
  if (extra_name != nullptr &&
      MHD_add_response_header(response, extra_name, extra_value) != MHD_YES) {
    MHD_destroy_response(response);
    return MHD_NO;
  }
  mhd_result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

mhd_result send_json(MHD_Connection* connection, unsigned status,
                     fjson_object* object, unsigned* sent) noexcept {
  if (object == nullptr) return send_fallback(connection, sent);
  mhd_result result;
  const char* text = fjson_object_to_json_string_ext(object, 0);
  if (text != nullptr) {
    if (sent != nullptr) *sent = status;
    result = send_body(connection, status, text, strlen(text));
  } else {
    result = send_fallback(connection, sent);
  }
  fjson_object_put(object);
  return result;
}

mhd_result send_error(MHD_Connection* connection, unsigned status,
                      const char* message, unsigned* sent) noexcept {
  fjson_object* object = fjson_object_new_object();
  if (object != nullptr) {
    fjson_object* text = fjson_object_new_string(message);
    if (text == nullptr) {
      fjson_object_put(object);
      object = nullptr;
    } else {
      fjson_object_object_add_ex(
          object, "error", text,
          FJSON_OBJECT_ADD_KEY_IS_NEW | FJSON_OBJECT_KEY_IS_CONSTANT);
    }
  }
  return send_json(connection, status, object, sent);
}

mhd_result send_result(MHD_Connection* connection, unsigned status,
                       fjson_object* object, const char* message,
                       unsigned* sent) noexcept {
  if (object == nullptr && message != nullptr)
    return send_error(connection, status, message, sent);
  return send_json(connection, status, object, sent);
}

void log_access(const server_context& server, MHD_Connection* connection,
                const char* method, const char* route, const api_key* key,
                unsigned status, size_t count) noexcept {
  if (!server.settings.access_log) return;
  char client[INET6_ADDRSTRLEN] = "-";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* address = info->client_addr;
    const void* raw = nullptr;
    if (address->sa_family == AF_INET)
      raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
      raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (raw != nullptr &&
        inet_ntop(address->sa_family, raw, client, sizeof client) == nullptr)
      strcpy(client, "-");
  }
  log_msg("%s %s %s %s %u %zu", client, key != nullptr ? key->name : "-",
          method, route, status, count);
}
