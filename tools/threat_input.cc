// JSON Lines and CSV decoding for zavozer-db threat.
//
// JSON Lines: one object per line, members by name, null as if absent;
// blank lines are skipped and an object may be followed by blanks only.
// CSV: a header line names the columns (value required), each later line
// holds as many fields; an empty field is an absent one (except the value),
// categories are separated by '|' or ';', tags and labels are JSON texts.
#include "threat_input.h"

#include <libfastjson/json.h>

#include <algorithm>
#include <new>

#include "common/json_text.h"

// Resets every field and presence marker, so a line_fields reused for the next line carries
// nothing over.
void line_fields::clear() {
  value.clear();
  has_value = false;
  confidence.reset();
  tlp.reset();
  has_categories = false;
  categories.clear();
  feed.reset();
  has_tags = false;
  tags.clear();
  has_labels = false;
  labels.clear();
  restricted_confidence.reset();
}

namespace {

// Elements of a JSON array as JSON texts; false when `a` is not an array.
bool array_elements(fjson_object* a, std::vector<std::string>* out) {
  // Appends to out without clearing it. Each element is serialized again, so [1, "a"] gives the
  // texts 1 and "a".
  if (!fjson_object_is_type(a, fjson_type_array)) return false;
  const int n = fjson_object_array_length(a);
  for (int i = 0; i < n; ++i) {
    out->emplace_back(fjson_object_to_json_string_ext(
        fjson_object_array_get_idx(a, i), FJSON_TO_STRING_PLAIN));
  }
  return true;
}

// Holds one tokener that is reused for every parse and freed with the parser.
class json_parser {
 public:
  json_parser() : tok_(fjson_tokener_new()) {
    if (tok_ == nullptr) throw std::bad_alloc();
  }
  ~json_parser() { fjson_tokener_free(tok_); }
  json_parser(const json_parser&) = delete;
  json_parser& operator=(const json_parser&) = delete;

  // Parses one complete JSON text; null with *error on failure. The caller
  // owns the object.
  fjson_object* parse(std::string_view text, std::string* error) {
    // The tokener keeps state between calls, so it is reset before every text.
    fjson_tokener_reset(tok_);
    // fjson_tokener_parse_ex takes the length as an int, so longer texts are refused first.
    if (text.size() > INT32_MAX) {
      *error = "line too long";
      return nullptr;
    }
    fjson_object* o = fjson_tokener_parse_ex(tok_, text.data(),
                                             static_cast<int>(text.size()));
    const fjson_tokener_error e = fjson_tokener_get_error(tok_);
    // fjson_tokener_continue means the text ended inside a value, e.g. a line holding only
    // {"value":
    if (e != fjson_tokener_success) {
      // A partial object is released before null is returned.
      if (o != nullptr) fjson_object_put(o);
      *error = std::string("invalid JSON: ") +
               (e == fjson_tokener_continue ? "unexpected end of line"
                                            : fjson_tokener_error_desc(e));
      return nullptr;
    }
    // A feed line may end in blanks after its object, nothing else.
    if (!json_tail_ok(text.data(), text.size(),
                      static_cast<size_t>(tok_->char_offset),
                      json_tail::blanks)) {
      if (o != nullptr) fjson_object_put(o);
      *error = "invalid JSON: text after the end of the object";
      return nullptr;
    }
    return o;
  }

 private:
  fjson_tokener* tok_;
};

// Puts the object when the guard leaves scope, including when a later check throws.
struct object_guard {
  fjson_object* o;
  ~object_guard() {
    if (o != nullptr) fjson_object_put(o);
  }
};

// True for an empty line and for one made only of spaces and tabs.
bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Handles one object per non-blank line: each member is checked and stored into f, then f goes to
// the sink with the file and line number. The first bad line throws input_error and ends the read.
void read_jsonl(line_reader& in, json_parser& json, const line_sink& sink) {
  // f is declared once and cleared for each line.
  line_fields f;
  std::string_view text;
  std::string error;
  while (in.next(&text)) {
    if (blank(text)) continue;
    const uint64_t line = in.line_number();
    fjson_object* o = json.parse(text, &error);
    if (o == nullptr) throw input_error(in.name(), line, error);
    object_guard guard{o};
    if (!fjson_object_is_type(o, fjson_type_object)) {
      throw input_error(in.name(), line, "not a JSON object");
    }
    // Cleared only once the line has parsed as an object.
    f.clear();
    fjson_object_iterator it = fjson_object_iter_begin(o);
    fjson_object_iterator end = fjson_object_iter_end(o);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
      const std::string_view name = fjson_object_iter_peek_name(&it);
      fjson_object* val = fjson_object_iter_peek_value(&it);
      if (val == nullptr) continue;  // null: as if absent
      auto bad = [&](const char* what) {
        return input_error(in.name(), line,
                           "\"" + std::string(name) + "\": " + what);
      };
      // Only JSON integers pass: 200 is accepted, 256 and -1 are out of range, and 1.5 or "7" is
      // not an integer.
      auto byte_value = [&]() -> uint64_t {
        if (!fjson_object_is_type(val, fjson_type_int)) {
          throw bad("not an integer");
        }
        const int64_t n = fjson_object_get_int64(val);
        if (n < 0 || n > 255) throw bad("out of range 0 to 255");
        return static_cast<uint64_t>(n);
      };
      auto string_value = [&]() -> std::string {
        if (!fjson_object_is_type(val, fjson_type_string)) {
          throw bad("not a string");
        }
        return std::string(
            fjson_object_get_string(val),
            static_cast<size_t>(fjson_object_get_string_len(val)));
      };
      if (name == "value") {
        f.value = string_value();
        f.has_value = true;
      } else if (name == "confidence") {
        f.confidence = byte_value();
      } else if (name == "restricted_confidence") {
        f.restricted_confidence = byte_value();
      } else if (name == "tlp") {
        f.tlp = string_value();
      } else if (name == "feed") {
        f.feed = string_value();
      } else if (name == "categories") {
        if (!fjson_object_is_type(val, fjson_type_array)) {
          throw bad("not an array of category names");
        }
        // An empty array still marks categories as given.
        f.has_categories = true;
        const int n = fjson_object_array_length(val);
        for (int i = 0; i < n; ++i) {
          fjson_object* c = fjson_object_array_get_idx(val, i);
          if (!fjson_object_is_type(c, fjson_type_string)) {
            throw bad("not an array of category names");
          }
          f.categories.emplace_back(fjson_object_get_string(c));
        }
      } else if (name == "tags") {
        // Elements of any JSON type are kept as texts; only the container must be an array.
        if (!array_elements(val, &f.tags)) throw bad("not a JSON array");
        f.has_tags = true;
      } else if (name == "labels") {
        if (!array_elements(val, &f.labels)) throw bad("not a JSON array");
        f.has_labels = true;
      } else {
        // Any member name outside the eight known ones rejects the whole line.
        throw bad("unknown member");
      }
    }
    sink(f, in.name(), line);
  }
}

// The first non-blank line is the header and fixes the column order. Every later non-empty line
// must hold exactly that many fields, which are decoded column by column into a fresh line_fields
// for the sink.
void read_csv(line_reader& in, json_parser& json, const line_sink& sink) {
  enum column {
    col_value,
    col_confidence,
    col_tlp,
    col_categories,
    col_feed,
    col_tags,
    col_labels,
    col_restricted,
  };
  // The entries must stay in the enum's order, because error messages index this table by column
  // value.
  static const std::pair<const char*, column> known[] = {
      {"value", col_value},   {"confidence", col_confidence},
      {"tlp", col_tlp},       {"categories", col_categories},
      {"feed", col_feed},     {"tags", col_tags},
      {"labels", col_labels}, {"restricted_confidence", col_restricted}};
  std::string_view text;
  std::string error;
  std::vector<std::string> fields;
  std::vector<column> columns;
  while (in.next(&text)) {
    const uint64_t line = in.line_number();
    // An empty columns list means the header has not been read yet.
    if (columns.empty()) {
      if (blank(text)) continue;
      if (!split_csv(text, &fields, &error)) {
        throw input_error(in.name(), line, error);
      }
      bool has_value = false;
      for (const std::string& name : fields) {
        const auto* k =
            std::find_if(std::begin(known), std::end(known),
                         [&](const auto& p) { return name == p.first; });
        if (k == std::end(known)) {
          // The column name is cut to 40 characters in the message.
          throw input_error(in.name(), line,
                            "unknown column \"" + name.substr(0, 40) + "\"");
        }
        if (std::find(columns.begin(), columns.end(), k->second) !=
            columns.end()) {
          throw input_error(in.name(), line,
                            "column \"" + name + "\" named twice");
        }
        has_value |= k->second == col_value;
        columns.push_back(k->second);
      }
      if (!has_value) {
        throw input_error(in.name(), line, "the header names no \"value\"");
      }
      continue;
    }
    // After the header only fully empty lines are skipped, unlike the blank test used for the
    // header.
    if (text.empty()) continue;
    if (!split_csv(text, &fields, &error)) {
      throw input_error(in.name(), line, error);
    }
    if (fields.size() != columns.size()) {
      throw input_error(in.name(), line,
                        std::to_string(fields.size()) + " fields, the header " +
                            "names " + std::to_string(columns.size()));
    }
    line_fields f;
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string& s = fields[i];
      // An empty field counts as absent, except the value, which is kept as an empty string with
      // has_value set.
      if (s.empty() && columns[i] != col_value) continue;
      auto bad = [&](const char* what) {
        return input_error(in.name(), line,
                           std::string(known[columns[i]].first) + ": " + what);
      };
      uint64_t n = 0;
      switch (columns[i]) {
        case col_value:
          f.value = std::move(s);
          f.has_value = true;
          break;
        case col_confidence:
        case col_restricted:
          if (!parse_decimal(s, 255, &n)) throw bad("not a number 0 to 255");
          (columns[i] == col_confidence ? f.confidence
                                        : f.restricted_confidence) = n;
          break;
        case col_tlp:
          f.tlp = std::move(s);
          break;
        case col_feed:
          f.feed = std::move(s);
          break;
        case col_categories: {
          f.has_categories = true;
          // Splits on either separator: "a|b;c" gives a, b and c. "a||b", or a leading or trailing
          // separator, yields an empty name and fails.
          size_t start = 0;
          for (;;) {
            const size_t sep = s.find_first_of("|;", start);
            // When sep is npos, substr takes the rest of the string.
            std::string name = s.substr(start, sep - start);
            if (name.empty()) throw bad("empty category name");
            f.categories.push_back(std::move(name));
            if (sep == std::string::npos) break;
            start = sep + 1;
          }
          break;
        }
        case col_tags:
        case col_labels: {
          // The field must be one whole JSON array text, checked by the same parser as JSON Lines,
          // so trailing blanks after it are allowed.
          fjson_object* o = json.parse(s, &error);
          if (o == nullptr) throw bad(error.c_str());
          object_guard guard{o};
          const bool tags = columns[i] == col_tags;
          if (!array_elements(o, tags ? &f.tags : &f.labels)) {
            throw bad("not a JSON array");
          }
          (tags ? f.has_tags : f.has_labels) = true;
          break;
        }
      }
    }
    sink(f, in.name(), line);
  }
}

}  // namespace

// One parser serves the whole input; any format other than jsonl is read as CSV.
void read_feed(line_reader& in, input_format format, const line_sink& sink) {
  json_parser json;
  if (format == input_format::jsonl) {
    read_jsonl(in, json, sink);
  } else {
    read_csv(in, json, sink);
  }
}
