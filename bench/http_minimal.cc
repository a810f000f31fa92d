// The floor for HTTP benchmarks: libmicrohttpd with the daemon's flags,
// thread pool and response mode, answering every request with one fixed
// 200-byte JSON body and the daemon's three headers, and doing nothing else.
// zavozer's rate on GET /v1/health and /v1/db is compared with this one's.
//
// Usage: http_minimal <port> [threads]   (stops on SIGINT or SIGTERM)
#include <microhttpd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if MHD_VERSION >= 0x00097002
using mhd_result = enum MHD_Result;
#else
using mhd_result = int;
#endif

namespace {

// Exactly 200 bytes.
constexpr char body[] =
    "{\"status\":\"ok\",\"generation\":1,\"padding\":\""
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxx\"}";
static_assert(sizeof body - 1 == 200);

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

mhd_result answer(void*, MHD_Connection* connection, const char*, const char*,
                  const char*, const char*, size_t* upload_size,
                  void** context) noexcept {
  // Same call pattern as the daemon: a first call that sets the context,
  // then the final call that answers.
  static int marker;
  if (*context == nullptr) {
    *context = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof body - 1, const_cast<char*>(body), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  mhd_result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: http_minimal <port> [threads]\n");
    return 2;
  }
  unsigned port = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
  unsigned threads =
      argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 4;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
      static_cast<uint16_t>(port), nullptr, nullptr, &answer, nullptr,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(threads),
      MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 0u,
      MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon == nullptr) {
    fprintf(stderr, "http_minimal: cannot listen on port %u\n", port);
    return 1;
  }
  fprintf(stderr, "http_minimal: listening on port %u, %u threads\n", port,
          threads);
  while (!stop) pause();
  MHD_stop_daemon(daemon);
  return 0;
}
