// The text renderer of the batch reply must print exactly what serialising
// the result object prints: random results, keys and value bytes, rendered
// both ways. (Feed names and prevalence need a snapshot; the end-to-end
// tests compare them through POST against GET.)
#include "http/result_text.h"

#include <gtest/gtest.h>
#include <libfastjson/json.h>
#include <string.h>

#include <random>
#include <string>

#include "common/json_text.h"
#include "http/endpoints.h"

namespace {

const char* const stored_texts[] = {
    "",          "[]",       "[1,2.5,-3e2]", R"(["a\/b","\u00e9\n",null])",
    "{\"a\":1}", "[1,",      "not json",     R"([{"k":[true,false]}])",
    " [ 7 ] ",   "\"text\"", "[\"x\"] tail",
};

TEST(ResultText, MatchesTheSerialisedResultObject) {
  std::mt19937_64 rng(12345);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  for (int round = 0; round < 20000; ++round) {
    const int unmarked_tlp = static_cast<int>(rng() % 4);
    api_key key{};
    strcpy(key.name, "k");
    key.max_tlp = static_cast<int32_t>(rng() % 4);
    key.restricted = static_cast<int32_t>(rng() % 2);
    key.context = static_cast<int32_t>(rng() % 2);

    havrel_result r{};
    r.kind = static_cast<uint8_t>(rng() % 3);
    r.flags = byte() & 0x7f;
    r.record_flags = byte() & 3;
    r.confidence = byte();
    r.restricted_confidence = byte();
    r.tlp = byte();
    r.categories = static_cast<uint16_t>(rng());
    r.feeds = rng();
    r.overlay_confidence = rng() % 3 ? 0 : byte();
    r.overlay_categories = rng() % 3 ? 0 : static_cast<uint16_t>(rng());
    const char* tags = stored_texts[rng() % std::size(stored_texts)];
    const char* labels = stored_texts[rng() % std::size(stored_texts)];
    const char* overlay_tags = stored_texts[rng() % std::size(stored_texts)];
    r.tags = tags;
    r.tags_len = static_cast<uint32_t>(strlen(tags));
    r.labels = labels;
    r.labels_len = static_cast<uint32_t>(strlen(labels));
    r.overlay_tags = overlay_tags;
    r.overlay_tags_len = static_cast<uint32_t>(strlen(overlay_tags));

    std::string value;
    size_t length = 1 + rng() % 40;
    for (size_t i = 0; i < length; ++i) {
      // Mostly printable, with escapes, '/', ':', '@' and high bytes.
      uint8_t c = rng() % 4 ? static_cast<uint8_t>(0x20 + rng() % 0x5f)
                            : static_cast<uint8_t>(1 + rng() % 255);
      value.push_back(static_cast<char>(c));
    }
    if (rng() % 8 == 0) value = std::string(32, 'a');  // a digest
    int status = rng() % 10 == 0 ? -static_cast<int>(1 + rng() % 8)
                                 : static_cast<int>(rng() % 2);

    fjson_object* object = result_object(nullptr, key, unmarked_tlp,
                                         value.data(), value.size(), r, status);
    ASSERT_NE(object, nullptr);
    std::string expected = fjson_object_to_json_string_ext(object, 0);
    fjson_object_put(object);
    std::string text;
    append_result_text(&text, nullptr, key, unmarked_tlp, value.data(),
                       value.size(), r, status);
    ASSERT_EQ(text, expected) << "round " << round;
  }
}

TEST(ResultText, StringEscapes) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  fjson_object* s = fjson_object_new_string_len(all.data(), int(all.size()));
  std::string text;
  append_json_string(&text, all.data(), all.size());
  EXPECT_EQ(text, fjson_object_to_json_string_ext(s, 0));
  fjson_object_put(s);
}

}  // namespace
