// The answer for one looked-up value. The members come in a fixed order and
// each appears under one condition of the visibility it is handed: the
// "threat" member when the key sees any part, the "havrel" block only when
// at least one of its members is shown. A test renders random answers both
// this way and as a libfastjson object tree and compares the bytes.
#include <ctype.h>
#include <libfastjson/json.h>
#include <limits.h>

#include "common/vocab.h"
#include "http/indicator.h"
#include "http/json_append.h"
#include "http/render.h"

namespace {

// A stored JSON array, printed as the library prints it; nothing when the
// text is absent, does not parse or is no array.
void append_stored_array(std::string* out, const char* member, const char* text,
                         uint32_t length, bool* first) {
  fjson_object* array = parse_stored_array(text, length);
  if (array == nullptr) return;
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
  out->append(",\"threat\":{\"indicator\":{\"type\":");
  append_cstring(out, lookup_type_name(type));
  out->append(",\"confidence\":");
  append_cstring(out, confidence_word(v.shown_confidence));
  if (v.threat) {
    const char* name = tlp_name(result.tlp);
    if (name != nullptr) {
      char upper[16];
      size_t i = 0;
      for (; name[i] != '\0' && i < sizeof upper - 1; ++i) {
        upper[i] = static_cast<char>(toupper(name[i]));
      }
      upper[i] = '\0';
      out->append(",\"marking\":{\"tlp\":");
      append_cstring(out, upper);
      out->push_back('}');
    }
    out->append(",\"provider\":");
    append_feed_names(out, snapshot, result.feeds);
  }
  out->push_back('}');
  if (v.threat) {
    out->append(",\"feed\":{\"name\":");
    append_feed_names(out, snapshot, result.feeds);
    out->push_back('}');
  }
  out->push_back('}');
}

// The members of the "havrel" block, each preceded by a comma but the first.
class block_members {
 public:
  explicit block_members(std::string* out) : out_(out) {}
  void name(const char* member) {
    if (!first_) out_->push_back(',');
    first_ = false;
    append_cstring(out_, member);
    out_->push_back(':');
  }
  bool* first() { return &first_; }
  bool empty() const { return first_; }

 private:
  std::string* out_;
  bool first_ = true;
};

void append_cti(std::string* block, const havrel_snapshot* snapshot,
                const havrel_result& result) {
  block->append("{\"confidence\":");
  append_uint(block, result.confidence);
  block->append(",\"categories\":");
  append_bit_names(block, result.categories, 16, category_name);
  block->append(",\"tlp\":");
  append_bit_names(block, result.tlp, 8, tlp_bit_name);
  block->append(",\"feeds\":");
  append_feed_names(block, snapshot, result.feeds);
  bool inner_first = false;
  append_stored_array(block, "labels", result.labels, result.labels_len,
                      &inner_first);
  block->push_back('}');
}

void append_context(std::string* block, block_members* members,
                    const havrel_result& result,
                    const havrel_prevalence_result* prevalence) {
  append_stored_array(block, "tags", result.tags, result.tags_len,
                      members->first());
  append_stored_array(block, "overlay_tags", result.overlay_tags,
                      result.overlay_tags_len, members->first());
  if (result.flags & HAVREL_HIT_ALLOWED) {
    members->name("disposition");
    block->append("\"allowed\"");
  }
  if (prevalence != nullptr) {
    members->name("prevalence");
    block->append("{\"count\":");
    append_uint(block, prevalence->count);
    block->append(",\"edges\":");
    append_uint(block, prevalence->edges);
    block->append(",\"sources\":");
    append_uint(block, prevalence->sources);
    block->push_back('}');
  }
}

void append_block(std::string* out, const havrel_snapshot* snapshot,
                  const shown_result& answer) {
  const havrel_result& result = *answer.result;
  const visibility& v = answer.shown;
  std::string block;
  block_members members(&block);
  if (v.threat) {
    members.name("cti");
    append_cti(&block, snapshot, result);
  }
  if (v.restricted) {
    members.name("restricted");
    block.append("{\"confidence\":");
    append_uint(&block, result.restricted_confidence);
    block.push_back('}');
  }
  if (v.overlay) {
    members.name("overlay");
    block.append("{\"confidence\":");
    append_uint(&block, result.overlay_confidence);
    block.append(",\"categories\":");
    append_bit_names(&block, result.overlay_categories, 16, category_name);
    block.push_back('}');
  }
  if (v.context && !(result.flags & HAVREL_HIT_REMOVED))
    append_context(&block, &members, result, answer.prevalence);
  if (result.flags & HAVREL_HIT_PRIVATE) {
    members.name("private");
    block.append("true");
  }
  if (!members.empty()) {
    out->append(",\"havrel\":{");
    out->append(block);
    out->push_back('}');
  }
}

}  // namespace

fjson_object* parse_stored_array(const char* text, uint32_t length) {
  if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
  fjson_tokener* tok = fjson_tokener_new();
  if (tok == nullptr) return nullptr;
  fjson_object* value =
      fjson_tokener_parse_ex(tok, text, static_cast<int>(length));
  bool ok = value != nullptr &&
            fjson_tokener_get_error(tok) == fjson_tokener_success &&
            fjson_object_is_type(value, fjson_type_array);
  fjson_tokener_free(tok);
  if (!ok) {
    fjson_object_put(value);
    return nullptr;
  }
  return value;
}

void append_result(std::string* out, const havrel_snapshot* snapshot,
                   const shown_result& answer) {
  if (answer.status < 0) {
    append_error(out, havrel_strerror(answer.status));
    return;
  }
  const havrel_result& result = *answer.result;
  out->append("{\"value\":");
  append_json_string(out, answer.value, answer.length);
  indicator_type type =
      classify_indicator(&result, answer.value, answer.length);
  out->append(answer.shown.any ? ",\"matched\":true" : ",\"matched\":false");
  if (answer.shown.any)
    append_threat(out, snapshot, result, answer.shown, type);
  append_block(out, snapshot, answer);
  out->push_back('}');
}
