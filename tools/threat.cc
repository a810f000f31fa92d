// zavozer-db threat: builds a threat file from feed files.
//
// Every input line becomes one indicator: a value and a record (threat part,
// restricted part, tags, labels). The value decides where it goes, through
// the library's own havrel_parse_value so that producer and reader can never
// disagree: a single IPv4 or IPv6 address, a CIDR block or a "first-last"
// range go to the range tables, everything else to the hash table of texts.
//
// Merging, in one place (merge_records):
// - the same text from several lines or inputs is one record: part flags,
//   TLP bits, categories and feeds united, the highest confidence and
//   restricted confidence, tags and labels united in order of first sight;
// - overlapping address ranges are cut at every boundary by a sweep; each
//   piece carries the merge of all ranges that cover it, and adjacent pieces
//   with the same merged record are joined again.
// Records are interned (rec_table) so that a million addresses from one feed
// line up behind one record, and the writer stores identical records once.
//
// Memory: value texts live in a chunked arena and a flat open-addressing
// table of 40-byte entries; ranges are 12 (IPv4) or 48 (IPv6) bytes each.
// Texts, ranges and records are released once they are in the writer, before
// it lays the file out, so the peak is the writer's copy plus the file.
#include <libfastjson/json.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/vocab.h"
#include "reader/havrel.h"
#include "db_tool.h"
#include "writer/thrt_writer.h"

namespace {

using u128 = unsigned __int128;

constexpr size_t max_feeds = 64;
constexpr size_t max_feed_name = 63;

// A record while merging. Tags and labels are ids of interned sets.
struct merged {
  uint8_t confidence = 0;
  uint8_t part_flags = 0;
  uint8_t tlp = 0;
  uint8_t restricted_confidence = 0;
  uint16_t categories = 0;
  uint32_t tags = 0;
  uint32_t labels = 0;
  uint64_t feeds = 0;
  bool operator==(const merged&) const = default;
};

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

struct merged_hash {
  size_t operator()(const merged& m) const {
    const uint64_t small = uint64_t{m.confidence} |
                           uint64_t{m.part_flags} << 8 | uint64_t{m.tlp} << 16 |
                           uint64_t{m.restricted_confidence} << 24 |
                           uint64_t{m.categories} << 32;
    const uint64_t sets = uint64_t{m.tags} << 32 | m.labels;
    return static_cast<size_t>(mix64(small ^ mix64(m.feeds ^ mix64(sets))));
  }
};

// Sets of JSON elements (each kept as its JSON text), interned; id 0 is the
// empty set. A union is cached by the pair of ids it came from.
class set_pool {
 public:
  set_pool() {
    items_.emplace_back();
    texts_.emplace_back();
  }
  uint32_t intern(std::vector<std::string> elements) {
    std::vector<std::string> unique;
    for (std::string& e : elements) {
      if (std::find(unique.begin(), unique.end(), e) == unique.end()) {
        unique.push_back(std::move(e));
      }
    }
    if (unique.empty()) return 0;
    std::string text = "[";
    for (size_t i = 0; i < unique.size(); ++i) {
      if (i > 0) text += ",";
      text += unique[i];
    }
    text += "]";
    auto [it, fresh] =
        ids_.try_emplace(text, static_cast<uint32_t>(items_.size()));
    if (fresh) {
      items_.push_back(std::move(unique));
      texts_.push_back(std::move(text));
    }
    return it->second;
  }
  uint32_t unite(uint32_t a, uint32_t b) {
    if (a == b || b == 0) return a;
    if (a == 0) return b;
    const uint64_t pair = uint64_t{a} << 32 | b;
    auto hit = unions_.find(pair);
    if (hit != unions_.end()) return hit->second;
    std::vector<std::string> all = items_[a];
    all.insert(all.end(), items_[b].begin(), items_[b].end());
    const uint32_t id = intern(std::move(all));
    unions_.emplace(pair, id);
    return id;
  }
  const std::string& text(uint32_t id) const { return texts_[id]; }

 private:
  std::vector<std::vector<std::string>> items_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::unordered_map<uint64_t, uint32_t> unions_;
};

merged merge_records(const merged& a, const merged& b, set_pool& tags,
                     set_pool& labels) {
  merged m;
  m.part_flags = a.part_flags | b.part_flags;
  // A record without a threat part holds zeros there, so the maximum and
  // the unions take only what a threat part says.
  m.confidence = std::max(a.confidence, b.confidence);
  m.tlp = a.tlp | b.tlp;
  m.categories = a.categories | b.categories;
  m.feeds = a.feeds | b.feeds;
  m.restricted_confidence =
      std::max(a.restricted_confidence, b.restricted_confidence);
  m.tags = tags.unite(a.tags, b.tags);
  m.labels = labels.unite(a.labels, b.labels);
  return m;
}

// Interned records: each input line's record, each merged piece's record
// and, at the end, each text's record get an id. A flat open-addressing
// table of ids over one vector: millions of lookups stay cheap.
class rec_table {
 public:
  uint32_t intern(const merged& m) {
    if (2 * (recs_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t s = merged_hash{}(m)&mask;; s = (s + 1) & mask) {
      const uint32_t id = slots_[s];
      if (id == 0) {
        recs_.push_back(m);
        slots_[s] = static_cast<uint32_t>(recs_.size());
        return slots_[s] - 1;
      }
      if (recs_[id - 1] == m) return id - 1;
    }
  }
  const merged& at(uint32_t id) const { return recs_[id]; }
  size_t size() const { return recs_.size(); }

 private:
  void grow() {
    std::vector<uint32_t> next(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < recs_.size(); ++i) {
      size_t s = merged_hash{}(recs_[i]) & mask;
      while (next[s] != 0) s = (s + 1) & mask;
      next[s] = static_cast<uint32_t>(i + 1);
    }
    slots_.swap(next);
  }

  std::vector<merged> recs_;
  std::vector<uint32_t> slots_;  // record id + 1; 0 = empty
};

// Value texts: a chunked arena (no reallocation, so views stay put) and an
// open-addressing table keyed by the CRC32C that havrel_parse_value gives.
class text_table {
 public:
  struct item {
    const char* text;
    uint32_t length;
    uint32_t key;
    merged rec;
  };

  // The record of `text`, new (zeroed) or already there.
  merged* find_or_add(std::string_view text, uint32_t key, bool* fresh) {
    if (2 * (items_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t s = spread(key) & mask;
    while (slots_[s] != 0) {
      item& it = items_[slots_[s] - 1];
      if (it.key == key && it.length == text.size() &&
          memcmp(it.text, text.data(), text.size()) == 0) {
        *fresh = false;
        return &it.rec;
      }
      s = (s + 1) & mask;
    }
    items_.push_back(
        {store(text), static_cast<uint32_t>(text.size()), key, merged{}});
    slots_[s] = static_cast<uint32_t>(items_.size());
    *fresh = true;
    return &items_.back().rec;
  }
  const std::vector<item>& items() const { return items_; }
  void clear() {
    std::vector<item>().swap(items_);
    std::vector<uint32_t>().swap(slots_);
    chunks_.clear();
  }

 private:
  static constexpr size_t chunk_bytes = 32 << 20;
  static size_t spread(uint32_t key) {
    return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 24);
  }
  const char* store(std::string_view text) {
    if (chunks_.empty() || chunk_used_ + text.size() > chunk_bytes) {
      chunks_.emplace_back(new char[chunk_bytes]);
      chunk_used_ = 0;
    }
    char* p = chunks_.back().get() + chunk_used_;
    memcpy(p, text.data(), text.size());
    chunk_used_ += text.size();
    return p;
  }
  void grow() {
    std::vector<uint32_t> next(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < items_.size(); ++i) {
      size_t s = spread(items_[i].key) & mask;
      while (next[s] != 0) s = (s + 1) & mask;
      next[s] = static_cast<uint32_t>(i + 1);
    }
    slots_.swap(next);
  }

  std::vector<item> items_;
  std::vector<uint32_t> slots_;  // item index + 1; 0 = empty
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0;
};

template <typename A>
struct raw_range {
  A first;
  A last;
  uint32_t rec;
};

// One input line, before the value is classified.
struct line_fields {
  std::string value;
  bool has_value = false;
  std::optional<uint64_t> confidence;
  std::optional<std::string> tlp;
  bool has_categories = false;
  std::vector<std::string> categories;
  std::optional<std::string> feed;
  bool has_tags = false;
  std::vector<std::string> tags;  // JSON texts of the elements
  bool has_labels = false;
  std::vector<std::string> labels;
  std::optional<uint64_t> restricted_confidence;

  // Empties the fields but keeps the buffers: one object serves every line.
  void clear() {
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
};

enum class input_format { jsonl, csv };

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

  // Parses one complete JSON text; null with *error on failure. The caller
  // owns the object.
  fjson_object* parse(std::string_view text, std::string* error) {
    fjson_tokener_reset(tok_);
    if (text.size() > INT32_MAX) {
      *error = "line too long";
      return nullptr;
    }
    fjson_object* o = fjson_tokener_parse_ex(tok_, text.data(),
                                             static_cast<int>(text.size()));
    const fjson_tokener_error e = fjson_tokener_get_error(tok_);
    if (e != fjson_tokener_success) {
      if (o != nullptr) fjson_object_put(o);
      *error = std::string("invalid JSON: ") +
               (e == fjson_tokener_continue ? "unexpected end of line"
                                            : fjson_tokener_error_desc(e));
      return nullptr;
    }
    for (size_t i = static_cast<size_t>(tok_->char_offset); i < text.size();
         ++i) {
      if (text[i] != ' ' && text[i] != '\t') {
        if (o != nullptr) fjson_object_put(o);
        *error = "invalid JSON: text after the end of the object";
        return nullptr;
      }
    }
    return o;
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

class threat_builder {
 public:
  void read_input(const std::string& path, input_format format);
  void write(const std::string& output);

 private:
  void read_jsonl(line_reader& in);
  void read_csv(line_reader& in);
  void add_line(line_fields& f, const std::string& file, uint64_t line);
  bool add_address_form(std::string_view value, uint32_t rec,
                        const std::string& file, uint64_t line);
  uint32_t feed_index(const std::string& name, const std::string& file,
                      uint64_t line);
  template <typename A>
  void sweep(std::vector<raw_range<A>>& ranges, A max_address,
             const std::function<void(A, A, uint32_t)>& emit);

  json_parser json_;
  set_pool tags_;
  set_pool labels_;
  rec_table recs_;
  text_table texts_;
  std::vector<raw_range<uint32_t>> v4_;
  std::vector<raw_range<u128>> v6_;
  std::vector<std::string> feeds_;
  std::unordered_map<std::string, uint32_t> feed_ids_;
  uint64_t values_ = 0;
  progress progress_;
};

uint32_t threat_builder::feed_index(const std::string& name,
                                    const std::string& file, uint64_t line) {
  auto it = feed_ids_.find(name);
  if (it != feed_ids_.end()) return it->second;
  if (name.empty()) throw input_error(file, line, "empty feed name");
  if (name.size() > max_feed_name || name.find('\0') != std::string::npos) {
    throw input_error(file, line,
                      "feed name \"" + name.substr(0, 80) +
                          "\": longer than 63 bytes or holds a NUL byte");
  }
  if (feeds_.size() == max_feeds) {
    throw input_error(file, line,
                      "feed \"" + name + "\" would be the 65th; at most 64 " +
                          "feeds fit a threat file");
  }
  feeds_.push_back(name);
  feed_ids_.emplace(name, static_cast<uint32_t>(feeds_.size() - 1));
  return static_cast<uint32_t>(feeds_.size() - 1);
}

// Reads `text` as an address of either kind; 0 when it is not one.
int address_of(std::string_view text, uint32_t* v4, u128* v6) {
  havrel_value v;
  if (text.empty() ||
      havrel_parse_value(text.data(), text.size(), &v) != HAVREL_OK) {
    return 0;
  }
  if (v.kind == HAVREL_KIND_IPV4) *v4 = v.ipv4;
  if (v.kind == HAVREL_KIND_IPV6) {
    u128 a = 0;
    for (uint8_t b : v.ipv6) a = a << 8 | b;
    *v6 = a;
  }
  return v.kind;
}

// True for a value that is plainly meant as an address but is none (a
// part above 255, a leading zero, a stray colon): a lookup would treat it as
// a text that no client ever sends, so a feed holding it is broken. Only
// digits and dots with three dots, or only hex digits, colons and dots with
// at least two colons: before a '/', or on both sides of a '-'.
bool looks_like_address(std::string_view value) {
  auto one = [](std::string_view part) {
    if (part.empty()) return false;
    if (part.find_first_not_of("0123456789.") == std::string_view::npos) {
      return std::count(part.begin(), part.end(), '.') == 3;
    }
    return part.find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos &&
           std::count(part.begin(), part.end(), ':') >= 2;
  };
  const size_t slash = value.find('/');
  if (slash != std::string_view::npos) return one(value.substr(0, slash));
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return one(value);
  return one(value.substr(0, dash)) && one(value.substr(dash + 1));
}

// A CIDR block or a first-last range. False when the value is neither, and
// so is a text; an address followed by a bad prefix, or two addresses that
// do not make a range, are input errors.
bool threat_builder::add_address_form(std::string_view value, uint32_t rec,
                                      const std::string& file, uint64_t line) {
  const std::string shown(value.substr(0, 100));
  const size_t slash = value.rfind('/');
  uint32_t a4 = 0, b4 = 0;
  u128 a6 = 0, b6 = 0;
  if (slash != std::string_view::npos) {
    const int kind = address_of(value.substr(0, slash), &a4, &a6);
    if (kind == 0) return false;
    const uint64_t bits = kind == HAVREL_KIND_IPV4 ? 32 : 128;
    const std::string_view prefix_text = value.substr(slash + 1);
    uint64_t prefix = 0;
    if (!parse_decimal(prefix_text, bits, &prefix) ||
        (prefix_text.size() > 1 && prefix_text[0] == '0')) {
      throw input_error(file, line,
                        "\"" + shown + "\": bad CIDR prefix (0 to " +
                            std::to_string(bits) + ")");
    }
    if (kind == HAVREL_KIND_IPV4) {
      const uint32_t host =
          prefix == 32 ? 0 : ~uint32_t{0} >> static_cast<unsigned>(prefix);
      if ((a4 & host) != 0) {
        throw input_error(
            file, line,
            "\"" + shown + "\": address has bits set after " + "the prefix");
      }
      v4_.push_back({a4, a4 | host, rec});
    } else {
      const u128 host = prefix == 128 ? 0 : ~u128{0} >> prefix;
      if ((a6 & host) != 0) {
        throw input_error(
            file, line,
            "\"" + shown + "\": address has bits set after " + "the prefix");
      }
      v6_.push_back({a6, a6 | host, rec});
    }
    return true;
  }
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos ||
      value.find('-', dash + 1) != std::string_view::npos) {
    return false;
  }
  const int ka = address_of(value.substr(0, dash), &a4, &a6);
  const int kb = address_of(value.substr(dash + 1), &b4, &b6);
  if (ka == 0 || kb == 0) return false;
  if (ka != kb) {
    throw input_error(file, line,
                      "\"" + shown + "\": range mixes IPv4 and IPv6");
  }
  if (ka == HAVREL_KIND_IPV4 ? a4 > b4 : a6 > b6) {
    throw input_error(file, line,
                      "\"" + shown + "\": range ends below its start");
  }
  if (ka == HAVREL_KIND_IPV4) {
    v4_.push_back({a4, b4, rec});
  } else {
    v6_.push_back({a6, b6, rec});
  }
  return true;
}

void threat_builder::add_line(line_fields& f, const std::string& file,
                              uint64_t line) {
  if (!f.has_value) throw input_error(file, line, "no \"value\"");
  merged m;
  const bool threat = f.confidence || f.tlp || f.has_categories || f.feed;
  if (threat) {
    m.part_flags |= 1;
    if (f.confidence) m.confidence = static_cast<uint8_t>(*f.confidence);
    if (f.tlp) {
      const int level = tlp_level_of_word(f.tlp->data(), f.tlp->size());
      if (level < 0) {
        throw input_error(file, line,
                          "unknown TLP \"" + f.tlp->substr(0, 40) +
                              "\" (clear, green, amber or red)");
      }
      m.tlp = static_cast<uint8_t>(1u << level);
    }
    for (const std::string& c : f.categories) {
      const uint16_t bit = category_bit(c.data(), c.size());
      if (bit == 0) {
        throw input_error(file, line,
                          "unknown category \"" + c.substr(0, 40) + "\"");
      }
      m.categories |= bit;
    }
    if (f.feed) m.feeds = uint64_t{1} << feed_index(*f.feed, file, line);
  }
  if (f.restricted_confidence) {
    m.part_flags |= 2;
    m.restricted_confidence = static_cast<uint8_t>(*f.restricted_confidence);
  }
  m.tags = tags_.intern(std::move(f.tags));
  m.labels = labels_.intern(std::move(f.labels));

  const std::string_view value = f.value;
  const havrel_value v = parse_input_value(value, file, line);
  ++values_;
  progress_.tick(values_);
  if (v.kind == HAVREL_KIND_IPV4) {
    v4_.push_back({v.ipv4, v.ipv4, recs_.intern(m)});
    return;
  }
  if (v.kind == HAVREL_KIND_IPV6) {
    u128 a = 0;
    for (uint8_t b : v.ipv6) a = a << 8 | b;
    v6_.push_back({a, a, recs_.intern(m)});
    return;
  }
  if ((value.find('/') != std::string_view::npos ||
       value.find('-') != std::string_view::npos) &&
      add_address_form(value, recs_.intern(m), file, line)) {
    return;
  }
  if (looks_like_address(value)) {
    throw input_error(file, line,
                      "\"" + std::string(value.substr(0, 100)) +
                          "\": not a valid address, CIDR block or range");
  }
  bool fresh = false;
  merged* r = texts_.find_or_add(value, static_cast<uint32_t>(v.key), &fresh);
  *r = fresh ? m : merge_records(*r, m, tags_, labels_);
}

void threat_builder::read_jsonl(line_reader& in) {
  line_fields f;
  std::string_view text;
  std::string error;
  while (in.next(&text)) {
    if (blank(text)) continue;
    const uint64_t line = in.line_number();
    fjson_object* o = json_.parse(text, &error);
    if (o == nullptr) throw input_error(in.name(), line, error);
    object_guard guard{o};
    if (!fjson_object_is_type(o, fjson_type_object)) {
      throw input_error(in.name(), line, "not a JSON object");
    }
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
        if (!array_elements(val, &f.tags)) throw bad("not a JSON array");
        f.has_tags = true;
      } else if (name == "labels") {
        if (!array_elements(val, &f.labels)) throw bad("not a JSON array");
        f.has_labels = true;
      } else {
        throw bad("unknown member");
      }
    }
    add_line(f, in.name(), line);
  }
}

void threat_builder::read_csv(line_reader& in) {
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
          size_t start = 0;
          for (;;) {
            const size_t sep = s.find_first_of("|;", start);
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
          fjson_object* o = json_.parse(s, &error);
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
    add_line(f, in.name(), line);
  }
}

void threat_builder::read_input(const std::string& path, input_format format) {
  line_reader in(path);
  progress_.phase(("reading " + in.name()).c_str());
  if (format == input_format::jsonl) {
    read_jsonl(in);
  } else {
    read_csv(in);
  }
}

// Cuts possibly overlapping ranges into disjoint pieces, in address order.
// `ranges` is sorted by first; a min-heap holds the ranges covering the
// current position, ordered by last. Each piece's record is the merge of the
// covering ranges' records (their ids sorted, so the merge is the same
// whatever order the inputs came in).
template <typename A>
void threat_builder::sweep(std::vector<raw_range<A>>& ranges, A max_address,
                           const std::function<void(A, A, uint32_t)>& emit) {
  std::sort(ranges.begin(), ranges.end(),
            [](const raw_range<A>& a, const raw_range<A>& b) {
              return a.first < b.first;
            });
  using active = std::pair<A, uint32_t>;  // last, record
  std::vector<active> heap;
  auto later = [](const active& a, const active& b) {
    return a.first > b.first;
  };
  std::vector<uint32_t> ids;
  bool have_piece = false;
  A piece_first = 0, piece_last = 0;
  uint32_t piece_rec = 0;

  auto cover = [&](A first, A last) {
    uint32_t rec;
    if (heap.size() == 1) {
      rec = heap[0].second;
    } else {
      ids.clear();
      for (const active& a : heap) ids.push_back(a.second);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      merged m = recs_.at(ids[0]);
      for (size_t i = 1; i < ids.size(); ++i) {
        m = merge_records(m, recs_.at(ids[i]), tags_, labels_);
      }
      rec = recs_.intern(m);
    }
    if (have_piece && rec == piece_rec && piece_last + 1 == first) {
      piece_last = last;
      return;
    }
    if (have_piece) emit(piece_first, piece_last, piece_rec);
    have_piece = true;
    piece_first = first;
    piece_last = last;
    piece_rec = rec;
  };

  size_t i = 0;
  A pos = 0;
  auto push_starting_at = [&](A at) {
    while (i < ranges.size() && ranges[i].first == at) {
      heap.push_back({ranges[i].last, ranges[i].rec});
      std::push_heap(heap.begin(), heap.end(), later);
      ++i;
    }
  };
  while (i < ranges.size() || !heap.empty()) {
    if (heap.empty()) {
      pos = ranges[i].first;
      push_starting_at(pos);
      continue;
    }
    const A top_last = heap.front().first;
    if (i < ranges.size() && ranges[i].first <= top_last) {
      // A new range starts inside the current cover: close the piece before
      // it (if any) and add it.
      const A start = ranges[i].first;
      if (start > pos) cover(pos, start - 1);
      pos = start;
      push_starting_at(pos);
      continue;
    }
    cover(pos, top_last);
    while (!heap.empty() && heap.front().first == top_last) {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    if (top_last == max_address) break;
    pos = top_last + 1;
  }
  if (have_piece) emit(piece_first, piece_last, piece_rec);
  std::vector<raw_range<A>>().swap(ranges);
}

void threat_builder::write(const std::string& output) {
  thrt_writer w;
  for (const std::string& f : feeds_) w.add_feed(f);
  // Writer record index per interned record id, filled on first use.
  std::vector<uint32_t> writer_ids;
  auto writer_record = [&](uint32_t id) {
    if (id >= writer_ids.size()) writer_ids.resize(id + 1, UINT32_MAX);
    if (writer_ids[id] == UINT32_MAX) {
      const merged& m = recs_.at(id);
      thrt_record r;
      r.confidence = m.confidence;
      r.part_flags = m.part_flags;
      r.tlp = m.tlp;
      r.restricted_confidence = m.restricted_confidence;
      r.categories = m.categories;
      r.feeds = m.feeds;
      if (m.tags != 0) r.tags = tags_.text(m.tags);
      if (m.labels != 0) r.labels = labels_.text(m.labels);
      writer_ids[id] = w.add_record(r);
    }
    return writer_ids[id];
  };

  progress_.phase("cutting IPv4 ranges");
  sweep<uint32_t>(v4_, UINT32_MAX, [&](uint32_t a, uint32_t b, uint32_t rec) {
    w.add_ipv4(a, b, writer_record(rec));
  });
  progress_.phase("cutting IPv6 ranges");
  sweep<u128>(v6_, ~u128{0}, [&](u128 a, u128 b, uint32_t rec) {
    ipv6_address first, last;
    for (int k = 15; k >= 0; --k) {
      first[k] = static_cast<uint8_t>(a);
      last[k] = static_cast<uint8_t>(b);
      a >>= 8;
      b >>= 8;
    }
    w.add_ipv6(first, last, writer_record(rec));
  });
  progress_.phase("adding texts");
  for (const text_table::item& t : texts_.items()) {
    w.add_text(std::string_view(t.text, t.length),
               writer_record(recs_.intern(t.rec)));
  }
  texts_.clear();
  recs_ = rec_table();
  std::vector<uint32_t>().swap(writer_ids);

  progress_.phase("writing");
  std::string error;
  if (!w.write(output, &error)) throw input_error(output, 0, error);
  progress_.done(values_);
}

constexpr const char* threat_help =
    "usage: zavozer-db threat -o FILE [--format jsonl|csv] [INPUT...]\n"
    "\n"
    "Builds a threat file from feed files (\"-\" or no INPUT: standard "
    "input).\n"
    "The format follows the extension (.jsonl or .json: JSON Lines, .csv:\n"
    "CSV with a header line) unless --format says otherwise.\n"
    "\n"
    "Fields: value (required); confidence 0-255; tlp clear|green|amber|red;\n"
    "categories (JSON array of names, in CSV separated by '|' or ';'); feed;\n"
    "tags and labels (JSON arrays; in CSV a quoted JSON text);\n"
    "restricted_confidence 0-255 (gives the record a restricted part).\n"
    "confidence, tlp, categories or feed give the record a threat part.\n"
    "\n"
    "Values: IPv4/IPv6 addresses, CIDR blocks (192.0.2.0/24) and ranges\n"
    "(192.0.2.10-192.0.2.20) go to the range tables; anything else is a text\n"
    "matched byte for byte.\n"
    "\n"
    "Merging: the same text is one record (parts, TLP bits, categories and\n"
    "feeds united, highest confidences, tags and labels united); overlapping\n"
    "ranges are cut into pieces that carry the merge of every range covering\n"
    "them. At most 64 feeds.\n";

}  // namespace

int run_threat(int argc, char** argv) {
  std::string output;
  std::optional<input_format> forced;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(threat_help, stdout);
      return 0;
    }
    if (a == "-o" || a == "--format") {
      if (i + 1 >= argc) throw usage_error(a + " needs an argument");
      const std::string v = argv[++i];
      if (a == "-o") {
        output = v;
      } else if (v == "jsonl" || v == "json") {
        forced = input_format::jsonl;
      } else if (v == "csv") {
        forced = input_format::csv;
      } else {
        throw usage_error("unknown format \"" + v + "\"");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      throw usage_error("unknown option " + a);
    } else {
      inputs.push_back(a);
    }
  }
  if (output.empty()) throw usage_error("needs -o FILE");
  if (inputs.empty()) inputs.push_back("-");
  std::vector<input_format> formats;
  for (const std::string& in : inputs) {
    auto ends = [&](const char* s) {
      const size_t n = strlen(s);
      return in.size() >= n && in.compare(in.size() - n, n, s) == 0;
    };
    if (forced) {
      formats.push_back(*forced);
    } else if (ends(".jsonl") || ends(".json") || in == "-") {
      formats.push_back(input_format::jsonl);
    } else if (ends(".csv")) {
      formats.push_back(input_format::csv);
    } else {
      throw usage_error("cannot tell the format of " + in + "; use --format");
    }
  }
  threat_builder b;
  for (size_t i = 0; i < inputs.size(); ++i)
    b.read_input(inputs[i], formats[i]);
  b.write(output);
  return 0;
}
