// The configuration file: one JSON object, read once at start-up.
//
// The order of the checks is part of the interface: unknown member names are
// reported before any value is looked at, and the 21 known keys are read in
// the order of `keys` below, so a file with several bad values always
// reports the first of them in that order, whatever the order in the file.
//
// Parsing is separate from the file and from the process: parse_config
// turns a text into a record or one message and frees whatever it made on
// the way out, so it can run any number of times in one process. Only
// load_config, the start-up wrapper, ends the process through die() with
// that message; nothing is freed first there.
#include "daemon/config.h"

#include <libfastjson/json.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/log.h"
#include "common/vocab.h"

config_record config;

namespace {

constexpr size_t config_limit_bytes = 1048576;

enum class kind { text, integer, boolean, tlp, listen };

// One key of the file and the field it fills; exactly one of the field
// pointers is set, matching `type` (none for listen, which has its array).
struct key_rule {
  const char* name;
  kind type;
  unsigned long long lower;
  unsigned long long upper;
  char* config_record::*text;
  uint32_t config_record::*u32;
  uint64_t config_record::*u64;
  int32_t config_record::*i32;
};

constexpr key_rule text_key(const char* name, char* config_record::*field) {
  return {name, kind::text, 0, 0, field, nullptr, nullptr, nullptr};
}
constexpr key_rule int_key(const char* name, unsigned long long lower,
                           unsigned long long upper,
                           uint32_t config_record::*field) {
  return {name, kind::integer, lower, upper, nullptr, field, nullptr, nullptr};
}
constexpr key_rule bool_key(const char* name, int32_t config_record::*field) {
  return {name, kind::boolean, 0, 0, nullptr, nullptr, nullptr, field};
}

// Table order: the order of reading and testing.
constexpr key_rule keys[] = {
    {"listen", kind::listen, 0, 0, nullptr, nullptr, nullptr, nullptr},
    int_key("port", 1, 65535, &config_record::port),
    int_key("threads", 1, 256, &config_record::threads),
    text_key("thrt", &config_record::thrt),
    text_key("overlay", &config_record::overlay),
    text_key("prev", &config_record::prev),
    bool_key("skip_private", &config_record::skip_private),
    int_key("reload_seconds", 0, 86400, &config_record::reload_seconds),
    text_key("keys", &config_record::keys),
    text_key("tls_cert", &config_record::tls_cert),
    text_key("tls_key", &config_record::tls_key),
    bool_key("allow_plaintext", &config_record::allow_plaintext),
    {"unmarked_tlp", kind::tlp, 0, 0, nullptr, nullptr, nullptr,
     &config_record::unmarked_tlp},
    int_key("max_batch", 1, 100000, &config_record::max_batch),
    {"max_body", kind::integer, 1024, 67108864, nullptr, nullptr,
     &config_record::max_body, nullptr},
    int_key("max_connections", 1, 65536, &config_record::max_connections),
    int_key("per_ip_connections", 0, 65536, &config_record::per_ip_connections),
    int_key("timeout_seconds", 1, 3600, &config_record::timeout_seconds),
    bool_key("access_log", &config_record::access_log),
    bool_key("map_files", &config_record::map_files),
    text_key("tls_priorities", &config_record::tls_priorities),
};
static_assert(sizeof(keys) / sizeof(keys[0]) == 21);

// The message of a refusal, cut like a log line.
[[nodiscard]] bool refuse(char* msg, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool refuse(char* msg, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, config_msg_size, fmt, ap);
  va_end(ap);
  return false;
}

bool is_known(const char* name) {
  for (const key_rule& k : keys) {
    if (strcmp(k.name, name) == 0) return true;
  }
  return false;
}

void set_defaults(config_record* out) {
  *out = config_record{};
  strcpy(out->listen, "127.0.0.1");
  out->port = 8470;
  out->threads = 4;
  out->skip_private = 1;
  out->reload_seconds = 30;
  out->allow_plaintext = 0;
  out->unmarked_tlp = 2;
  out->max_batch = 1000;
  out->max_body = 1048576;
  out->max_connections = 256;
  out->per_ip_connections = 32;
  out->timeout_seconds = 10;
  out->access_log = 0;
  out->map_files = 0;
}

// The value of `name`, or nullptr when absent or JSON null (the default
// applies then).
fjson_object* present(fjson_object* root, const char* name) {
  fjson_object* value = nullptr;
  if (!fjson_object_object_get_ex(root, name, &value)) return nullptr;
  if (fjson_object_get_type(value) == fjson_type_null) return nullptr;
  return value;
}

bool read_integer(fjson_object* value, const key_rule& k, uint64_t* out,
                  char* msg) {
  if (fjson_object_get_type(value) != fjson_type_int) {
    return refuse(msg, "config: %s must be an integer", k.name);
  }
  int64_t n = fjson_object_get_int64(value);
  if (n < 0 || static_cast<unsigned long long>(n) < k.lower ||
      static_cast<unsigned long long>(n) > k.upper) {
    return refuse(msg, "config: %s must be between %llu and %llu", k.name,
                  k.lower, k.upper);
  }
  *out = static_cast<uint64_t>(n);
  return true;
}

bool read_boolean(fjson_object* value, const key_rule& k, int32_t* out,
                  char* msg) {
  if (fjson_object_get_type(value) != fjson_type_boolean) {
    return refuse(msg, "config: %s must be true or false", k.name);
  }
  *out = fjson_object_get_boolean(value) ? 1 : 0;
  return true;
}

bool read_tlp(fjson_object* value, const key_rule& k, int32_t* out, char* msg) {
  if (fjson_object_get_type(value) != fjson_type_string) {
    return refuse(msg, "config: %s must be a string", k.name);
  }
  const char* text = fjson_object_get_string(value);
  const size_t length = static_cast<size_t>(fjson_object_get_string_len(value));
  const int level = tlp_level_of_word(text, length);
  if (level < 0) {
    return refuse(msg,
                  "config: unmarked_tlp must be clear, green, amber or red");
  }
  *out = level;
  return true;
}

bool read_listen(fjson_object* value, const key_rule& k, config_record* out,
                 char* msg) {
  if (fjson_object_get_type(value) != fjson_type_string) {
    return refuse(msg, "config: %s must be a string", k.name);
  }
  const size_t length = static_cast<size_t>(fjson_object_get_string_len(value));
  if (length >= sizeof(out->listen)) {
    return refuse(msg, "config: listen is too long");
  }
  memcpy(out->listen, fjson_object_get_string(value), length);
  out->listen[length] = '\0';
  return true;
}

// Owned copy of a string member into *out, or nullptr when absent, null or
// "". A value of another type is refused.
bool read_text(fjson_object* value, const key_rule& k, char** out, char* msg) {
  if (fjson_object_get_type(value) != fjson_type_string) {
    return refuse(msg, "config: %s must be a string", k.name);
  }
  // A path cannot hold a NUL byte: text that starts with one ("\u0000...")
  // is as unset as "", so no field ever holds an empty string.
  const char* text = fjson_object_get_string(value);
  if (text[0] == '\0') {
    *out = nullptr;
    return true;
  }
  *out = strdup(text);
  if (*out == nullptr) return refuse(msg, "out of memory");
  return true;
}

bool store(const key_rule& k, fjson_object* value, config_record* out,
           char* msg) {
  switch (k.type) {
    case kind::listen:
      return read_listen(value, k, out, msg);
    case kind::tlp:
      return read_tlp(value, k, &(out->*k.i32), msg);
    case kind::text:
      return read_text(value, k, &(out->*k.text), msg);
    case kind::boolean:
      return read_boolean(value, k, &(out->*k.i32), msg);
    case kind::integer: {
      uint64_t v = 0;
      if (!read_integer(value, k, &v, msg)) return false;
      // The upper bounds fit every field, so the narrowing never cuts.
      if (k.u64) {
        out->*k.u64 = v;
      } else {
        out->*k.u32 = static_cast<uint32_t>(v);
      }
      return true;
    }
  }
  return true;
}

// Every member name before any value: an unknown key wins over a bad value
// of a known one.
bool names_known(fjson_object* root, char* msg) {
  fjson_object_iterator it = fjson_object_iter_begin(root);
  fjson_object_iterator end = fjson_object_iter_end(root);
  while (!fjson_object_iter_equal(&it, &end)) {
    const char* name = fjson_object_iter_peek_name(&it);
    if (!is_known(name)) {
      return refuse(msg, "config: unknown key \"%s\"", name);
    }
    fjson_object_iter_next(&it);
  }
  return true;
}

// The values in table order, then the rules between keys.
bool read_values(fjson_object* root, config_record* out, char* msg) {
  for (const key_rule& k : keys) {
    fjson_object* value = present(root, k.name);
    if (value && !store(k, value, out, msg)) return false;
  }
  if (!out->thrt && !out->overlay && !out->prev) {
    return refuse(msg, "config: set at least one of thrt, overlay, prev");
  }
  if (!out->keys) {
    return refuse(msg, "config: keys (the API key file) is required");
  }
  if (!out->tls_cert != !out->tls_key) {
    return refuse(msg, "config: tls_cert and tls_key go together");
  }
  if (out->tls_priorities && !out->tls_cert) {
    return refuse(msg,
                  "config: tls_priorities is set but tls_cert and tls_key are "
                  "not");
  }
  return true;
}

}  // namespace

bool parse_config(const char* path, const char* text, config_record* out,
                  char* msg) {
  set_defaults(out);
  msg[0] = '\0';
  fjson_object* root = fjson_tokener_parse(text);
  if (!root || fjson_object_get_type(root) != fjson_type_object) {
    if (root) fjson_object_put(root);
    return refuse(msg, "config: %s is not a JSON object", path);
  }
  const bool ok = names_known(root, msg) && read_values(root, out, msg);
  fjson_object_put(root);
  if (!ok) free_config_texts(out);
  return ok;
}

void free_config_texts(config_record* record) {
  for (const key_rule& k : keys) {
    if (k.type != kind::text) continue;
    free(record->*k.text);
    record->*k.text = nullptr;
  }
}

void load_config(const char* path) {
  char msg[config_msg_size];
  char* text = read_whole_file(path, config_limit_bytes, nullptr, nullptr, msg);
  if (!text) die("config: %s", msg);
  const bool ok = parse_config(path, text, &config, msg);
  free(text);
  if (!ok) die("%s", msg);
}
