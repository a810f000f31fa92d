// One attribute record of the attribute search: fixed members in the order
// the outside platform's clients expect, then the tags. A tag is its name
// whole or not at all: a name of tag_name_limit bytes or more is left out,
// never cut.
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>

#include "common/vocab.h"
#include "http/indicator.h"
#include "http/json_append.h"
#include "http/render.h"

namespace {

// A tag name may be at most 319 bytes, because add drops any name whose length reaches the buffer
// size. The buffer is never NUL-terminated: the length is passed on explicitly.
constexpr size_t tag_name_limit = 320;

// Appends {"name": prefix + value + suffix} to the tag list.
class tag_list {
 public:
  explicit tag_list(std::string* out) : out_(out) {}

  // Builds prefix + value + suffix in a stack buffer. The total length is checked before anything
  // is copied or written, so a dropped tag leaves no trace, not even a comma. Example: the prefix
  // havrel:feed=\" is 13 bytes and the suffix is 1, so a 305-byte feed name gives 319 and is kept,
  // while a 306-byte one gives 320 and is left out.
  void add(const char* prefix, const char* value, size_t value_length,
           const char* suffix) {
    char name[tag_name_limit];
    size_t prefix_length = strlen(prefix);
    size_t suffix_length = strlen(suffix);
    size_t length = prefix_length + value_length + suffix_length;
    if (length >= sizeof name) return;
    memcpy(name, prefix, prefix_length);
    memcpy(name + prefix_length, value, value_length);
    memcpy(name + prefix_length + value_length, suffix, suffix_length);
    if (!first_) out_->push_back(',');
    first_ = false;
    out_->append("{\"name\":");
    append_json_string(out_, name, length);
    out_->push_back('}');
  }
  // A bare name with no prefix or suffix, under the same length limit.
  void add(const char* name) { add("", name, strlen(name), ""); }

 private:
  std::string* out_;
  // Shared by every add on this list, so tags from append_tags and add_threat_tags get their
  // commas right in any mix.
  bool first_ = true;
};

void add_label_tags(tag_list* tags, const havrel_result& result) {
  // An absent, unparsable or non-array labels text adds no tags.
  fjson_object* labels = parse_stored_array(result.labels, result.labels_len);
  if (labels == nullptr) return;
  size_t n = fjson_object_array_length(labels);
  for (size_t i = 0; i < n; ++i) {
    fjson_object* label = fjson_object_array_get_idx(labels, i);
    // Elements that are not strings are skipped. The library's own length is used, so a label is
    // copied whole rather than up to its first NUL.
    if (!fjson_object_is_type(label, fjson_type_string)) continue;
    tags->add("", fjson_object_get_string(label),
              size_t(fjson_object_get_string_len(label)), "");
  }
  fjson_object_put(labels);
}

void add_threat_tags(tag_list* tags, const havrel_snapshot* snapshot,
                     const havrel_result& result) {
  const char* tlp = tlp_name(result.tlp);
  // The TLP name is used as tlp_name returns it, without changing its case.
  if (tlp != nullptr) tags->add("tlp:", tlp, strlen(tlp), "");
  // One tag per set feed bit, lowest bit first. A set bit whose feed has no name is skipped.
  for (uint32_t i = 0; i < 64; ++i) {
    if (!(result.feeds & (uint64_t{1} << i))) continue;
    const char* feed = havrel_feed_name(snapshot, i);
    if (feed != nullptr) tags->add("havrel:feed=\"", feed, strlen(feed), "\"");
  }
  // Each of the 16 low bits is passed on its own, so a clear bit passes 0. Only a non-null name
  // adds a tag.
  for (uint32_t i = 0; i < 16; ++i) {
    const char* name = category_name(result.categories & (1u << i));
    if (name != nullptr)
      tags->add("havrel:category=\"", name, strlen(name), "\"");
  }
  // Label tags always come last, after the feed and category tags.
  add_label_tags(tags, result);
}

void append_tags(std::string* out, const havrel_snapshot* snapshot,
                 const havrel_result& result, const visibility& v) {
  tag_list tags(out);
  char number[16];
  // For a 32-bit unsigned int, %u prints at most 10 digits, which fits well inside the 16 bytes.
  int n = snprintf(number, sizeof number, "%u", v.shown_confidence);
  // The confidence tag is always first and always present, even when no other part is visible.
  tags.add("havrel:confidence=\"", number, size_t(n), "\"");
  if (v.threat) add_threat_tags(&tags, snapshot, result);
  if (v.restricted) tags.add("havrel:restricted");
  if (v.overlay) tags.add("havrel:overlay");
}

}  // namespace

void append_attribute(std::string* out, const havrel_snapshot* snapshot,
                      const havrel_lookup_item& item,
                      const havrel_result& result, const visibility& shown,
                      const char* timestamp) {
  indicator_type type = classify_indicator(&result, item.value, item.length);
  // The four hash types are filed under "Payload delivery"; every other type falls under "Network
  // activity".
  bool payload = type == INDICATOR_MD5 || type == INDICATOR_SHA1 ||
                 type == INDICATOR_SHA256 || type == INDICATOR_SHA512;
  // The ids are fixed "0" strings in every record.
  out->append(R"({"id":"0","event_id":"0","object_id":"0","type":)");
  append_cstring(out, search_type_name(type));
  out->append(payload ? R"(,"category":"Payload delivery")"
                      : R"(,"category":"Network activity")");
  out->append(R"(,"to_ids":true,"value":)");
  append_json_string(out, item.value, item.length);
  out->append(
      R"(,"comment":"","deleted":false,"disable_correlation":false,"timestamp":)");
  // The timestamp is escaped as a JSON string, so it must be non-null, NUL-terminated text.
  append_cstring(out, timestamp);
  out->append(R"(,"Tag":[)");
  append_tags(out, snapshot, result, shown);
  // Closes both the Tag array and the record opened above.
  out->append("]}");
}
