// The configuration parser over arbitrary text. A text is either refused
// with one "config: ..." line (or "out of memory") and nothing left to
// free, or it gives a record whose every field is within its bounds, with
// the rules between keys met. Parsing the same text twice gives the same
// outcome.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/config.h"

namespace {

bool within(uint64_t v, uint64_t lower, uint64_t upper) {
  return v >= lower && v <= upper;
}

bool sound(const config_record& c) {
  const size_t listen = strnlen(c.listen, sizeof c.listen);
  for (char* text : {c.thrt, c.overlay, c.prev, c.keys, c.tls_cert, c.tls_key})
    if (text != nullptr && text[0] == '\0') return false;
  return listen < sizeof c.listen && within(c.port, 1, 65535) &&
         within(c.threads, 1, 256) && within(c.reload_seconds, 0, 86400) &&
         within(c.max_batch, 1, 100000) && within(c.max_body, 1024, 67108864) &&
         within(c.max_connections, 1, 65536) &&
         within(c.per_ip_connections, 0, 65536) &&
         within(c.timeout_seconds, 1, 3600) && within(c.unmarked_tlp, 0, 3) &&
         within(c.skip_private, 0, 1) && within(c.allow_plaintext, 0, 1) &&
         within(c.access_log, 0, 1) && within(c.map_files, 0, 1) &&
         (c.thrt || c.overlay || c.prev) && c.keys != nullptr &&
         !c.tls_cert == !c.tls_key;
}

bool no_texts(const config_record& c) {
  return !c.thrt && !c.overlay && !c.prev && !c.keys && !c.tls_cert &&
         !c.tls_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file reader hands over a NUL-terminated copy; a NUL inside ends the
  // text for the JSON parser as it does in the daemon.
  const std::string text(reinterpret_cast<const char*>(data), size);
  config_record first, second;
  char msg[config_msg_size];
  char again[config_msg_size];
  const bool ok = parse_config("fuzz.json", text.c_str(), &first, msg);
  const bool ok_again = parse_config("fuzz.json", text.c_str(), &second, again);
  if (ok != ok_again) abort();
  if (!ok) {
    if (strncmp(msg, "config: ", 8) != 0 && strcmp(msg, "out of memory") != 0)
      abort();
    if (strcmp(msg, again) != 0 || !no_texts(first)) abort();
    return 0;
  }
  if (!sound(first)) abort();
  if (strcmp(first.listen, second.listen) != 0 || first.port != second.port ||
      first.max_body != second.max_body)
    abort();
  free_config_texts(&first);
  free_config_texts(&second);
  if (!no_texts(first)) abort();
  return 0;
}
