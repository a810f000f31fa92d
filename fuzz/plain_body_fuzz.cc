// The in-place reading of plain request bodies against the JSON library:
// whatever body the scanner takes, the library must read as an object with
// that one member holding exactly the same strings. The first byte picks
// the member name and the value limit; the rest is the body.
#include <libfastjson/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "http/batch.h"
#include "http/plain_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* member = (data[0] & 1) != 0 ? "value" : "values";
  const size_t limit = 1 + (data[0] >> 1);
  // A copy of its own, so that a read past the end is caught.
  const size_t length = size - 1;
  char* body = static_cast<char*>(malloc(length != 0 ? length : 1));
  if (body == nullptr) return 0;
  memcpy(body, data + 1, length);

  std::vector<havrel_lookup_item> items(limit);
  const size_t count =
      scan_plain_body(body, length, member, limit, items.data());
  if (scan_plain_body(body, length, member, limit, nullptr) != count) abort();
  if (count != 0) {
    if (count > limit) abort();
    fjson_object* root = parse_body(body, length);
    if (root == nullptr) abort();
    fjson_object* array = nullptr;
    if (fjson_object_object_length(root) != 1 ||
        !fjson_object_object_get_ex(root, member, &array) ||
        !fjson_object_is_type(array, fjson_type_array) ||
        size_t(fjson_object_array_length(array)) != count)
      abort();
    for (size_t i = 0; i < count; ++i) {
      fjson_object* item = fjson_object_array_get_idx(array, int(i));
      if (!fjson_object_is_type(item, fjson_type_string)) abort();
      const size_t n = size_t(fjson_object_get_string_len(item));
      if (n != items[i].length ||
          memcmp(fjson_object_get_string(item), items[i].value, n) != 0 ||
          items[i].value < body || items[i].value + n > body + length)
        abort();
    }
    fjson_object_put(root);
  }
  free(body);
  return 0;
}
