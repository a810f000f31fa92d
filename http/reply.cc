// Reply bodies are copied into the libmicrohttpd response
// (MHD_RESPMEM_MUST_COPY), so the rendered text can be released as soon as
// the reply is queued.
//
// The out-of-memory fallback is a fixed byte string and needs no allocation
// of ours; it is a 500, so it carries the three standard headers and never
// an extra one.
#include "http/reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "common/log.h"
#include "http/log_text.h"

namespace {

constexpr char fallback_body[] = "{\"error\":\"out of memory\"}";
constexpr size_t fallback_length = sizeof fallback_body - 1;
// sizeof counts the terminating NUL, so one is taken off. The assert makes any edit of the text
// fail to build until the length is checked again.
static_assert(fallback_length == 25);

// Creates the response with the standard headers; null on failure.
MHD_Response* standard_response(const char* text, size_t length,
                                const char* content_type) noexcept {
  // With MHD_RESPMEM_MUST_COPY the library copies the bytes, so the const_cast never leads to a
  // write, and `text` need not outlive this call.
  MHD_Response* response = MHD_create_response_from_buffer(
      length, const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  // If any of the three headers fails, the response is destroyed, so no reply goes out with only
  // some of its standard headers.
  if (MHD_add_response_header(response, "Content-Type", content_type) !=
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

}  // namespace

mhd_result send_reply(MHD_Connection* connection, unsigned status,
                      std::string_view body, unsigned* sent,
                      const char* content_type) noexcept {
  // The fallback body is JSON, so an empty body forces the JSON type whatever the caller named.
  if (body.empty() || content_type == nullptr)
    content_type = "application/json";
  if (body.empty()) {
    // An empty body means rendering failed. Whatever status was asked for, a 500 is sent.
    status = 500;
    body = {fallback_body, fallback_length};
  }
  *sent = status;
  MHD_Response* response =
      standard_response(body.data(), body.size(), content_type);
  if (response == nullptr) return MHD_NO;
  const char* extra_name = nullptr;
  const char* extra_value = nullptr;
  // Only 405 and 401 get an extra header. The fallback is always a 500, so it never gets one.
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
  // Queuing takes its own reference in libmicrohttpd, so dropping ours here does not cancel the
  // reply.
  MHD_destroy_response(response);
  return result;
}

void client_address_text(MHD_Connection* connection, char* out) noexcept {
  // Written first, so every early return leaves valid text in `out`.
  strcpy(out, "-");
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return;
  const sockaddr* address = info->client_addr;
  const void* raw = nullptr;
  // Only IPv4 and IPv6 are converted. Any other family keeps "-".
  if (address->sa_family == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  else if (address->sa_family == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  // inet_ntop may leave `out` partly written when it fails, so "-" is written again.
  if (raw != nullptr &&
      inet_ntop(address->sa_family, raw, out, INET6_ADDRSTRLEN) == nullptr)
    strcpy(out, "-");
}

void log_access(const server_context& server, MHD_Connection* connection,
                const char* method, const char* route, const api_key* key,
                unsigned status, size_t count) noexcept {
  if (!server.settings.access_log) return;
  // Sized to the INET6_ADDRSTRLEN that client_address_text passes to inet_ntop.
  char client[INET6_ADDRSTRLEN];
  client_address_text(connection, client);
  char shown[logged_method_size];
  method_for_log(method, shown);
  // The key name is "-" before authentication. The method is the escaped, cut copy, never the
  // client's raw text.
  log_msg("%s %s %s %s %u %zu", client, key != nullptr ? key->name : "-", shown,
          route, status, count);
}
