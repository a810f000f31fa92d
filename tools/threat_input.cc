// JSON Lines and CSV decoding for zavozer-db threat.
//
// JSON Lines: one object per line, members by name, null as if absent;
// blank lines are skipped and an object may be followed by blanks only.
// CSV (RFC 4180): a header line names the columns (value required), each
// later record holds as many fields, a quoted field may span lines; an
// empty field is an absent one (except the value), categories are separated
// by '|' or ';', tags and labels are JSON texts.
// A UTF-8 byte-order mark before the first line is dropped by line_reader.
#include "threat_input.h"

#include <libfastjson/json.h>

#include <algorithm>
#include <new>
#include <utility>

#include "common/json_text.h"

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
  if (!fjson_object_is_type(a, fjson_type_array)) return false;
  const int n = fjson_object_array_length(a);
  for (int i = 0; i < n; ++i) {
    out->emplace_back(fjson_object_to_json_string_ext(
        fjson_object_array_get_idx(a, i), FJSON_TO_STRING_PLAIN));
  }
  return true;
}

class json_parser {
 public:
  json_parser() : tok_(fjson_tokener_new()) {
    if (tok_ == nullptr) throw std::bad_alloc();
  }
  ~json_parser() { fjson_tokener_free(tok_); }
  json_parser(const json_parser&) = delete;
  json_parser& operator=(const json_parser&) = delete;

  // Parses one complete JSON text, which is followed by a 0 byte (a line
  // from line_reader, or a std::string). False with *error (and *column,
  // 1-based, where the parser stopped) on failure; on success *out is the
  // value, which is null for the JSON text null. The caller owns the
  // object.
  bool parse(std::string_view text, fjson_object** out, std::string* error,
             uint64_t* column) {
    *out = nullptr;
    *column = 0;
    fjson_tokener_reset(tok_);
    if (text.size() >= INT32_MAX) {
      *error = "line too long";
      return false;
    }
    // The terminating 0 is handed to the parser as part of the text: it
    // ends a bare number or word ("123", "null") that the parser would
    // otherwise wait to see continued.
    fjson_object* o = fjson_tokener_parse_ex(tok_, text.data(),
                                             static_cast<int>(text.size() + 1));
    const fjson_tokener_error e = fjson_tokener_get_error(tok_);
    const size_t stop = static_cast<size_t>(tok_->char_offset);
    if (e != fjson_tokener_success) {
      if (o != nullptr) fjson_object_put(o);
      *error =
          std::string("invalid JSON: ") +
          (e == fjson_tokener_continue || e == fjson_tokener_error_parse_eof
               ? "unexpected end of line"
               : fjson_tokener_error_desc(e));
      *column = std::min(stop, text.size()) + 1;
      return false;
    }
    // A feed line may end in blanks after its object, nothing else.
    if (!json_tail_ok(text.data(), text.size(), stop, json_tail::blanks)) {
      if (o != nullptr) fjson_object_put(o);
      *error = "invalid JSON: text after the end of the object";
      *column = stop + 1;
      return false;
    }
    *out = o;
    return true;
  }

 private:
  fjson_tokener* tok_;
};

struct object_guard {
  fjson_object* o;
  ~object_guard() {
    if (o != nullptr) fjson_object_put(o);
  }
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// One JSON Lines line into *f; throws input_error for a malformed one.
void decode_jsonl(std::string_view text, const std::string& file, uint64_t line,
                  json_parser& json, bool guessed, line_fields* f) {
  // Standard input is read as JSON Lines unless --format says otherwise; a
  // first line that is no JSON object says how to name CSV.
  const std::string hint =
      guessed
          ? " (standard input is read as JSON Lines; --format csv reads CSV)"
          : "";
  fjson_object* o = nullptr;
  std::string error;
  uint64_t column = 0;
  if (!json.parse(text, &o, &error, &column)) {
    throw input_error(file, line, error + hint, column);
  }
  object_guard guard{o};
  if (!fjson_object_is_type(o, fjson_type_object)) {
    throw input_error(file, line, "not a JSON object" + hint, 1);
  }
  f->clear();
  fjson_object_iterator it = fjson_object_iter_begin(o);
  fjson_object_iterator end = fjson_object_iter_end(o);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
    const std::string_view name = fjson_object_iter_peek_name(&it);
    fjson_object* val = fjson_object_iter_peek_value(&it);
    if (val == nullptr) continue;  // null: as if absent
    auto bad = [&](const char* what) {
      return input_error(file, line, "\"" + std::string(name) + "\": " + what);
    };
    auto byte_value = [&]() -> uint64_t {
      if (!fjson_object_is_type(val, fjson_type_int)) {
        throw bad("not an integer");
      }
      const int64_t n = fjson_object_get_int64(val);
      if (n < 0 || n > 255) throw bad("out of range 0 to 255");
      return static_cast<uint64_t>(n);
    };
    auto string_view_value = [&]() -> std::string_view {
      if (!fjson_object_is_type(val, fjson_type_string)) {
        throw bad("not a string");
      }
      return std::string_view(
          fjson_object_get_string(val),
          static_cast<size_t>(fjson_object_get_string_len(val)));
    };
    auto string_value = [&]() { return std::string(string_view_value()); };
    if (name == "value") {
      f->value.assign(string_view_value());  // keeps the buffer of the last
      f->has_value = true;
    } else if (name == "confidence") {
      f->confidence = byte_value();
    } else if (name == "restricted_confidence") {
      f->restricted_confidence = byte_value();
    } else if (name == "tlp") {
      f->tlp = string_value();
    } else if (name == "feed") {
      f->feed = string_value();
    } else if (name == "categories") {
      if (!fjson_object_is_type(val, fjson_type_array)) {
        throw bad("not an array of category names");
      }
      f->has_categories = true;
      const int n = fjson_object_array_length(val);
      for (int i = 0; i < n; ++i) {
        fjson_object* c = fjson_object_array_get_idx(val, i);
        if (!fjson_object_is_type(c, fjson_type_string)) {
          throw bad("not an array of category names");
        }
        f->categories.emplace_back(fjson_object_get_string(c));
      }
    } else if (name == "tags") {
      if (!array_elements(val, &f->tags)) throw bad("not a JSON array");
      f->has_tags = true;
    } else if (name == "labels") {
      if (!array_elements(val, &f->labels)) throw bad("not a JSON array");
      f->has_labels = true;
    } else {
      throw bad("unknown member");
    }
  }
}

// A cursor over a line for decode_jsonl_plain. Every method returns false
// as soon as the text leaves the plain shape.
class plain_cursor {
 public:
  explicit plain_cursor(std::string_view text) : t_(text) {}
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    blanks();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    blanks();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool at_end() {
    blanks();
    return i_ == t_.size();
  }
  // A string of printable ASCII that the JSON library writes back as it
  // is: no quote, backslash or slash (which it would escape as "\/").
  bool string(std::string_view* out) {
    if (!eat('"')) return false;
    const size_t start = i_;
    for (; i_ < t_.size(); ++i_) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7E || c == '\\' || c == '/') return false;
    }
    if (i_ >= t_.size()) return false;
    *out = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }
  // 0 to 255 in plain decimal, no sign, no leading zero.
  bool byte(uint64_t* out) {
    blanks();
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9' && i_ - start < 4) {
      v = v * 10 + static_cast<uint64_t>(t_[i_++] - '0');
    }
    const size_t n = i_ - start;
    if (n == 0 || n > 3 || (n > 1 && t_[start] == '0') || v > 255) return false;
    // A number must end where a member does.
    if (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ' ' &&
        t_[i_] != '\t') {
      return false;
    }
    *out = v;
    return true;
  }
  // null, which leaves the cursor where it was when it is not there.
  bool null() {
    blanks();
    const size_t end = i_ + 4;
    if (t_.substr(i_, 4) != "null" ||
        (end < t_.size() && t_[end] != ',' && t_[end] != '}' &&
         t_[end] != ' ' && t_[end] != '\t')) {
      return false;
    }
    i_ = end;
    return true;
  }
  // An array of plain strings, each handed to `take`.
  template <typename F>
  bool strings(F&& take) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      std::string_view s;
      if (!string(&s)) return false;
      take(s);
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

bool decode_jsonl_plain(std::string_view line, line_fields* f) {
  plain_cursor c(line);
  f->clear();
  if (!c.eat('{')) return false;
  unsigned seen = 0;
  if (!c.eat('}')) {
    for (;;) {
      std::string_view name;
      if (!c.string(&name) || !c.eat(':')) return false;
      static constexpr std::string_view names[] = {
          "value", "confidence", "restricted_confidence",
          "tlp",   "feed",       "categories",
          "tags",  "labels"};
      unsigned k = 0;
      while (k < std::size(names) && names[k] != name) ++k;
      if (k == std::size(names) || (seen & (1u << k)) != 0) return false;
      seen |= 1u << k;
      if (c.null()) {
        // null: as if absent
      } else if (k == 0 || k == 3 || k == 4) {
        std::string_view s;
        if (!c.string(&s)) return false;
        if (k == 0) {
          f->value.assign(s);
          f->has_value = true;
        } else {
          (k == 3 ? f->tlp : f->feed).emplace(s);
        }
      } else if (k == 1 || k == 2) {
        uint64_t n = 0;
        if (!c.byte(&n)) return false;
        (k == 1 ? f->confidence : f->restricted_confidence) = n;
      } else if (k == 5) {
        f->has_categories = true;
        if (!c.strings(
                [&](std::string_view s) { f->categories.emplace_back(s); })) {
          return false;
        }
      } else {
        std::vector<std::string>& out = k == 6 ? f->tags : f->labels;
        (k == 6 ? f->has_tags : f->has_labels) = true;
        // Each element as the JSON library would write it back.
        if (!c.strings([&](std::string_view s) {
              std::string& e = out.emplace_back();
              e.reserve(s.size() + 2);
              e.push_back('"');
              e.append(s);
              e.push_back('"');
            })) {
          return false;
        }
      }
      if (c.eat('}')) break;
      if (!c.eat(',')) return false;
    }
  }
  return c.at_end();
}

void decode_jsonl_full(std::string_view line, const std::string& file,
                       uint64_t line_number, line_fields* f) {
  json_parser json;
  decode_jsonl(line, file, line_number, json, false, f);
}

namespace {

void read_jsonl(line_reader& in, json_parser& json, const line_sink& sink,
                error_budget& budget, bool guessed) {
  line_fields f;
  std::string_view text;
  bool first = true;
  while (in.next(&text)) {
    if (blank(text)) continue;
    const uint64_t line = in.line_number();
    try {
      if (decode_jsonl_plain(text, &f)) {
        first = false;
      } else {
        decode_jsonl(text, in.name(), line, json,
                     guessed && std::exchange(first, false), &f);
      }
      sink(f, in.name(), line);
    } catch (const input_error& e) {
      budget.skip(e);
    }
  }
}

// The columns a CSV header may name.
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
const std::pair<const char*, column> known_columns[] = {
    {"value", col_value},   {"confidence", col_confidence},
    {"tlp", col_tlp},       {"categories", col_categories},
    {"feed", col_feed},     {"tags", col_tags},
    {"labels", col_labels}, {"restricted_confidence", col_restricted}};

// The header line's columns; throws input_error for an unusable header.
std::vector<column> csv_header(const std::vector<std::string>& fields,
                               const std::string& file, uint64_t line) {
  std::vector<column> columns;
  bool has_value = false;
  for (const std::string& name : fields) {
    const auto* k =
        std::find_if(std::begin(known_columns), std::end(known_columns),
                     [&](const auto& p) { return name == p.first; });
    if (k == std::end(known_columns)) {
      throw input_error(file, line,
                        "unknown column \"" + name.substr(0, 40) + "\"");
    }
    if (std::find(columns.begin(), columns.end(), k->second) != columns.end()) {
      throw input_error(file, line, "column \"" + name + "\" named twice");
    }
    has_value |= k->second == col_value;
    columns.push_back(k->second);
  }
  if (!has_value)
    throw input_error(file, line, "the header names no \"value\"");
  return columns;
}

// One CSV record into *f; throws input_error for a malformed one.
void decode_csv(std::vector<std::string>& fields,
                const std::vector<column>& columns, const std::string& file,
                uint64_t line, json_parser& json, line_fields* f) {
  if (fields.size() != columns.size()) {
    throw input_error(file, line,
                      std::to_string(fields.size()) + " fields, the header " +
                          "names " + std::to_string(columns.size()));
  }
  f->clear();
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string& s = fields[i];
    if (s.empty() && columns[i] != col_value) continue;
    auto bad = [&](const std::string& what) {
      return input_error(
          file, line,
          std::string(known_columns[columns[i]].first) + ": " + what);
    };
    uint64_t n = 0;
    switch (columns[i]) {
      case col_value:
        f->value = std::move(s);
        f->has_value = true;
        break;
      case col_confidence:
      case col_restricted:
        if (!parse_decimal(s, 255, &n)) throw bad("not a number 0 to 255");
        (columns[i] == col_confidence ? f->confidence
                                      : f->restricted_confidence) = n;
        break;
      case col_tlp:
        f->tlp = std::move(s);
        break;
      case col_feed:
        f->feed = std::move(s);
        break;
      case col_categories: {
        f->has_categories = true;
        size_t start = 0;
        for (;;) {
          const size_t sep = s.find_first_of("|;", start);
          std::string name = s.substr(start, sep - start);
          if (name.empty()) throw bad("empty category name");
          f->categories.push_back(std::move(name));
          if (sep == std::string::npos) break;
          start = sep + 1;
        }
        break;
      }
      case col_tags:
      case col_labels: {
        fjson_object* o = nullptr;
        std::string error;
        uint64_t column = 0;
        if (!json.parse(s, &o, &error, &column)) throw bad(error);
        object_guard guard{o};
        const bool tags = columns[i] == col_tags;
        if (!array_elements(o, tags ? &f->tags : &f->labels)) {
          throw bad("not a JSON array");
        }
        (tags ? f->has_tags : f->has_labels) = true;
        break;
      }
    }
  }
}

void read_csv(line_reader& in, json_parser& json, const line_sink& sink,
              error_budget& budget) {
  csv_reader records(in);
  std::vector<std::string> fields;
  std::vector<column> columns;
  std::string error;
  uint64_t line = 0;
  line_fields f;
  while (records.next(&fields, &line, &error)) {
    if (error.empty() && fields.empty()) continue;  // an empty line
    if (columns.empty()) {
      // The header: without it no later line means anything, so a bad one
      // ends the run whatever --max-errors says.
      if (error.empty() && fields.size() == 1 && blank(fields[0])) continue;
      if (!error.empty()) throw input_error(in.name(), line, error);
      columns = csv_header(fields, in.name(), line);
      continue;
    }
    try {
      if (!error.empty()) throw input_error(in.name(), line, error);
      decode_csv(fields, columns, in.name(), line, json, &f);
      sink(f, in.name(), line);
    } catch (const input_error& e) {
      budget.skip(e);
    }
  }
}

}  // namespace

void read_feed(line_reader& in, input_format format, const line_sink& sink,
               error_budget& budget, bool guessed) {
  json_parser json;
  if (format == input_format::jsonl) {
    read_jsonl(in, json, sink, budget, guessed);
  } else {
    read_csv(in, json, sink, budget);
  }
}
