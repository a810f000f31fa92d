// The lookup endpoints. A request pins one snapshot, looks every value up in
// it, decides what the key may see of each answer (and, for a key with the
// "context" grant, the prevalence to show) and renders every answer before
// it leaves the snapshot: result texts and feed names point into the
// loaded files.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/text.h"
#include "http/batch.h"
#include "http/context.h"
#include "http/endpoints.h"
#include "http/metrics.h"
#include "http/visibility.h"

namespace {

// A GET value may be three times the library's limit before decoding: every
// byte of a 4096-byte value may arrive as a three-byte escape.
constexpr size_t max_encoded_value = 12288;

// A GET value shorter than this is decoded on the stack.
constexpr size_t short_value_size = 512;

// What `key` may see of one answer. The prevalence is shown with the
// context block only; `known` is a batch's lookup of it (null: look it up
// here), and the counts go into *storage.
shown_result decide(const server_context& server, const api_key& key,
                    const havrel_snapshot* snapshot, const char* value,
                    size_t length, const havrel_result& result, int status,
                    const havrel_prevalence_result* known, int known_status,
                    havrel_prevalence_result* storage) {
  shown_result answer{value, length, &result, status, {}, nullptr};
  if (status < 0) return answer;
  answer.shown = compute_visibility(key, result, server.settings.unmarked_tlp);
  if (!answer.shown.context) return answer;
  int prevalence_status = known_status;
  if (known != nullptr) {
    *storage = *known;
  } else {
    prevalence_status = havrel_prevalence(snapshot, value, length, storage);
  }
  if (prevalence_status == 1) answer.prevalence = storage;
  return answer;
}

// The prevalence of every value of a batch at once, so that their cache
// misses overlap; null arrays when the memory for it is not there (each
// value is then looked up as it is decided).
struct batch_prevalence {
  havrel_prevalence_result* counts = nullptr;
  int* statuses = nullptr;

  void look_up(const value_batch& batch) {
    counts = static_cast<havrel_prevalence_result*>(
        calloc(batch.count, sizeof(havrel_prevalence_result)));
    statuses = static_cast<int*>(calloc(batch.count, sizeof(int)));
    if (counts == nullptr || statuses == nullptr) {
      release();
      return;
    }
    havrel_prevalence_batch(batch.snapshot, batch.items, batch.count, counts,
                            statuses);
  }
  void release() {
    free(counts);
    free(statuses);
    counts = nullptr;
    statuses = nullptr;
  }
};

}  // namespace

endpoint_reply lookup_one(server_context& server, const api_key& key,
                          std::string_view text) noexcept {
  havrel_reader* reader = thread_reader(&server);
  size_t n = text.size();
  if (n == 0) return error_reply(400, "no value", 1);
  if (n > max_encoded_value)
    return error_reply(400, havrel_strerror(HAVREL_E_TOO_LONG), 1);
  if (reader == nullptr) return error_reply(503, "no reader", 1);
  // Decoded in a copy: on the stack for the usual short value.
  char space[short_value_size];
  char* copy = n < sizeof space ? space : static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return error_reply(500, "out of memory", 1);
  memcpy(copy, text.data(), n);
  copy[n] = '\0';
  size_t length = 0;
  if (!percent_decode(copy, n, &length)) {
    if (copy != space) free(copy);
    return error_reply(400, "bad percent escape in the value", 1);
  }
  const havrel_snapshot* snapshot = havrel_reader_enter(reader);
  havrel_result result;
  int status = havrel_lookup(snapshot, server.settings.skip_private, copy,
                             length, &result);
  count_value(server, result.kind, status);
  havrel_prevalence_result prevalence;
  shown_result answer = decide(server, key, snapshot, copy, length, result,
                               status, nullptr, 0, &prevalence);
  endpoint_reply reply =
      render_reply(status < 0 ? 400u : 200u, 1, [&](std::string* out) {
        out->reserve(256);
        append_result(out, snapshot, answer);
      });
  havrel_reader_leave(reader);
  if (copy != space) free(copy);
  return reply;
}

endpoint_reply lookup_post(server_context& server, const api_key& key,
                           const char* data, size_t length) noexcept {
  value_batch batch{};
  endpoint_reply refused;
  switch (collect_plain(server, &batch, data, length, "values", &refused)) {
    case plain_outcome::refused:
      return refused;
    case plain_outcome::collected:
      break;
    case plain_outcome::other:
      batch.body = parse_body(data, length);
      if (batch.body == nullptr)
        return error_reply(400, "the body is not a JSON object", 0);
      if (!collect_member(server, &batch, batch.body, "values",
                          "values is required", &refused))
        return refused;
      break;
  }
  havrel_stats stats;
  havrel_get_stats(batch.snapshot, &stats);
  batch_prevalence prevalence;
  if (key.context) prevalence.look_up(batch);
  endpoint_reply reply = render_reply(200, batch.count, [&](std::string* out) {
    // About 130 bytes per answer for a key that sees the context: room for
    // the usual reply at once.
    out->reserve(64 + 160 * batch.count);
    out->append("{\"generation\":");
    out->append(std::to_string(stats.generation));
    out->append(",\"results\":[");
    for (size_t i = 0; i < batch.count; ++i) {
      if (i != 0) out->push_back(',');
      const bool known = prevalence.counts != nullptr;
      havrel_prevalence_result storage;
      shown_result answer =
          decide(server, key, batch.snapshot, batch.items[i].value,
                 batch.items[i].length, batch.results[i], batch.statuses[i],
                 known ? &prevalence.counts[i] : nullptr,
                 known ? prevalence.statuses[i] : 0, &storage);
      append_result(out, batch.snapshot, answer);
    }
    out->append("]}");
  });
  prevalence.release();
  release_batch(&batch);
  return reply;
}
