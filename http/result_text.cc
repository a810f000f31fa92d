// The text form of a result object. Every member, in the same order and
// under the same conditions as result_object (lookup_endpoints.cc); a test
// renders random results both ways and compares the bytes. Stored JSON texts
// (labels, tags, overlay tags) are parsed and printed by the JSON library
// itself, so their numbers and escapes come out exactly as it prints them.
#include "http/result_text.h"

#include <ctype.h>
#include <libfastjson/json.h>
#include <string.h>

#include <charconv>

#include "common/json_text.h"
#include "common/vocab.h"
#include "http/endpoints.h"
#include "http/indicator.h"
#include "http/visibility.h"

namespace {

void append_literal(std::string* out, const char* text) { out->append(text); }

// A uint64_t has at most 20 decimal digits, so the 24-byte buffer never makes to_chars fail, and
// its error code is not checked.
void append_uint(std::string* out, uint64_t value) {
  char digits[24];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

// `text` must be non-null and NUL-terminated. It is escaped by append_json_string.
void append_cstring(std::string* out, const char* text) {
  append_json_string(out, text, strlen(text));
}

// A stored JSON array, printed as the library prints it; nothing when the
// text is absent, does not parse or is no array.
void append_stored_array(std::string* out, const char* member, const char* text,
                         uint32_t length, bool* first) {
  // The member name and its comma are written only once printing has succeeded. A failed array
  // therefore leaves *first as it was.
  fjson_object* array = parse_stored_array(text, length);
  if (array == nullptr) return;
  // Flags 0 give the library's plain printing. The printed text belongs to the array, so it is
  // copied before the put below releases both.
  const char* printed = fjson_object_to_json_string_ext(array, 0);
  if (printed != nullptr) {
    if (!*first) out->push_back(',');
    *first = false;
    append_cstring(out, member);
    out->push_back(':');
    out->append(printed);
  }
  fjson_object_put(array);
}

// Feed bits are visited from 0 to 63. Bits without a name are skipped, and no set bits gives "[]".
void append_feed_names(std::string* out, const havrel_snapshot* snapshot,
                       uint64_t feeds) {
  out->push_back('[');
  bool first = true;
  for (uint32_t i = 0; i < 64; ++i) {
    if (!(feeds & (uint64_t{1} << i))) continue;
    const char* name = havrel_feed_name(snapshot, i);
    if (name == nullptr) continue;
    if (!first) out->push_back(',');
    first = false;
    append_cstring(out, name);
  }
  out->push_back(']');
}

template <typename Name>
void append_bit_names(std::string* out, uint32_t bits, uint32_t width,
                      Name name_of) {
  out->push_back('[');
  bool first = true;
  // Every bit below `width` is tried. A clear bit passes 0 to name_of, and null names are skipped.
  // Example: bits 0b101 with width 8 calls name_of(1), name_of(0), name_of(4), then five more
  // times with 0.
  for (uint32_t i = 0; i < width; ++i) {
    const char* name = name_of(bits & (1u << i));
    if (name == nullptr) continue;
    if (!first) out->push_back(',');
    first = false;
    append_cstring(out, name);
  }
  out->push_back(']');
}

void append_threat(std::string* out, const havrel_snapshot* snapshot,
                   const havrel_result& result, const visibility& v,
                   indicator_type type) {
  // Reached only when v.any is set. The indicator type and the shown confidence are always present
  // then.
  append_literal(out, ",\"threat\":{\"indicator\":{\"type\":");
  append_cstring(out, lookup_type_name(type));
  append_literal(out, ",\"confidence\":");
  append_cstring(out, confidence_word(v.shown_confidence));
  // The marking and the provider appear only with the threat part.
  if (v.threat) {
    const char* name = tlp_name(result.tlp);
    if (name != nullptr) {
      char upper[16];
      size_t i = 0;
      // The uppercase copy stops at 15 characters, which leaves room for the NUL in the 16-byte
      // buffer.
      for (; name[i] != '\0' && i < sizeof upper - 1; ++i) {
        upper[i] = static_cast<char>(toupper(name[i]));
      }
      upper[i] = '\0';
      append_literal(out, ",\"marking\":{\"tlp\":");
      append_cstring(out, upper);
      out->push_back('}');
    }
    // provider and feed.name list the same feed names. Each is rendered from the bits again.
    append_literal(out, ",\"provider\":");
    append_feed_names(out, snapshot, result.feeds);
  }
  // Closes the indicator object. The final push_back below closes "threat".
  out->push_back('}');
  if (v.threat) {
    append_literal(out, ",\"feed\":{\"name\":");
    append_feed_names(out, snapshot, result.feeds);
    out->push_back('}');
  }
  out->push_back('}');
}

void append_block(std::string* out, const havrel_snapshot* snapshot,
                  const char* text, size_t length, const havrel_result& result,
                  const visibility& v,
                  const havrel_prevalence_result* known_prevalence,
                  int known_status) {
  // The block is built in its own string, so the whole "havrel" member can be left out when
  // nothing in it is shown. `first` records whether anything was.
  std::string block;
  bool first = true;
  auto member = [&](const char* name) {
    if (!first) block.push_back(',');
    first = false;
    append_cstring(&block, name);
    block.push_back(':');
  };
  if (v.threat) {
    member("cti");
    append_literal(&block, "{\"confidence\":");
    append_uint(&block, result.confidence);
    append_literal(&block, ",\"categories\":");
    append_bit_names(&block, result.categories, 16, category_name);
    append_literal(&block, ",\"tlp\":");
    append_bit_names(&block, result.tlp, 8, tlp_bit_name);
    append_literal(&block, ",\"feeds\":");
    append_feed_names(&block, snapshot, result.feeds);
    // False because "confidence" already opens the cti object, so labels always need a leading
    // comma.
    bool inner_first = false;
    append_stored_array(&block, "labels", result.labels, result.labels_len,
                        &inner_first);
    block.push_back('}');
  }
  if (v.restricted) {
    member("restricted");
    append_literal(&block, "{\"confidence\":");
    append_uint(&block, result.restricted_confidence);
    block.push_back('}');
  }
  if (v.overlay) {
    member("overlay");
    append_literal(&block, "{\"confidence\":");
    append_uint(&block, result.overlay_confidence);
    append_literal(&block, ",\"categories\":");
    append_bit_names(&block, result.overlay_categories, 16, category_name);
    block.push_back('}');
  }
  if (v.context && !(result.flags & HAVREL_HIT_REMOVED)) {
    // These share `first` with the member lambda, so the comma rules hold even when tags open the
    // block.
    append_stored_array(&block, "tags", result.tags, result.tags_len, &first);
    append_stored_array(&block, "overlay_tags", result.overlay_tags,
                        result.overlay_tags_len, &first);
    if (result.flags & HAVREL_HIT_ALLOWED) {
      member("disposition");
      append_literal(&block, "\"allowed\"");
    }
    // A prevalence handed in by the caller is reused together with its status. Otherwise it is
    // looked up here, which replaces the default status.
    havrel_prevalence_result prev;
    int prev_status = known_status;
    if (known_prevalence != nullptr) {
      prev = *known_prevalence;
    } else {
      prev_status = havrel_prevalence(snapshot, text, length, &prev);
    }
    // Only status 1 shows the prevalence member. Any other status leaves it out.
    if (prev_status == 1) {
      member("prevalence");
      append_literal(&block, "{\"count\":");
      append_uint(&block, prev.count);
      append_literal(&block, ",\"edges\":");
      append_uint(&block, prev.edges);
      append_literal(&block, ",\"sources\":");
      append_uint(&block, prev.sources);
      block.push_back('}');
    }
  }
  // Not gated by any visibility flag: a private hit always shows "private".
  if (result.flags & HAVREL_HIT_PRIVATE) {
    member("private");
    append_literal(&block, "true");
  }
  // An empty block appends nothing, not even the member name.
  if (!first) {
    append_literal(out, ",\"havrel\":{");
    out->append(block);
    out->push_back('}');
  }
}

}  // namespace

void append_result_text(std::string* out, const havrel_snapshot* snapshot,
                        const api_key& key, int unmarked_tlp, const char* text,
                        size_t length, const havrel_result& result, int status,
                        const havrel_prevalence_result* prevalence,
                        int prevalence_status) {
  // A negative status yields only the error object, and `result` is not read.
  if (status < 0) {
    append_literal(out, "{\"error\":");
    append_cstring(out, havrel_strerror(status));
    out->push_back('}');
    return;
  }
  append_literal(out, "{\"value\":");
  append_json_string(out, text, length);
  // One visibility decides "matched", whether the threat part appears and which block members
  // appear.
  visibility v = compute_visibility(key, result, unmarked_tlp);
  indicator_type type = classify_indicator(&result, text, length);
  append_literal(out, v.any ? ",\"matched\":true" : ",\"matched\":false");
  if (v.any) append_threat(out, snapshot, result, v, type);
  append_block(out, snapshot, text, length, result, v, prevalence,
               prevalence_status);
  // Closes the object opened with "value".
  out->push_back('}');
}
