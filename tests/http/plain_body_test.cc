// The in-place reading of plain request bodies, held against the JSON
// library: every body the scanner takes must parse there to one member
// holding the same strings, and everything unusual must be left to it.
#include "http/plain_body.h"

#include <gtest/gtest.h>
#include <libfastjson/json.h>

#include <string>
#include <vector>

#include "http/batch.h"

namespace {

using values = std::vector<std::string>;

// The strings of the body's `member` as the library reads them, or false
// when the body is not an object with that one member holding strings.
bool library_values(const std::string& body, const char* member, values* out) {
  fjson_object* root = parse_body(body.data(), body.size());
  if (root == nullptr) return false;
  fjson_object* array = nullptr;
  bool ok = fjson_object_object_length(root) == 1 &&
            fjson_object_object_get_ex(root, member, &array) &&
            fjson_object_is_type(array, fjson_type_array);
  for (int i = 0; ok && i < fjson_object_array_length(array); ++i) {
    fjson_object* item = fjson_object_array_get_idx(array, i);
    ok = fjson_object_is_type(item, fjson_type_string);
    if (ok)
      out->emplace_back(fjson_object_get_string(item),
                        size_t(fjson_object_get_string_len(item)));
  }
  fjson_object_put(root);
  return ok;
}

TEST(plain_body, takes_the_plain_shape_and_leaves_the_rest) {
  struct body_case {
    std::string body;
    size_t limit;
    values expected;  // empty: left to the library
  };
  const std::string long_value = "0123456789abcdef/xyz~ !#$%&'()*+-.";
  const body_case cases[] = {
      {R"({"values":["198.51.100.7","example.com"]})",
       10,
       {"198.51.100.7", "example.com"}},
      {" \r\n\t{ \"values\" :\n[ \"a\" ,\t\"\" ] }\r\n ", 10, {"a", ""}},
      {"{\"values\":[\"" + long_value + "\",\"" + long_value + "\"]}",
       10,
       {long_value, long_value}},
      {R"({"values":["a","b","c"]})", 3, {"a", "b", "c"}},
      // Over the limit: the library's path gives the message.
      {R"({"values":["a","b","c"]})", 2, {}},
      {R"({"values":[]})", 10, {}},
      {R"({"values":"a"})", 10, {}},
      {R"({"values":["a\"b"]})", 10, {}},
      {R"({"values":["a\u0041"]})", 10, {}},
      {R"({"valu\u0065s":["a"]})", 10, {}},
      {"{\"values\":[\"caf\xc3\xa9\"]}", 10, {}},
      {"{\"values\":[\"a\tb\"]}", 10, {}},
      {"{\"values\":[\"a\x7f\"]}", 10, {}},
      {R"({"values":["a"],"other":1})", 10, {}},
      {R"({"other":1,"values":["a"]})", 10, {}},
      {R"({"value":["a"]})", 10, {}},
      {R"({"values":["a",]})", 10, {}},
      {R"({"values":["a" "b"]})", 10, {}},
      {R"({"values":["a",1]})", 10, {}},
      {R"({"values":["a"]])", 10, {}},
      {R"({"values":["a"])", 10, {}},
      {R"({"values":["a)", 10, {}},
      {R"({"values":["a"]}x)", 10, {}},
      {std::string("{\"values\":[\"a\"]}\0", 17), 10, {}},
      {"\f{\"values\":[\"a\"]}", 10, {}},
      {R"(["a"])", 10, {}},
      {"", 10, {}},
  };
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<havrel_lookup_item> items(c.limit);
    const size_t count = scan_plain_body(c.body.data(), c.body.size(), "values",
                                         c.limit, items.data());
    ASSERT_EQ(count, c.expected.size());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(items[i].value, items[i].length), c.expected[i]);
      // In place: the texts point into the body.
      EXPECT_GE(items[i].value, c.body.data());
      EXPECT_LE(items[i].value + items[i].length,
                c.body.data() + c.body.size());
    }
    EXPECT_EQ(scan_plain_body(c.body.data(), c.body.size(), "values", c.limit,
                              nullptr),
              count);
    if (count != 0) {
      values library;
      ASSERT_TRUE(library_values(c.body, "values", &library));
      EXPECT_EQ(library, c.expected);
    }
  }
}

TEST(plain_body, a_stop_byte_anywhere_in_a_word) {
  // Strings are scanned eight bytes at a time: a byte that ends the plain
  // run is caught at every place of a word and of the tail, and a clean
  // string of any length ends at its closing quote.
  const char stops[] = {'\\', '\t', '\x01', '\x7f', '\x80', '\xff'};
  for (size_t length = 0; length <= 20; ++length) {
    SCOPED_TRACE(length);
    const std::string clean(length, 'v');
    const std::string body = R"({"values":[")" + clean + R"(","x"]})";
    havrel_lookup_item items[2];
    ASSERT_EQ(scan_plain_body(body.data(), body.size(), "values", 2, items),
              2u);
    EXPECT_EQ(std::string(items[0].value, items[0].length), clean);
    EXPECT_EQ(std::string(items[1].value, items[1].length), "x");
    for (size_t at = 0; at < length; ++at) {
      for (char stop : stops) {
        std::string bad = body;
        bad[12 + at] = stop;
        EXPECT_EQ(scan_plain_body(bad.data(), bad.size(), "values", 2, items),
                  0u)
            << at << " " << int(stop);
      }
    }
  }
}

}  // namespace
