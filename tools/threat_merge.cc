// zavozer-db threat, the merge: every input line becomes one indicator, a
// value and a record (threat part, restricted part, tags, labels). The
// value decides where it goes, through the library's own havrel_parse_value
// so that producer and reader can never disagree: a single IPv4 or IPv6
// address, a CIDR block or a "first-last" range go to the range tables,
// everything else to the hash table of texts.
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
#include "threat_merge.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/vocab.h"
#include "format/layout.h"
#include "reader/havrel.h"
#include "writer/thrt_writer.h"

namespace {

using u128 = unsigned __int128;

constexpr size_t max_feeds = thrt_layout::max_feeds;
// A feed name and its NUL fill one entry of the feed name table.
constexpr size_t max_feed_name = thrt_layout::feed_name::size - 1;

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

}  // namespace

struct threat_builder::state {
  uint32_t feed_index(const std::string& name, const std::string& file,
                      uint64_t line);
  merged record_of(line_fields& f, const std::string& file, uint64_t line);
  bool add_address_form(std::string_view value, uint32_t rec,
                        const std::string& file, uint64_t line);
  template <typename A>
  void sweep(std::vector<raw_range<A>>& ranges, A max_address,
             const std::function<void(A, A, uint32_t)>& emit);
  uint32_t writer_record(thrt_writer& w, uint32_t id);

  set_pool tags;
  set_pool labels;
  rec_table recs;
  text_table texts;
  std::vector<raw_range<uint32_t>> v4;
  std::vector<raw_range<u128>> v6;
  std::vector<std::string> feeds;
  std::unordered_map<std::string, uint32_t> feed_ids;
  // Writer record index per interned record id, filled on first use.
  std::vector<uint32_t> writer_ids;
  uint64_t values = 0;
  progress meter;
};

uint32_t threat_builder::state::feed_index(const std::string& name,
                                           const std::string& file,
                                           uint64_t line) {
  auto it = feed_ids.find(name);
  if (it != feed_ids.end()) return it->second;
  if (name.empty()) throw input_error(file, line, "empty feed name");
  if (name.size() > max_feed_name || name.find('\0') != std::string::npos) {
    throw input_error(file, line,
                      "feed name \"" + name.substr(0, 80) +
                          "\": longer than 63 bytes or holds a NUL byte");
  }
  if (feeds.size() == max_feeds) {
    throw input_error(file, line,
                      "feed \"" + name + "\" would be the 65th; at most 64 " +
                          "feeds fit a threat file");
  }
  feeds.push_back(name);
  feed_ids.emplace(name, static_cast<uint32_t>(feeds.size() - 1));
  return static_cast<uint32_t>(feeds.size() - 1);
}

// A CIDR block or a first-last range. False when the value is neither, and
// so is a text; an address followed by a bad prefix, or two addresses that
// do not make a range, are input errors.
bool threat_builder::state::add_address_form(std::string_view value,
                                             uint32_t rec,
                                             const std::string& file,
                                             uint64_t line) {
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
      v4.push_back({a4, a4 | host, rec});
    } else {
      const u128 host = prefix == 128 ? 0 : ~u128{0} >> prefix;
      if ((a6 & host) != 0) {
        throw input_error(
            file, line,
            "\"" + shown + "\": address has bits set after " + "the prefix");
      }
      v6.push_back({a6, a6 | host, rec});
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
    v4.push_back({a4, b4, rec});
  } else {
    v6.push_back({a6, b6, rec});
  }
  return true;
}

// The record that a line's fields describe: a threat part when any of
// confidence, TLP, categories or feed is given, a restricted part with a
// restricted confidence, and the line's tags and labels.
merged threat_builder::state::record_of(line_fields& f, const std::string& file,
                                        uint64_t line) {
  using namespace thrt_layout;
  merged m;
  const bool threat = f.confidence || f.tlp || f.has_categories || f.feed;
  if (threat) {
    m.part_flags |= rec::threat_part;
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
    m.part_flags |= rec::restricted_part;
    m.restricted_confidence = static_cast<uint8_t>(*f.restricted_confidence);
  }
  m.tags = tags.intern(std::move(f.tags));
  m.labels = labels.intern(std::move(f.labels));
  return m;
}

// Cuts possibly overlapping ranges into disjoint pieces, in address order.
// `ranges` is sorted by first; a min-heap holds the ranges covering the
// current position, ordered by last. Each piece's record is the merge of the
// covering ranges' records (their ids sorted, so the merge is the same
// whatever order the inputs came in).
template <typename A>
void threat_builder::state::sweep(
    std::vector<raw_range<A>>& ranges, A max_address,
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
      merged m = recs.at(ids[0]);
      for (size_t i = 1; i < ids.size(); ++i) {
        m = merge_records(m, recs.at(ids[i]), tags, labels);
      }
      rec = recs.intern(m);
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

// The writer's record for an interned record, added on first use.
uint32_t threat_builder::state::writer_record(thrt_writer& w, uint32_t id) {
  if (id >= writer_ids.size()) writer_ids.resize(id + 1, UINT32_MAX);
  if (writer_ids[id] == UINT32_MAX) {
    const merged& m = recs.at(id);
    thrt_record r;
    r.confidence = m.confidence;
    r.part_flags = m.part_flags;
    r.tlp = m.tlp;
    r.restricted_confidence = m.restricted_confidence;
    r.categories = m.categories;
    r.feeds = m.feeds;
    if (m.tags != 0) r.tags = tags.text(m.tags);
    if (m.labels != 0) r.labels = labels.text(m.labels);
    writer_ids[id] = w.add_record(r);
  }
  return writer_ids[id];
}

threat_builder::threat_builder() : s_(std::make_unique<state>()) {}
threat_builder::~threat_builder() = default;

void threat_builder::phase(const std::string& text) {
  s_->meter.phase(text.c_str());
}

void threat_builder::add_line(line_fields& f, const std::string& file,
                              uint64_t line) {
  if (!f.has_value) throw input_error(file, line, "no \"value\"");
  state& s = *s_;
  const merged m = s.record_of(f, file, line);
  const std::string_view value = f.value;
  const havrel_value v = parse_input_value(value, file, line);
  ++s.values;
  s.meter.tick(s.values);
  if (v.kind == HAVREL_KIND_IPV4) {
    s.v4.push_back({v.ipv4, v.ipv4, s.recs.intern(m)});
    return;
  }
  if (v.kind == HAVREL_KIND_IPV6) {
    u128 a = 0;
    for (uint8_t b : v.ipv6) a = a << 8 | b;
    s.v6.push_back({a, a, s.recs.intern(m)});
    return;
  }
  if ((value.find('/') != std::string_view::npos ||
       value.find('-') != std::string_view::npos) &&
      s.add_address_form(value, s.recs.intern(m), file, line)) {
    return;
  }
  if (looks_like_address(value)) {
    throw input_error(file, line,
                      "\"" + std::string(value.substr(0, 100)) +
                          "\": not a valid address, CIDR block or range");
  }
  bool fresh = false;
  merged* r = s.texts.find_or_add(value, static_cast<uint32_t>(v.key), &fresh);
  *r = fresh ? m : merge_records(*r, m, s.tags, s.labels);
}

void threat_builder::write(const std::string& output) {
  state& s = *s_;
  thrt_writer w;
  for (const std::string& f : s.feeds) w.add_feed(f);
  s.meter.phase("cutting IPv4 ranges");
  s.sweep<uint32_t>(s.v4, UINT32_MAX,
                    [&](uint32_t a, uint32_t b, uint32_t rec) {
                      w.add_ipv4(a, b, s.writer_record(w, rec));
                    });
  s.meter.phase("cutting IPv6 ranges");
  s.sweep<u128>(s.v6, ~u128{0}, [&](u128 a, u128 b, uint32_t rec) {
    ipv6_address first, last;
    for (int k = 15; k >= 0; --k) {
      first[k] = static_cast<uint8_t>(a);
      last[k] = static_cast<uint8_t>(b);
      a >>= 8;
      b >>= 8;
    }
    w.add_ipv6(first, last, s.writer_record(w, rec));
  });
  s.meter.phase("adding texts");
  for (const text_table::item& t : s.texts.items()) {
    w.add_text(std::string_view(t.text, t.length),
               s.writer_record(w, s.recs.intern(t.rec)));
  }
  s.texts.clear();
  s.recs = rec_table();
  std::vector<uint32_t>().swap(s.writer_ids);

  s.meter.phase("writing");
  std::string error;
  if (!w.write(output, &error)) throw input_error(output, 0, error);
  s.meter.done(s.values);
}
