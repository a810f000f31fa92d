// The text renderer must print exactly what libfastjson's plain form makes
// of the same reply built as an object tree. The tree builders below are
// the definition: random results, grants, prevalence and value bytes are
// rendered both ways and the bytes compared. (Feed names need a snapshot;
// the end-to-end tests show them.)
#include <ctype.h>
#include <gtest/gtest.h>
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "common/json_text.h"
#include "common/vocab.h"
#include "http/indicator.h"
#include "http/render.h"
#include "http/visibility.h"

namespace {

// ---- The lookup answer as an object tree.

fjson_object* name_array(uint32_t bits, uint32_t width,
                         const char* (*name_of)(uint32_t)) {
  // Walks the low `width` bits in order. It passes name_of the isolated bit, or 0 when the bit is
  // clear, and adds each non-null name, so the names follow bit order.
  fjson_object* names = fjson_object_new_array();
  for (uint32_t i = 0; i < width; ++i) {
    const char* name = name_of(bits & (1u << i));
    if (name != nullptr)
      fjson_object_array_add(names, fjson_object_new_string(name));
  }
  return names;
}

// Walks feed bits 0 to 63 in order and skips set bits that havrel_feed_name names as null. The
// tests here pass a null snapshot.
fjson_object* feed_names(const havrel_snapshot* snapshot, uint64_t feeds) {
  fjson_object* names = fjson_object_new_array();
  for (uint32_t i = 0; i < 64; ++i) {
    if (!(feeds & (uint64_t{1} << i))) continue;
    const char* name = havrel_feed_name(snapshot, i);
    if (name != nullptr)
      fjson_object_array_add(names, fjson_object_new_string(name));
  }
  return names;
}

// Key order is type, confidence, then marking and provider, then the separate feed object.
// Marking, provider and feed appear only when the threat part is visible. Marking also needs a
// name from tlp_name, printed upper-case, so "green" becomes "GREEN".
void add_threat(fjson_object* object, const havrel_snapshot* snapshot,
                const havrel_result& result, const visibility& v,
                indicator_type type) {
  fjson_object* threat = fjson_object_new_object();
  fjson_object* indicator = fjson_object_new_object();
  fjson_object_object_add(indicator, "type",
                          fjson_object_new_string(lookup_type_name(type)));
  fjson_object_object_add(
      indicator, "confidence",
      fjson_object_new_string(confidence_word(v.shown_confidence)));
  if (v.threat) {
    const char* name = tlp_name(result.tlp);
    if (name != nullptr) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      fjson_object* marking = fjson_object_new_object();
      fjson_object_object_add(marking, "tlp",
                              fjson_object_new_string(upper.c_str()));
      fjson_object_object_add(indicator, "marking", marking);
    }
    fjson_object_object_add(indicator, "provider",
                            feed_names(snapshot, result.feeds));
  }
  fjson_object_object_add(threat, "indicator", indicator);
  if (v.threat) {
    fjson_object* feed = fjson_object_new_object();
    fjson_object_object_add(feed, "name", feed_names(snapshot, result.feeds));
    fjson_object_object_add(threat, "feed", feed);
  }
  fjson_object_object_add(object, "threat", threat);
}

// The key is added only when parse_stored_array returns an object, so stored texts it rejects
// leave the key out.
void add_stored(fjson_object* object, const char* name, const char* text,
                uint32_t length) {
  fjson_object* array = parse_stored_array(text, length);
  if (array != nullptr) fjson_object_object_add(object, name, array);
}

// Holds the confidence as a JSON integer under "confidence", shared by the cti, restricted and
// overlay parts.
fjson_object* confidence_object(uint32_t confidence) {
  fjson_object* o = fjson_object_new_object();
  fjson_object_object_add(o, "confidence", fjson_object_new_int(confidence));
  return o;
}

// Builds "havrel" in a fixed key order: cti, restricted, overlay, tags, overlay_tags, disposition,
// prevalence, private. Each part depends on its own grant in the visibility, except the private
// mark, which shows whatever the grants.
void add_block(fjson_object* object, const havrel_snapshot* snapshot,
               const havrel_result& result, const visibility& v,
               const havrel_prevalence_result* prevalence) {
  fjson_object* block = fjson_object_new_object();
  if (v.threat) {
    fjson_object* cti = confidence_object(result.confidence);
    fjson_object_object_add(cti, "categories",
                            name_array(result.categories, 16, category_name));
    fjson_object_object_add(cti, "tlp",
                            name_array(result.tlp, 8, tlp_bit_name));
    fjson_object_object_add(cti, "feeds", feed_names(snapshot, result.feeds));
    add_stored(cti, "labels", result.labels, result.labels_len);
    fjson_object_object_add(block, "cti", cti);
  }
  if (v.restricted)
    fjson_object_object_add(block, "restricted",
                            confidence_object(result.restricted_confidence));
  if (v.overlay) {
    fjson_object* o = confidence_object(result.overlay_confidence);
    fjson_object_object_add(
        o, "categories",
        name_array(result.overlay_categories, 16, category_name));
    fjson_object_object_add(block, "overlay", o);
  }
  // A removed hit shows no context even to a key holding the context grant.
  if (v.context && !(result.flags & HAVREL_HIT_REMOVED)) {
    add_stored(block, "tags", result.tags, result.tags_len);
    add_stored(block, "overlay_tags", result.overlay_tags,
               result.overlay_tags_len);
    if (result.flags & HAVREL_HIT_ALLOWED)
      fjson_object_object_add(block, "disposition",
                              fjson_object_new_string("allowed"));
    // With no prevalence result there is no prevalence block. count goes out as a 64-bit integer;
    // edges and sources as plain int.
    if (prevalence != nullptr) {
      fjson_object* o = fjson_object_new_object();
      fjson_object_object_add(o, "count",
                              fjson_object_new_int64(prevalence->count));
      fjson_object_object_add(o, "edges",
                              fjson_object_new_int(prevalence->edges));
      fjson_object_object_add(o, "sources",
                              fjson_object_new_int(prevalence->sources));
      fjson_object_object_add(block, "prevalence", o);
    }
  }
  if (result.flags & HAVREL_HIT_PRIVATE)
    fjson_object_object_add(block, "private", fjson_object_new_boolean(1));
  // An empty block is freed, not added, so a reply never holds "havrel":{}.
  if (fjson_object_object_length(block) > 0) {
    fjson_object_object_add(object, "havrel", block);
  } else {
    fjson_object_put(block);
  }
}

fjson_object* result_object(const havrel_snapshot* snapshot,
                            const shown_result& a) {
  fjson_object* object = fjson_object_new_object();
  // A negative status gives an object holding only the error text from havrel_strerror: no value,
  // no matched flag.
  if (a.status < 0) {
    fjson_object_object_add(object, "error",
                            fjson_object_new_string(havrel_strerror(a.status)));
    return object;
  }
  const havrel_result& result = *a.result;
  fjson_object_object_add(
      object, "value",
      fjson_object_new_string_len(a.value, static_cast<int>(a.length)));
  // The threat part appears only when some part is visible. The block is built either way, since
  // it can hold context or the private mark alone.
  indicator_type type = classify_indicator(&result, a.value, a.length);
  fjson_object_object_add(object, "matched",
                          fjson_object_new_boolean(a.shown.any));
  if (a.shown.any) add_threat(object, snapshot, result, a.shown, type);
  add_block(object, snapshot, result, a.shown, a.prevalence);
  return object;
}

// ---- The attribute record as an object tree.

void add_tag(fjson_object* tags, const std::string& name) {
  // Names of 320 bytes or more are dropped; 319 bytes is the longest kept.
  if (name.size() >= 320) return;
  fjson_object* tag = fjson_object_new_object();
  fjson_object_object_add(
      tag, "name",
      fjson_object_new_string_len(name.data(), static_cast<int>(name.size())));
  fjson_object_array_add(tags, tag);
}

// Confidence comes first and is always added, so every record has at least one tag. The threat
// tags follow: TLP, feeds in bit order, categories in bit order, labels. The restricted and
// overlay marks close the list.
void add_tags(fjson_object* tags, const havrel_snapshot* snapshot,
              const havrel_result& result, const visibility& v) {
  add_tag(tags,
          "havrel:confidence=\"" + std::to_string(v.shown_confidence) + "\"");
  if (v.threat) {
    const char* tlp = tlp_name(result.tlp);
    if (tlp != nullptr) add_tag(tags, std::string("tlp:") + tlp);
    for (uint32_t i = 0; i < 64; ++i) {
      const char* feed = havrel_feed_name(snapshot, i);
      if ((result.feeds & (uint64_t{1} << i)) && feed != nullptr)
        add_tag(tags, std::string("havrel:feed=\"") + feed + "\"");
    }
    for (uint32_t i = 0; i < 16; ++i) {
      const char* name = category_name(result.categories & (1u << i));
      if (name != nullptr)
        add_tag(tags, std::string("havrel:category=\"") + name + "\"");
    }
    // Only string elements of the labels array become tags; numbers and other types are skipped.
    fjson_object* labels = parse_stored_array(result.labels, result.labels_len);
    const size_t count =
        labels != nullptr ? size_t(fjson_object_array_length(labels)) : 0;
    for (size_t i = 0; i < count; ++i) {
      fjson_object* label = fjson_object_array_get_idx(labels, i);
      if (fjson_object_is_type(label, fjson_type_string))
        add_tag(tags, std::string(fjson_object_get_string(label),
                                  size_t(fjson_object_get_string_len(label))));
    }
    fjson_object_put(labels);
  }
  if (v.restricted) add_tag(tags, "havrel:restricted");
  if (v.overlay) add_tag(tags, "havrel:overlay");
}

// The four digest types get "Payload delivery"; every other type gets "Network activity". The
// remaining fields are fixed apart from type, value, timestamp and tags.
fjson_object* attribute_object(const havrel_snapshot* snapshot,
                               const havrel_lookup_item& item,
                               const havrel_result& result, const visibility& v,
                               const char* timestamp) {
  indicator_type type = classify_indicator(&result, item.value, item.length);
  bool payload = type == INDICATOR_MD5 || type == INDICATOR_SHA1 ||
                 type == INDICATOR_SHA256 || type == INDICATOR_SHA512;
  fjson_object* o = fjson_object_new_object();
  auto add_string = [o](const char* name, const char* value) {
    fjson_object_object_add(o, name, fjson_object_new_string(value));
  };
  add_string("id", "0");
  add_string("event_id", "0");
  add_string("object_id", "0");
  add_string("type", search_type_name(type));
  add_string("category", payload ? "Payload delivery" : "Network activity");
  fjson_object_object_add(o, "to_ids", fjson_object_new_boolean(1));
  fjson_object_object_add(
      o, "value",
      fjson_object_new_string_len(item.value, static_cast<int>(item.length)));
  add_string("comment", "");
  fjson_object_object_add(o, "deleted", fjson_object_new_boolean(0));
  fjson_object_object_add(o, "disable_correlation",
                          fjson_object_new_boolean(0));
  add_string("timestamp", timestamp);
  fjson_object* tags = fjson_object_new_array();
  add_tags(tags, snapshot, result, v);
  fjson_object_object_add(o, "Tag", tags);
  return o;
}

// Takes ownership of the tree, prints it in libfastjson's plain form (flags 0), frees it and
// returns the text.
std::string printed(fjson_object* object) {
  std::string text = fjson_object_to_json_string_ext(object, 0);
  fjson_object_put(object);
  return text;
}

// ---- Random inputs.

const char* const stored_texts[] = {
    "",
    "[]",
    "[1,2.5,-3e2]",
    R"(["a\/b","\u00e9\n",null])",
    "{\"a\":1}",
    "[1,",
    "not json",
    R"([{"k":[true,false]}])",
    " [ 7 ] ",
    "\"text\"",
    "[\"x\"] tail",
    R"(["ctl\u0001\u001f","q\"b\\",""])",
    // Arrays already in the printed form, and near misses of it.
    R"(["malware","c2 server",""])",
    R"(["a"])",
    R"([""])",
    R"(["a", "b"])",
    R"(["a",])",
    R"(["a"]])",
    R"(["a/b"])",
    R"(["a","b)",
    "[\"caf\xc3\xa9\"]",
    "[\"del\x7f\"]",
};

// The fixed seed makes each run repeat the same inputs; both tests start from it.
struct random_case {
  std::mt19937_64 rng{12345};

  uint8_t byte() { return static_cast<uint8_t>(rng()); }

  const char* stored() { return stored_texts[rng() % std::size(stored_texts)]; }

  // max_tlp is 0 to 3, and the restricted and context grants are each on or off at random.
  api_key key() {
    api_key k{};
    strcpy(k.name, "k");
    k.max_tlp = static_cast<int32_t>(rng() % 4);
    k.restricted = static_cast<int32_t>(rng() % 2);
    k.context = static_cast<int32_t>(rng() % 2);
    return k;
  }

  // flags keep the low seven bits and record_flags the low two. Each stored text comes from the
  // table with its length from strlen, so the empty entry gives length 0.
  havrel_result result() {
    havrel_result r{};
    r.kind = static_cast<uint8_t>(rng() % 3);
    r.flags = byte() & 0x7f;
    r.record_flags = byte() & 3;
    r.confidence = byte();
    r.restricted_confidence = byte();
    r.tlp = byte();
    r.categories = static_cast<uint16_t>(rng());
    r.feeds = rng();
    // Two times in three the overlay confidence and categories stay 0, as for records with no
    // overlay listing.
    r.overlay_confidence = rng() % 3 ? 0 : byte();
    r.overlay_categories = rng() % 3 ? 0 : static_cast<uint16_t>(rng());
    for (auto [text, length] :
         {std::pair{&r.tags, &r.tags_len}, std::pair{&r.labels, &r.labels_len},
          std::pair{&r.overlay_tags, &r.overlay_tags_len}}) {
      *text = stored();
      *length = static_cast<uint32_t>(strlen(*text));
    }
    return r;
  }

  std::string value() {
    // One value in eight is 32 'a' characters. The rest are 1 to 40 bytes: three in four printable
    // (0x20 to 0x7e), the others any byte from 1 to 255, never NUL.
    if (rng() % 8 == 0) return std::string(32, 'a');  // a digest
    std::string v;
    size_t length = 1 + rng() % 40;
    for (size_t i = 0; i < length; ++i) {
      // Mostly printable, with escapes, '/', ':', '@' and high bytes.
      uint8_t c = rng() % 4 ? static_cast<uint8_t>(0x20 + rng() % 0x5f)
                            : static_cast<uint8_t>(1 + rng() % 255);
      v.push_back(static_cast<char>(c));
    }
    return v;
  }

  havrel_prevalence_result prevalence() {
    havrel_prevalence_result p{};
    // count is either a full 64-bit number or under 100. edges and sources are each 0 one time in
    // three.
    if (rng() % 4 == 0) return p;  // never seen, the usual answer
    p.count = rng() % 2 ? rng() : rng() % 100;
    p.edges = rng() % 3 ? static_cast<uint32_t>(rng()) : 0;
    p.sources = rng() % 3 ? static_cast<uint32_t>(rng()) : 0;
    return p;
  }
};

TEST(ResultText, MatchesTheSerialisedResultObject) {
  random_case random;
  for (int round = 0; round < 20000; ++round) {
    // The TLP given to unmarked records is drawn anew each round, 0 to 3, and passed to
    // compute_visibility.
    const int unmarked_tlp = static_cast<int>(random.rng() % 4);
    api_key key = random.key();
    havrel_result r = random.result();
    std::string value = random.value();
    // One status in ten is an error from -1 to -8; the rest are 0 or 1.
    int status = random.rng() % 10 == 0
                     ? -static_cast<int>(1 + random.rng() % 8)
                     : static_cast<int>(random.rng() % 2);
    havrel_prevalence_result prevalence = random.prevalence();
    // shown starts empty and is computed only for non-negative statuses; prevalence is attached in
    // half the rounds.
    shown_result answer{value.data(), value.size(), &r, status, {}, nullptr};
    if (status >= 0) answer.shown = compute_visibility(key, r, unmarked_tlp);
    if (random.rng() % 2) answer.prevalence = &prevalence;

    std::string text;
    append_result(&text, nullptr, answer);
    // The text is compared byte for byte, and the round number locates a failing input.
    ASSERT_EQ(text, printed(result_object(nullptr, answer)))
        << "round " << round;
  }
}

TEST(ResultText, AttributeRecordMatchesTheSerialisedObject) {
  random_case random;
  std::string long_label = "[\"" + std::string(319, 'x') + "\",\"" +
                           std::string(320, 'y') + "\",\"short\",7]";
  for (int round = 0; round < 5000; ++round) {
    api_key key = random.key();
    havrel_result r = random.result();
    // Every 50th round uses labels holding a 319-byte string, a 320-byte one, a short one and a
    // number, which exercises the length cut-off and the dropping of non-strings.
    if (round % 50 == 0) {
      r.labels = long_label.c_str();
      r.labels_len = static_cast<uint32_t>(long_label.size());
    }
    visibility v = compute_visibility(key, r, random.rng() % 4);
    std::string value = random.value();
    havrel_lookup_item item{value.data(), value.size()};
    char timestamp[24];
    // Timestamps run from -1 to 3999999998, which fits in the 24-byte buffer.
    snprintf(timestamp, sizeof timestamp, "%lld",
             static_cast<long long>(random.rng() % 4000000000u) - 1);

    std::string text;
    append_attribute(&text, nullptr, item, r, v, timestamp);
    ASSERT_EQ(text, printed(attribute_object(nullptr, item, r, v, timestamp)))
        << "round " << round;
  }
}

TEST(ResultText, StringEscapes) {
  std::string all;
  // Every byte from 1 to 255 in one string, held against the library's escaping.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  fjson_object* s = fjson_object_new_string_len(all.data(), int(all.size()));
  std::string text;
  append_json_string(&text, all.data(), all.size());
  EXPECT_EQ(text, fjson_object_to_json_string_ext(s, 0));
  fjson_object_put(s);

  // Texts are scanned a word at a time: one byte of each kind at every
  // place of the first words and of a short tail, the NUL (where the text
  // ends) included, held against the library.
  const char kinds[] = {'"', '\\',   '/',    '\n',   '\x01', '\x1f',
                        ' ', '\x7f', '\x80', '\xff', '\0'};
  // Lengths 0 to 19; length 0 runs no inner step.
  for (size_t length = 0; length <= 19; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char kind : kinds) {
        std::string plain(length, 'a');
        plain[at] = kind;
        // Expected: the library's text for the bytes before a NUL.
        fjson_object* expected = fjson_object_new_string(plain.c_str());
        // got starts as "x" to prove the text is appended after existing contents, not written
        // over them.
        std::string got = "x";
        append_json_string(&got, plain.data(), plain.size());
        EXPECT_EQ(got, "x" + std::string(
                                 fjson_object_to_json_string_ext(expected, 0)))
            << length << " " << at << " " << int(kind);
        fjson_object_put(expected);
      }
    }
  }
}

TEST(ResultText, ErrorObjects) {
  // The messages include one that needs escaping of '/', quotes and a newline, and an empty one.
  const char* messages[] = {"no value", "a/b \"quoted\"\n", ""};
  for (const char* message : messages) {
    fjson_object* object = fjson_object_new_object();
    fjson_object_object_add(object, "error", fjson_object_new_string(message));
    std::string text;
    append_error(&text, message);
    EXPECT_EQ(text, printed(object)) << message;
  }
}

}  // namespace
