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

// True when `text` is an array of strings exactly as the library prints
// it: no white space, and only string bytes it prints as they are
// (printable ASCII other than '"', '\\' and '/'). Stored arrays are mostly
// of this form, and are then copied without parsing and printing them.
bool printed_form(const char* text, uint32_t length) {
  if (length < 2 || text[0] != '[' || text[length - 1] != ']') return false;
  if (length == 2) return true;
  const uint32_t end = length - 1;  // the closing bracket
  uint32_t i = 1;
  for (;;) {
    if (text[i] != '"') return false;
    for (++i; i < end && text[i] != '"'; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x7f || c == '\\' || c == '/') return false;
    }
    if (i == end) return false;
    ++i;  // past the closing quote
    if (i == end) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

// A stored JSON array, printed as the library prints it; nothing when the
// text is absent, does not parse or is no array.
void append_stored_array(std::string* out, const char* member, const char* text,
                         uint32_t length, bool* first) {
  if (text != nullptr && printed_form(text, length)) {
    if (!*first) out->push_back(',');
    *first = false;
    append_word(out, member);
    out->push_back(':');
    out->append(text, length);
    return;
  }
  fjson_object* array = parse_stored_array(text, length);
  if (array == nullptr) return;
  const char* printed = fjson_object_to_json_string_ext(array, 0);
  if (printed != nullptr) {
    if (!*first) out->push_back(',');
    *first = false;
    append_word(out, member);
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

// The feed-name array of one answer, which a hit shows up to three times:
// rendered at its first use and copied from there at the next ones.
class feed_names {
 public:
  feed_names(const havrel_snapshot* snapshot, uint64_t feeds)
      : snapshot_(snapshot), feeds_(feeds) {}
  void append(std::string* out) {
    if (at_ == std::string::npos) {
      at_ = out->size();
      append_feed_names(out, snapshot_, feeds_);
      length_ = out->size() - at_;
      return;
    }
    // With the room reserved, the text copied stays where it is.
    out->reserve(out->size() + length_);
    out->append(out->data() + at_, length_);
  }

 private:
  const havrel_snapshot* snapshot_;
  uint64_t feeds_;
  size_t at_ = std::string::npos;
  size_t length_ = 0;
};

template <typename Name>
void append_bit_names(std::string* out, uint32_t bits, uint32_t width,
                      Name name_of) {
  out->push_back('[');
  bool first = true;
  // Only the bits that are set, lowest first.
  for (uint32_t rest = width < 32 ? bits & ((1u << width) - 1) : bits;
       rest != 0; rest &= rest - 1) {
    const char* name = name_of(rest & -rest);
    if (name == nullptr) continue;
    if (!first) out->push_back(',');
    first = false;
    append_word(out, name);
  }
  out->push_back(']');
}

void append_threat(std::string* out, const havrel_result& result,
                   const visibility& v, indicator_type type,
                   feed_names* feeds) {
  out->append(",\"threat\":{\"indicator\":{\"type\":");
  append_word(out, lookup_type_name(type));
  out->append(",\"confidence\":");
  append_word(out, confidence_word(v.shown_confidence));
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
      append_word(out, upper);
      out->push_back('}');
    }
    out->append(",\"provider\":");
    feeds->append(out);
  }
  out->push_back('}');
  if (v.threat) {
    out->append(",\"feed\":{\"name\":");
    feeds->append(out);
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
    append_word(out_, member);
    out_->push_back(':');
  }
  bool* first() { return &first_; }
  bool empty() const { return first_; }

 private:
  std::string* out_;
  bool first_ = true;
};

void append_cti(std::string* block, const havrel_result& result,
                feed_names* feeds) {
  block->append("{\"confidence\":");
  append_uint(block, result.confidence);
  block->append(",\"categories\":");
  append_bit_names(block, result.categories, 16, category_name);
  block->append(",\"tlp\":");
  append_bit_names(block, result.tlp, 8, tlp_bit_name);
  block->append(",\"feeds\":");
  feeds->append(block);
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
    // Most values asked about were never seen: that answer is one text.
    if (prevalence->count == 0 && prevalence->edges == 0 &&
        prevalence->sources == 0) {
      block->append("{\"count\":0,\"edges\":0,\"sources\":0}");
    } else {
      block->append("{\"count\":");
      append_uint(block, prevalence->count);
      block->append(",\"edges\":");
      append_uint(block, prevalence->edges);
      block->append(",\"sources\":");
      append_uint(block, prevalence->sources);
      block->push_back('}');
    }
  }
}

// Rendered straight into `out` after the block's opening; taken back when
// no member is shown.
void append_block(std::string* out, const shown_result& answer,
                  feed_names* feeds) {
  const havrel_result& result = *answer.result;
  const visibility& v = answer.shown;
  const size_t start = out->size();
  out->append(",\"havrel\":{");
  block_members members(out);
  if (v.threat) {
    members.name("cti");
    append_cti(out, result, feeds);
  }
  if (v.restricted) {
    members.name("restricted");
    out->append("{\"confidence\":");
    append_uint(out, result.restricted_confidence);
    out->push_back('}');
  }
  if (v.overlay) {
    members.name("overlay");
    out->append("{\"confidence\":");
    append_uint(out, result.overlay_confidence);
    out->append(",\"categories\":");
    append_bit_names(out, result.overlay_categories, 16, category_name);
    out->push_back('}');
  }
  if (v.context && !(result.flags & HAVREL_HIT_REMOVED))
    append_context(out, &members, result, answer.prevalence);
  if (result.flags & HAVREL_HIT_PRIVATE) {
    members.name("private");
    out->append("true");
  }
  if (members.empty())
    out->resize(start);
  else
    out->push_back('}');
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
  out->append(answer.shown.any ? ",\"matched\":true" : ",\"matched\":false");
  feed_names feeds(snapshot, result.feeds);
  // The indicator type is only shown with the threat part.
  if (answer.shown.any)
    append_threat(out, result, answer.shown,
                  classify_indicator(&result, answer.value, answer.length),
                  &feeds);
  append_block(out, answer, &feeds);
  out->push_back('}');
}
