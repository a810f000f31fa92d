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
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/vocab.h"
#include "format/layout.h"
#include "format/siphash.h"
#include "platform/platform.h"
#include "reader/havrel.h"
#include "writer/huge_pages.h"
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
// empty set. Unions are built once from the list of sets they unite, never
// step by step: uniting N sets one at a time would intern N growing
// intermediate sets, quadratic in time and memory for one value on N lines.
class set_pool {
 public:
  set_pool() {
    items_.emplace_back();
    texts_.emplace_back();
  }
  uint32_t intern(std::vector<std::string> elements) {
    if (elements.size() <= 16) {
      std::vector<std::string> unique;
      for (std::string& e : elements) {
        if (std::find(unique.begin(), unique.end(), e) == unique.end()) {
          unique.push_back(std::move(e));
        }
      }
      return intern_unique(std::move(unique));
    }
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> unique;
    for (std::string& e : elements) {
      if (seen.insert(e).second) unique.push_back(std::move(e));
    }
    return intern_unique(std::move(unique));
  }
  // The union of the sets in `ids`, elements in order of first sight.
  uint32_t union_of(const std::vector<uint32_t>& ids) {
    uint32_t only = 0;
    bool several = false;
    for (uint32_t id : ids) {
      if (id == 0 || id == only) continue;
      if (only != 0) several = true;
      if (only == 0) only = id;
    }
    if (!several) return only;
    std::unordered_set<uint32_t> seen_ids;
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> all;
    for (uint32_t id : ids) {
      if (id == 0 || !seen_ids.insert(id).second) continue;
      for (const std::string& e : items_[id]) {
        if (seen.insert(e).second) all.push_back(e);
      }
    }
    return intern_unique(std::move(all));
  }
  const std::string& text(uint32_t id) const { return texts_[id]; }

 private:
  uint32_t intern_unique(std::vector<std::string> unique) {
    if (unique.empty()) return 0;
    // The text is built in a buffer kept across calls; only a new set
    // copies it.
    text_.assign("[");
    for (size_t i = 0; i < unique.size(); ++i) {
      if (i > 0) text_ += ",";
      text_ += unique[i];
    }
    text_ += "]";
    auto hit = ids_.find(text_);
    if (hit != ids_.end()) return hit->second;
    const uint32_t id = static_cast<uint32_t>(items_.size());
    items_.push_back(std::move(unique));
    texts_.push_back(text_);
    ids_.emplace(texts_.back(), id);
    return id;
  }

  std::vector<std::vector<std::string>> items_;
  std::deque<std::string> texts_;  // never moved: ids_ points into them
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::string text_;
};

// The fields of a merge other than the tag and label sets. A record
// without a threat part holds zeros there, so the maximum and the unions
// take only what a threat part says.
void merge_fixed(merged* m, const merged& b) {
  m->part_flags |= b.part_flags;
  m->confidence = std::max(m->confidence, b.confidence);
  m->tlp |= b.tlp;
  m->categories |= b.categories;
  m->feeds |= b.feeds;
  m->restricted_confidence =
      std::max(m->restricted_confidence, b.restricted_confidence);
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
    const size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<uint32_t>().swap(slots_);
    std::vector<uint32_t> next;
    assign_on_huge_pages(&next, size, 0u);
    reserve_on_huge_pages(&recs_, size / 2);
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

// A region of memory mapped on its own, so that releasing it gives the
// memory back at once (the allocator would keep freed blocks of this size
// for later), with huge pages where the system offers them.
class mapped_block {
 public:
  explicit mapped_block(size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(p, bytes_);
    base_ = static_cast<char*>(p);
  }
  ~mapped_block() { release(); }
  mapped_block(mapped_block&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), bytes_(o.bytes_) {}
  mapped_block& operator=(mapped_block&&) = delete;
  char* base() const { return base_; }
  bool holds(const void* p) const {
    const auto b = reinterpret_cast<uintptr_t>(base_);
    const auto q = reinterpret_cast<uintptr_t>(p);
    return base_ != nullptr && q >= b && q < b + bytes_;
  }
  void release() {
    if (base_ != nullptr) munmap(base_, bytes_);
    base_ = nullptr;
  }

 private:
  char* base_;
  size_t bytes_;
};

// Value texts: a chunked arena (no reallocation, so views stay put), items
// in blocks of their own, and an open-addressing table of item numbers.
// The table hashes each text with SipHash under a random key, not with its
// CRC32C: a feed can forge any number of texts with one CRC, and would
// turn every insertion into a walk over all of them. Each slot keeps 32
// bits of that hash next to the item number, so a probe reads the item
// (a cache miss) only when those bits match.
//
// Nothing here is ever copied to grow, and drain() walks the items in the
// order they came and releases each block of items and each chunk of text
// as soon as it is past them, so the texts are never held twice at once.
class text_table {
 public:
  struct item {
    const char* text;
    uint32_t length;
    uint32_t key;  // the CRC32C, which the file stores
    merged rec;
    // Where the text was first seen: input number << 48 | line.
    uint64_t where;
  };

  text_table() {
    uint8_t k[16];
    if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      const uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ getpid();
      memcpy(k, &t, 8);
      memcpy(k + 8, &t, 8);
    }
    k0_ = load_u64le(k);
    k1_ = load_u64le(k + 8);
  }

  // The record of `text`: already there, or new and set to `first`.
  merged* find_or_add(std::string_view text, uint32_t key, uint64_t where,
                      const merged& first, bool* fresh) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    const uint64_t h = hash(text);
    const uint64_t tag = h & 0xFFFFFFFF00000000ull;
    size_t s = static_cast<size_t>(h) & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
      if ((slots_[s] & 0xFFFFFFFF00000000ull) != tag) continue;
      item& it = at((slots_[s] & 0xFFFFFFFFu) - 1);
      if (it.key == key && it.length == text.size() &&
          memcmp(it.text, text.data(), text.size()) == 0) {
        *fresh = false;
        return &it.rec;
      }
    }
    if (count_ % block_items == 0) {
      blocks_.emplace_back(block_items * sizeof(item));
    }
    item* it =
        new (blocks_.back().base() + (count_ % block_items) * sizeof(item))
            item{store(text), static_cast<uint32_t>(text.size()), key, first,
                 where};
    ++count_;
    slots_[s] = tag | count_;
    *fresh = true;
    return &it->rec;
  }
  size_t size() const { return count_; }
  uint64_t text_bytes() const { return text_bytes_; }

  // Hands every item to `f` in the order added, releasing the table, the
  // items and the texts as it goes; the table is empty afterwards.
  template <typename F>
  void drain(F&& f) {
    std::vector<uint64_t>().swap(slots_);
    size_t done = 0;
    for (size_t i = 0; i < count_; ++i) {
      item& it = at(i);
      // Texts were stored in item order: once an item's text lies in a
      // later chunk, the chunks before it are done with.
      while (done < chunks_.size() && !chunks_[done].holds(it.text)) {
        chunks_[done++].release();
      }
      f(it);
      if ((i + 1) % block_items == 0) blocks_[i / block_items].release();
    }
    blocks_.clear();
    chunks_.clear();
    count_ = 0;
  }

 private:
  static constexpr size_t chunk_bytes = 32 << 20;
  static constexpr size_t block_items = 1 << 16;

  item& at(size_t i) {
    return reinterpret_cast<item*>(
        blocks_[i / block_items].base())[i % block_items];
  }
  uint64_t hash(std::string_view text) const {
    return siphash13(k0_, k1_, text.data(), text.size());
  }
  const char* store(std::string_view text) {
    if (chunks_.empty() || chunk_used_ + text.size() > chunk_bytes) {
      chunks_.emplace_back(chunk_bytes);
      chunk_used_ = 0;
    }
    char* p = chunks_.back().base() + chunk_used_;
    memcpy(p, text.data(), text.size());
    chunk_used_ += text.size();
    text_bytes_ += text.size();
    return p;
  }
  void grow() {
    // The old table goes first: the new one is built from the items.
    const size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
    std::vector<uint64_t>().swap(slots_);
    std::vector<uint64_t> next;
    assign_on_huge_pages(&next, size, uint64_t{0});
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < count_; ++i) {
      const item& it = at(i);
      const uint64_t h = hash(std::string_view(it.text, it.length));
      size_t s = static_cast<size_t>(h) & mask;
      while (next[s] != 0) s = (s + 1) & mask;
      next[s] = (h & 0xFFFFFFFF00000000ull) | (i + 1);
    }
    slots_.swap(next);
  }

  uint64_t k0_ = 0, k1_ = 0;
  std::vector<mapped_block> blocks_;
  size_t count_ = 0;
  // Top 32 bits of the hash, item number + 1 below; 0 = empty.
  std::vector<uint64_t> slots_;
  std::vector<mapped_block> chunks_;
  size_t chunk_used_ = 0;
  uint64_t text_bytes_ = 0;
};

template <typename A>
struct raw_range {
  A first;
  A last;
  uint32_t rec;
};

// True for a value that is plainly meant as an address but is none (a
// part above 255, a leading zero, a stray colon): a lookup would treat it as
// a text that no client ever sends, so a feed holding it is broken. Only
// digits and dots with three dots, or only hex digits, colons and dots with
// at least two colons: before a '/', or on both sides of a '-'.
bool looks_like_address(std::string_view value) {
  // One pass per part: this runs on every text of every feed.
  auto one = [](std::string_view part) {
    if (part.empty()) return false;
    size_t dots = 0, colons = 0;
    bool hex_letters = false;
    for (char c : part) {
      if (c == '.') {
        ++dots;
      } else if (c == ':') {
        ++colons;
      } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        hex_letters = true;
      } else if (c < '0' || c > '9') {
        return false;
      }
    }
    if (!hex_letters && colons == 0) return dots == 3;
    return colons >= 2;
  };
  const size_t slash = value.find('/');
  if (slash != std::string_view::npos) return one(value.substr(0, slash));
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return one(value);
  return one(value.substr(0, dash)) && one(value.substr(dash + 1));
}

}  // namespace

// A parsed CIDR block or first-last range, not yet in a table.
struct address_form {
  int kind = 0;  // 0: the value is no address form
  uint32_t first4 = 0, last4 = 0;
  u128 first6 = 0, last6 = 0;
};

struct threat_builder::state {
  uint32_t feed_index(const std::string& name, const std::string& file,
                      uint64_t line);
  merged record_of(line_fields& f, const std::string& file, uint64_t line);
  uint32_t merge_cover(const std::vector<uint32_t>& ids);
  template <typename A>
  void sweep(std::vector<raw_range<A>>& ranges, A max_address,
             const std::function<void(A, A, uint32_t)>& emit);
  uint32_t writer_record(thrt_writer& w, uint32_t id);
  void resolve_sets(text_table::item& t);

  set_pool tags;
  set_pool labels;
  rec_table recs;
  text_table texts;
  // The tag and label sets of texts given on several lines with different
  // ones, united once at the end; text_table::item::rec.tags holds the list
  // index + 1 with the top bit set while a text has such a list.
  struct set_lists {
    std::vector<uint32_t> tags;
    std::vector<uint32_t> labels;
  };
  std::vector<set_lists> lists;
  // Records of covers of two records, by the pair of ids: a large block
  // covering many single addresses asks for the same pair again and again.
  std::unordered_map<uint64_t, uint32_t> pair_merges;
  std::vector<raw_range<uint32_t>> v4;
  std::vector<raw_range<u128>> v6;
  std::vector<std::string> feeds;
  // Writer record index per interned record id, filled on first use.
  std::vector<uint32_t> writer_ids;
  std::vector<std::string> inputs;  // names, by input number
  uint64_t values = 0;
  progress meter;
};

namespace {

constexpr uint32_t list_bit = 0x80000000u;

// A CIDR block or a first-last range: kind 0 when the value is neither, and
// so is a text; an address followed by a bad prefix, or two addresses that
// do not make a range, are input errors.
address_form parse_address_form(std::string_view value, const std::string& file,
                                uint64_t line) {
  address_form r;
  const std::string shown(value.substr(0, 100));
  const size_t slash = value.rfind('/');
  uint32_t a4 = 0, b4 = 0;
  u128 a6 = 0, b6 = 0;
  if (slash != std::string_view::npos) {
    const int kind = address_of(value.substr(0, slash), &a4, &a6);
    if (kind == 0) return r;
    const uint64_t bits = kind == HAVREL_KIND_IPV4 ? 32 : 128;
    const std::string_view prefix_text = value.substr(slash + 1);
    uint64_t prefix = 0;
    if (!parse_decimal(prefix_text, bits, &prefix) ||
        (prefix_text.size() > 1 && prefix_text[0] == '0')) {
      throw input_error(file, line,
                        "\"" + shown + "\": bad CIDR prefix (0 to " +
                            std::to_string(bits) + ")");
    }
    r.kind = kind;
    if (kind == HAVREL_KIND_IPV4) {
      const uint32_t host =
          prefix == 32 ? 0 : ~uint32_t{0} >> static_cast<unsigned>(prefix);
      if ((a4 & host) != 0) {
        throw input_error(
            file, line,
            "\"" + shown + "\": address has bits set after " + "the prefix");
      }
      r.first4 = a4;
      r.last4 = a4 | host;
    } else {
      const u128 host = prefix == 128 ? 0 : ~u128{0} >> prefix;
      if ((a6 & host) != 0) {
        throw input_error(
            file, line,
            "\"" + shown + "\": address has bits set after " + "the prefix");
      }
      r.first6 = a6;
      r.last6 = a6 | host;
    }
    return r;
  }
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos ||
      value.find('-', dash + 1) != std::string_view::npos) {
    return r;
  }
  const int ka = address_of(value.substr(0, dash), &a4, &a6);
  const int kb = address_of(value.substr(dash + 1), &b4, &b6);
  if (ka == 0 || kb == 0) return r;
  if (ka != kb) {
    throw input_error(file, line,
                      "\"" + shown + "\": range mixes IPv4 and IPv6");
  }
  if (ka == HAVREL_KIND_IPV4 ? a4 > b4 : a6 > b6) {
    throw input_error(file, line,
                      "\"" + shown + "\": range ends below its start");
  }
  r.kind = ka;
  r.first4 = a4;
  r.last4 = b4;
  r.first6 = a6;
  r.last6 = b6;
  return r;
}

}  // namespace

uint32_t threat_builder::state::feed_index(const std::string& name,
                                           const std::string& file,
                                           uint64_t line) {
  // At most 64 names: a look along them beats hashing every line's.
  for (size_t i = 0; i < feeds.size(); ++i) {
    if (feeds[i] == name) return static_cast<uint32_t>(i);
  }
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
  return static_cast<uint32_t>(feeds.size() - 1);
}

// The record that a line's fields describe: a threat part when any of
// confidence, TLP, categories or feed is given, a restricted part with a
// restricted confidence, and the line's tags and labels. The feed is taken
// last, so a line refused for another field adds no feed name.
merged threat_builder::state::record_of(line_fields& f, const std::string& file,
                                        uint64_t line) {
  using namespace thrt_layout;
  merged m;
  const bool threat = f.confidence || f.tlp || f.has_categories || f.feed;
  if (threat) {
    m.part_flags |= rec::threat_part;
    if (f.confidence) m.confidence = static_cast<uint8_t>(*f.confidence);
    if (f.tlp) {
      // Feeds written before TLP 2.0 still say "white" for "clear".
      const std::string_view word =
          *f.tlp == "white" ? std::string_view("clear") : *f.tlp;
      const int level = tlp_level_of_word(word.data(), word.size());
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
                          "unknown category \"" + c.substr(0, 40) + "\" (" +
                              category_names() + ")");
      }
      m.categories |= bit;
    }
  }
  if (f.restricted_confidence) {
    m.part_flags |= rec::restricted_part;
    m.restricted_confidence = static_cast<uint8_t>(*f.restricted_confidence);
  }
  if (threat && f.feed) {
    m.feeds = uint64_t{1} << feed_index(*f.feed, file, line);
  }
  m.tags = tags.intern(std::move(f.tags));
  m.labels = labels.intern(std::move(f.labels));
  return m;
}

// The record of a piece covered by the records `ids` (sorted, distinct):
// their fixed fields merged and their tag and label sets united in one go.
uint32_t threat_builder::state::merge_cover(const std::vector<uint32_t>& ids) {
  if (ids.size() == 1) return ids[0];
  if (ids.size() == 2) {
    const uint64_t pair = uint64_t{ids[0]} << 32 | ids[1];
    auto hit = pair_merges.find(pair);
    if (hit != pair_merges.end()) return hit->second;
  }
  merged m = recs.at(ids[0]);
  std::vector<uint32_t> tag_ids, label_ids;
  for (uint32_t id : ids) {
    const merged& r = recs.at(id);
    merge_fixed(&m, r);
    tag_ids.push_back(r.tags);
    label_ids.push_back(r.labels);
  }
  m.tags = tags.union_of(tag_ids);
  m.labels = labels.union_of(label_ids);
  const uint32_t rec = recs.intern(m);
  if (ids.size() == 2) {
    pair_merges.emplace(uint64_t{ids[0]} << 32 | ids[1], rec);
  }
  return rec;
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
      rec = merge_cover(ids);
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
    writer_ids[id] = w.add_record(
        r, m.tags != 0 ? std::string_view(tags.text(m.tags)) : "",
        m.labels != 0 ? std::string_view(labels.text(m.labels)) : "");
  }
  return writer_ids[id];
}

// A text given with different tag or label sets on several lines: its sets
// united once, in order of first sight.
void threat_builder::state::resolve_sets(text_table::item& t) {
  if ((t.rec.tags & list_bit) == 0) return;
  const set_lists& l = lists[(t.rec.tags & ~list_bit) - 1];
  t.rec.tags = tags.union_of(l.tags);
  t.rec.labels = labels.union_of(l.labels);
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
  const std::string_view value = f.value;
  // Everything that can refuse the line comes before anything is kept.
  const havrel_value v = parse_input_value(value, file, line);
  address_form form;
  if (v.kind == HAVREL_KIND_TEXT) {
    if (value.find('/') != std::string_view::npos ||
        value.find('-') != std::string_view::npos) {
      form = parse_address_form(value, file, line);
    }
    if (form.kind == 0 && looks_like_address(value)) {
      throw input_error(file, line,
                        "\"" + std::string(value.substr(0, 100)) +
                            "\": not a valid address, CIDR block or range");
    }
  }
  const merged m = s.record_of(f, file, line);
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
  if (form.kind == HAVREL_KIND_IPV4) {
    s.v4.push_back({form.first4, form.last4, s.recs.intern(m)});
    return;
  }
  if (form.kind == HAVREL_KIND_IPV6) {
    s.v6.push_back({form.first6, form.last6, s.recs.intern(m)});
    return;
  }
  if (s.inputs.empty() || s.inputs.back() != file) s.inputs.push_back(file);
  const uint64_t where = uint64_t{s.inputs.size() - 1} << 48 | line;
  bool fresh = false;
  merged* r = s.texts.find_or_add(value, static_cast<uint32_t>(v.key), where, m,
                                  &fresh);
  if (fresh) return;
  // Tags and labels of a text seen again: a list of the sets, united at the
  // end, once a second different set turns up.
  const bool listed = (r->tags & list_bit) != 0;
  if (!listed && ((m.tags != 0 && m.tags != r->tags) ||
                  (m.labels != 0 && m.labels != r->labels))) {
    s.lists.push_back({{r->tags}, {r->labels}});
    r->tags = list_bit | static_cast<uint32_t>(s.lists.size());
  }
  if ((r->tags & list_bit) != 0) {
    state::set_lists& l = s.lists[(r->tags & ~list_bit) - 1];
    if (m.tags != 0 && m.tags != l.tags.back()) l.tags.push_back(m.tags);
    if (m.labels != 0 && m.labels != l.labels.back()) {
      l.labels.push_back(m.labels);
    }
  }
  merge_fixed(r, m);
}

void threat_builder::lay_out(thrt_writer* writer, thrt_plan* plan,
                             bool drop_colliding, threat_summary* summary) {
  state& s = *s_;
  thrt_writer& w = *writer;
  w.set_leave_out_unplaceable(drop_colliding);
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
  // The writer numbers texts in the order they are added, which is the
  // order of the table: where each came from stays findable by number.
  std::vector<uint64_t> where;
  where.reserve(s.texts.size());
  w.reserve_texts(s.texts.size(), s.texts.text_bytes());
  s.texts.drain([&](text_table::item& t) {
    s.resolve_sets(t);
    w.add_text(std::string_view(t.text, t.length),
               s.writer_record(w, s.recs.intern(t.rec)));
    where.push_back(t.where);
  });
  // What the reading left in the allocator's free lists goes back to the
  // system before the file is laid out.
  release_free_memory();
  std::vector<state::set_lists>().swap(s.lists);
  s.recs = rec_table();
  std::vector<uint32_t>().swap(s.writer_ids);

  s.meter.phase("placing texts");
  std::string error;
  std::vector<uint32_t> unplaceable;
  const bool ok = w.prepare(plan, &error, &unplaceable);
  s.meter.done(s.values);
  for (size_t i = 0; i < unplaceable.size(); ++i) {
    const uint64_t at = where[unplaceable[i]];
    colliding_text c;
    c.file = s.inputs[at >> 48];
    c.line = at & ((uint64_t{1} << 48) - 1);
    c.text = std::string(w.text_at(unplaceable[i]).substr(0, 100));
    summary->colliding.push_back(std::move(c));
  }
  if (!ok) throw input_error(summary->output, 0, error);
  summary->values = s.values;
  summary->feeds = s.feeds.size();
  summary->records = w.record_count();
  summary->texts = plan->texts_placed;
}
