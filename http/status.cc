// GET "/metrics" is rendered by metrics.cc. The other two status endpoints
// copy the statistics of one pinned snapshot and unpin
// at once, so the numbers they report belong together even while a reload
// publishes a new snapshot, and a slow client never holds a snapshot back.
#include "http/endpoints.h"
#include "http/metrics.h"

namespace {

// Fills *stats from the current snapshot; false when the thread has no
// reader.
bool current_stats(server_context& server, havrel_stats* stats) noexcept {
  havrel_reader* reader = thread_reader(&server);
  if (reader == nullptr) return false;
  havrel_get_stats(havrel_reader_enter(reader), stats);
  havrel_reader_leave(reader);
  return true;
}

}  // namespace

endpoint_reply health(server_context& server) noexcept {
  havrel_stats stats;
  if (!current_stats(server, &stats)) return error_reply(503, "no reader", 0);
  // Without a configured threat file, an overlay or prevalence file alone is
  // a working database; with one configured, it must be the one loaded.
  bool ok = (stats.loaded & HAVREL_FILE_THRT) != 0 ||
            (!server.settings.thrt_configured && stats.loaded != 0);
  return render_reply(ok ? 200 : 503, 0, [&](std::string* out) {
    append_health(out, ok, stats.generation);
  });
}

endpoint_reply db_status(server_context& server) noexcept {
  havrel_stats stats;
  if (!current_stats(server, &stats)) return error_reply(503, "no reader", 0);
  return render_reply(200, 0, [&](std::string* out) {
    append_db_status(out, havrel_version(), stats);
  });
}

endpoint_reply metrics(server_context& server) noexcept {
  endpoint_reply reply = render_reply(
      200, 0, [&](std::string* out) { render_metrics(server, out); });
  if (!reply.body.empty()) reply.content_type = "text/plain; version=0.0.4";
  return reply;
}
