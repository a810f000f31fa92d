// The configuration file: one JSON object, read once at start-up.
//
// The order of the checks is part of the interface: unknown member names are
// reported before any value is looked at, and the 21 known keys are read in
// the order of `keys` below, so a file with several bad values always
// reports the first of them in that order, whatever the order in the file.
// Every problem ends the process through die(); nothing is freed first.
#include "daemon/config.h"

#include <libfastjson/json.h>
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
  char** text;
  uint32_t* u32;
  uint64_t* u64;
  int32_t* i32;
};

constexpr key_rule text_key(const char* name, char** field) {
  return {name, kind::text, 0, 0, field, nullptr, nullptr, nullptr};
}
constexpr key_rule int_key(const char* name, unsigned long long lower,
                           unsigned long long upper, uint32_t* field) {
  return {name, kind::integer, lower, upper, nullptr, field, nullptr, nullptr};
}
constexpr key_rule bool_key(const char* name, int32_t* field) {
  return {name, kind::boolean, 0, 0, nullptr, nullptr, nullptr, field};
}

// Table order: the order of reading and testing.
constexpr key_rule keys[] = {
    {"listen", kind::listen, 0, 0, nullptr, nullptr, nullptr, nullptr},
    int_key("port", 1, 65535, &config.port),
    int_key("threads", 1, 256, &config.threads),
    text_key("thrt", &config.thrt),
    text_key("overlay", &config.overlay),
    text_key("prev", &config.prev),
    bool_key("skip_private", &config.skip_private),
    int_key("reload_seconds", 0, 86400, &config.reload_seconds),
    text_key("keys", &config.keys),
    text_key("tls_cert", &config.tls_cert),
    text_key("tls_key", &config.tls_key),
    bool_key("allow_plaintext", &config.allow_plaintext),
    {"unmarked_tlp", kind::tlp, 0, 0, nullptr, nullptr, nullptr,
     &config.unmarked_tlp},
    int_key("max_batch", 1, 100000, &config.max_batch),
    {"max_body", kind::integer, 1024, 67108864, nullptr, nullptr,
     &config.max_body, nullptr},
    int_key("max_connections", 1, 65536, &config.max_connections),
    int_key("per_ip_connections", 0, 65536, &config.per_ip_connections),
    int_key("timeout_seconds", 1, 3600, &config.timeout_seconds),
    bool_key("access_log", &config.access_log),
    bool_key("map_files", &config.map_files),
    text_key("tls_priorities", &config.tls_priorities),
};
static_assert(sizeof(keys) / sizeof(keys[0]) == 21);

bool is_known(const char* name) {
  for (const key_rule& k : keys) {
    if (strcmp(k.name, name) == 0) return true;
  }
  return false;
}

void set_defaults() {
  config = config_record{};
  strcpy(config.listen, "127.0.0.1");
  config.port = 8470;
  config.threads = 4;
  config.skip_private = 1;
  config.reload_seconds = 30;
  config.allow_plaintext = 0;
  config.unmarked_tlp = 2;
  config.max_batch = 1000;
  config.max_body = 1048576;
  config.max_connections = 256;
  config.per_ip_connections = 32;
  config.timeout_seconds = 10;
  config.access_log = 0;
  config.map_files = 0;
}

// The value of `name`, or nullptr when absent or JSON null (the default
// applies then).
fjson_object* present(fjson_object* root, const char* name) {
  fjson_object* value = nullptr;
  if (!fjson_object_object_get_ex(root, name, &value)) return nullptr;
  if (fjson_object_get_type(value) == fjson_type_null) return nullptr;
  return value;
}

uint64_t read_integer(fjson_object* value, const key_rule& k) {
  if (fjson_object_get_type(value) != fjson_type_int) {
    die("config: %s must be an integer", k.name);
  }
  int64_t n = fjson_object_get_int64(value);
  if (n < 0 || static_cast<unsigned long long>(n) < k.lower ||
      static_cast<unsigned long long>(n) > k.upper) {
    die("config: %s must be between %llu and %llu", k.name, k.lower, k.upper);
  }
  return static_cast<uint64_t>(n);
}

int32_t read_boolean(fjson_object* value, const key_rule& k) {
  if (fjson_object_get_type(value) != fjson_type_boolean) {
    die("config: %s must be true or false", k.name);
  }
  return fjson_object_get_boolean(value) ? 1 : 0;
}

int32_t read_tlp(fjson_object* value, const key_rule& k) {
  if (fjson_object_get_type(value) != fjson_type_string) {
    die("config: %s must be a string", k.name);
  }
  const char* text = fjson_object_get_string(value);
  const size_t length = static_cast<size_t>(fjson_object_get_string_len(value));
  const int level = tlp_level_of_word(text, length);
  if (level >= 0) return level;
  die("config: unmarked_tlp must be clear, green, amber or red");
}

void read_listen(fjson_object* value, const key_rule& k) {
  if (fjson_object_get_type(value) != fjson_type_string) {
    die("config: %s must be a string", k.name);
  }
  const size_t length = static_cast<size_t>(fjson_object_get_string_len(value));
  if (length >= sizeof(config.listen)) die("config: listen is too long");
  memcpy(config.listen, fjson_object_get_string(value), length);
  config.listen[length] = '\0';
}

void store(const key_rule& k, fjson_object* root, fjson_object* value) {
  switch (k.type) {
    case kind::listen:
      read_listen(value, k);
      return;
    case kind::tlp:
      *k.i32 = read_tlp(value, k);
      return;
    case kind::text:
      *k.text = config_string(root, k.name);
      return;
    case kind::boolean:
      *k.i32 = read_boolean(value, k);
      return;
    case kind::integer: {
      // The upper bounds fit every field, so the narrowing never cuts.
      const uint64_t v = read_integer(value, k);
      if (k.u64) {
        *k.u64 = v;
      } else {
        *k.u32 = static_cast<uint32_t>(v);
      }
      return;
    }
  }
}

}  // namespace

char* config_string(fjson_object* root, const char* key) {
  fjson_object* value = present(root, key);
  if (!value) return nullptr;
  if (fjson_object_get_type(value) != fjson_type_string) {
    die("config: %s must be a string", key);
  }
  // A path cannot hold a NUL byte: text that starts with one ("\u0000...")
  // is as unset as "", so no field ever holds an empty string.
  const char* text = fjson_object_get_string(value);
  if (text[0] == '\0') return nullptr;
  char* copy = strdup(text);
  if (!copy) die("out of memory");
  return copy;
}

void load_config(const char* path) {
  char msg[msg_buffer_size];
  char* text = read_whole_file(path, config_limit_bytes, nullptr, nullptr, msg);
  if (!text) die("config: %s", msg);

  fjson_object* root = fjson_tokener_parse(text);
  free(text);
  if (!root || fjson_object_get_type(root) != fjson_type_object) {
    die("config: %s is not a JSON object", path);
  }

  // Every member name before any value: an unknown key wins over a bad
  // value of a known one.
  fjson_object_iterator it = fjson_object_iter_begin(root);
  fjson_object_iterator end = fjson_object_iter_end(root);
  while (!fjson_object_iter_equal(&it, &end)) {
    const char* name = fjson_object_iter_peek_name(&it);
    if (!is_known(name)) die("config: unknown key \"%s\"", name);
    fjson_object_iter_next(&it);
  }

  set_defaults();
  for (const key_rule& k : keys) {
    fjson_object* value = present(root, k.name);
    if (value) store(k, root, value);
  }
  fjson_object_put(root);

  if (!config.thrt && !config.overlay && !config.prev) {
    die("config: set at least one of thrt, overlay, prev");
  }
  if (!config.keys) die("config: keys (the API key file) is required");
  if (!config.tls_cert != !config.tls_key) {
    die("config: tls_cert and tls_key go together");
  }
  if (config.tls_priorities && !config.tls_cert) {
    die("config: tls_priorities is set but tls_cert and tls_key are not");
  }
}
