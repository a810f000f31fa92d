// zavozer-db inspect and zavozer-db lookup: both go through the reader
// library exactly as the daemon does (havrel_open, a pinned snapshot,
// havrel_get_stats, havrel_lookup), so what they print is what the daemon
// would see.
#include <fcntl.h>
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/vocab.h"
#include "db_tool.h"
#include "format/layout.h"
#include "reader/havrel.h"

namespace {

// An open handle with one pinned snapshot; released in reverse order.
class pinned_db {
 public:
  // Throws the library's message (which names the file) when a file is
  // invalid.
  explicit pinned_db(const havrel_options& options) {
    // havrel_open writes its message into msg. msg starts empty, so if it is still empty after a
    // failure the text falls back to havrel_strerror(status).
    char msg[512] = "";
    const int status = havrel_open(&db_, &options, msg, sizeof msg);
    // A zero status with a null handle also counts as failure. A handle returned alongside a
    // failure is closed here, because the destructor never runs when the constructor throws.
    if (status != HAVREL_OK || db_ == nullptr) {
      if (db_ != nullptr) havrel_close(db_);
      throw std::runtime_error(msg[0] != '\0' ? std::string(msg)
                                              : havrel_strerror(status));
    }
    // Each later failure undoes what the earlier steps opened.
    reader_ = havrel_reader_new(db_);
    if (reader_ == nullptr) {
      havrel_close(db_);
      throw std::bad_alloc();
    }
    // The snapshot stays entered until the destructor. So every stats, feed-name and lookup call
    // made through snapshot() on this object sees the same snapshot.
    snapshot_ = havrel_reader_enter(reader_);
  }
  // Releases in the reverse of construction: leave the snapshot, free the reader, then close the
  // handle.
  ~pinned_db() {
    havrel_reader_leave(reader_);
    havrel_reader_free(reader_);
    havrel_close(db_);
  }
  // Copying is deleted because two copies would both leave, free and close the same resources.
  pinned_db(const pinned_db&) = delete;
  pinned_db& operator=(const pinned_db&) = delete;
  const havrel_snapshot* snapshot() const { return snapshot_; }

 private:
  havrel_db* db_ = nullptr;
  havrel_reader* reader_ = nullptr;
  const havrel_snapshot* snapshot_ = nullptr;
};

// Formats seconds since the epoch as a UTC time, e.g. 0 gives 1970-01-01T00:00:00Z. When gmtime_r
// fails the buffer stays empty and the result is an empty string.
std::string utc_time(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts;
  char buf[32] = "";
  if (gmtime_r(&t, &parts) != nullptr) {
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return buf;
}

// Takes the file's kind from its first four bytes and opens a handle with only that one path set.
// It then prints the havrel_get_stats figures that belong to that kind.
void inspect_one(const std::string& path) {
  uint32_t magic = 0;
  {
    // The file is opened only to read its magic and is closed at once. The library opens it again
    // on its own.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(path, 0, strerror(errno));
    uint8_t head[4] = {};
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    // A read shorter than four bytes leaves magic at 0, and the kind is decided from that.
    if (n == 4) magic = load_u32le(head);
  }
  // Zero-initialized, with struct_size set; only the path field of the detected kind is filled in.
  havrel_options options{};
  options.struct_size = sizeof options;
  const char* kind = nullptr;
  if (magic == thrt_layout::magic) {
    options.thrt_path = path.c_str();
    kind = "threat file";
  } else if (magic == overlay_layout::magic) {
    options.overlay_path = path.c_str();
    kind = "overlay file";
  } else if (magic == prev_layout::magic) {
    options.prev_path = path.c_str();
    kind = "prevalence file";
  } else {
    throw input_error(path, 0, "not a threat, overlay or prevalence file");
  }
  pinned_db db(options);
  havrel_stats s;
  havrel_get_stats(db.snapshot(), &s);
  struct stat st;
  // stat runs after the library has opened the file; -1 is printed as the size when stat fails.
  const long long size = stat(path.c_str(), &st) == 0 ? st.st_size : -1;

  printf("%s: %s\n", path.c_str(), kind);
  printf("  size_bytes: %lld\n", size);
  int64_t mtime = 0;
  // The same magic test as above picks which stats fields belong to this file.
  if (magic == thrt_layout::magic) {
    mtime = s.thrt_mtime;
    printf("  format: %u\n", s.thrt_format);
    printf("  ipv4_ranges: %u\n", s.thrt_ipv4_ranges);
    printf("  ipv6_ranges: %u\n", s.thrt_ipv6_ranges);
    printf("  hash_slots: %u\n", s.thrt_hash_slots);
    printf("  feeds: %u\n", s.thrt_feeds);
    // Feed indexes run from 0 to thrt_feeds - 1; a null name prints as an empty string.
    for (uint32_t i = 0; i < s.thrt_feeds; ++i) {
      const char* name = havrel_feed_name(db.snapshot(), i);
      printf("    %u: %s\n", i, name != nullptr ? name : "");
    }
  } else if (magic == overlay_layout::magic) {
    mtime = s.overlay_mtime;
    printf("  entries: %u\n", s.overlay_entries);
  } else {
    mtime = s.prev_mtime;
    printf("  entries: %u\n", s.prev_entries);
    printf("  reporting_edges: %u\n", s.prev_reporting_edges);
  }
  printf("  mtime: %lld (%s)\n", static_cast<long long>(mtime),
         utc_time(mtime).c_str());
}

constexpr const char* inspect_help =
    "usage: zavozer-db inspect FILE...\n"
    "\n"
    "Tells each file's kind by its magic, validates it completely with the\n"
    "reader library and prints its size, modification time and counts (the\n"
    "figures the daemon reports under /v1/db). Exit status 1 with the\n"
    "library's message when a file is invalid.\n";

constexpr const char* lookup_help =
    "usage: zavozer-db lookup [--thrt F] [--overlay F] [--prev F] "
    "[--keep-private] VALUE...\n"
    "\n"
    "Looks values up in the given files as the daemon would (private\n"
    "addresses suppressed unless --keep-private) and prints one JSON object\n"
    "per value: value, status, kind, flags by name, the record, its feed\n"
    "names, tags and labels, the overlay fields and the prevalence counts.\n"
    "Nothing is filtered by key grants: this is the whole truth.\n";

// Shorthand for adding a member; o takes over the reference to v, so callers do not put v
// themselves.
void add(fjson_object* o, const char* key, fjson_object* v) {
  fjson_object_object_add(o, key, v);
}

// The copy gives the parser the NUL-terminated string it needs from a pointer and length. E.g. the
// bytes ["a","b"] become a JSON array, while abc becomes the string "abc".
fjson_object* text_or_json(const char* text, uint32_t length) {
  // Shown parsed when it is JSON, as a string otherwise.
  std::string s(text, length);
  fjson_object* parsed = fjson_tokener_parse(s.c_str());
  if (parsed != nullptr) return parsed;
  return fjson_object_new_string_len(text, static_cast<int>(length));
}

// Lists the set bits of `bits`, lowest first, by the name that name() gives each single-bit value.
// Where name() returns null, the entry is "bit N", with N the bit's value.
fjson_object* bit_names(uint32_t bits, const char* (*name)(uint32_t)) {
  fjson_object* a = fjson_object_new_array();
  // Trace for bits = 5: b = 1 is set, 2 is skipped, 4 is set, and 8 exceeds 5 and ends the loop.
  // The b != 0 test stops the loop once bit 31 shifts out, so a value with the top bit set still
  // ends.
  for (uint32_t b = 1; b != 0 && b <= bits; b <<= 1) {
    if ((bits & b) == 0) continue;
    const char* n = name(b);
    fjson_object_array_add(
        a, n != nullptr
               ? fjson_object_new_string(n)
               : fjson_object_new_string(("bit " + std::to_string(b)).c_str()));
  }
  return a;
}

// Only the seven flags in the table are named; any other set bit is left out of the array.
fjson_object* flag_names(uint8_t flags) {
  static const std::pair<uint8_t, const char*> names[] = {
      {HAVREL_HIT_LISTED, "listed"},         {HAVREL_HIT_PRIVATE, "private"},
      {HAVREL_HIT_SUPPRESSED, "suppressed"}, {HAVREL_HIT_ALLOWED, "allowed"},
      {HAVREL_HIT_REMOVED, "removed"},       {HAVREL_HIT_OVERLAY, "overlay"},
      {HAVREL_HIT_RECORD, "record"}};
  fjson_object* a = fjson_object_new_array();
  for (const auto& [bit, name] : names) {
    if (flags & bit) fjson_object_array_add(a, fjson_object_new_string(name));
  }
  return a;
}

// The threat file's record of a result: its parts and what each says.
fjson_object* record_object(const havrel_snapshot* snap,
                            const havrel_result& r) {
  using thrt_layout::rec::restricted_part;
  using thrt_layout::rec::threat_part;
  // "parts" lists which of the two parts record_flags marks. The fields of each part are added
  // only when that part is present.
  fjson_object* rec = fjson_object_new_object();
  fjson_object* parts = fjson_object_new_array();
  if (r.record_flags & threat_part) {
    fjson_object_array_add(parts, fjson_object_new_string("threat"));
  }
  if (r.record_flags & restricted_part) {
    fjson_object_array_add(parts, fjson_object_new_string("restricted"));
  }
  add(rec, "parts", parts);
  if (r.record_flags & threat_part) {
    add(rec, "confidence", fjson_object_new_int(r.confidence));
    add(rec, "tlp", bit_names(r.tlp, tlp_bit_name));
    add(rec, "categories", bit_names(r.categories, category_name));
    fjson_object* feeds = fjson_object_new_array();
    // Bit i of feeds stands for feed index i, named through the same snapshot; a set bit with no
    // name is left out.
    for (uint32_t i = 0; i < 64; ++i) {
      if ((r.feeds >> i & 1) == 0) continue;
      const char* name = havrel_feed_name(snap, i);
      if (name != nullptr) {
        fjson_object_array_add(feeds, fjson_object_new_string(name));
      }
    }
    add(rec, "feeds", feeds);
  }
  if (r.record_flags & restricted_part) {
    add(rec, "restricted_confidence",
        fjson_object_new_int(r.restricted_confidence));
  }
  // Tags and labels are added whenever the result carries them, whichever parts are present.
  if (r.tags != nullptr) add(rec, "tags", text_or_json(r.tags, r.tags_len));
  if (r.labels != nullptr) {
    add(rec, "labels", text_or_json(r.labels, r.labels_len));
  }
  return rec;
}

// Called only when the lookup flagged an overlay hit. The flags are printed as a raw integer and
// the categories by name.
fjson_object* overlay_object(const havrel_result& r) {
  fjson_object* ov = fjson_object_new_object();
  add(ov, "flags", fjson_object_new_int(r.overlay_flags));
  add(ov, "confidence", fjson_object_new_int(r.overlay_confidence));
  add(ov, "categories", bit_names(r.overlay_categories, category_name));
  if (r.overlay_tags != nullptr) {
    add(ov, "tags", text_or_json(r.overlay_tags, r.overlay_tags_len));
  }
  return ov;
}

// The prevalence counts of a value, or null when the file does not answer.
fjson_object* prevalence_object(const havrel_snapshot* snap,
                                const std::string& value) {
  havrel_prevalence_result p;
  // Any return other than 1 means no counts, and describe then leaves "prevalence" out.
  if (havrel_prevalence(snap, value.data(), value.size(), &p) != 1) {
    return nullptr;
  }
  fjson_object* pv = fjson_object_new_object();
  add(pv, "count", fjson_object_new_int64(p.count));
  add(pv, "edges", fjson_object_new_int(p.edges));
  add(pv, "sources", fjson_object_new_int(p.sources));
  return pv;
}

// Builds one JSON line for a value: the lookup status and, for a non-error status, its kind, named
// flags, and the record and overlay sections that the flags call for. Prevalence counts are added
// when a prevalence file was given.
std::string describe(const havrel_snapshot* snap, int skip_private,
                     bool have_prev, const std::string& value) {
  havrel_result r;
  const int status =
      havrel_lookup(snap, skip_private, value.data(), value.size(), &r);
  fjson_object* o = fjson_object_new_object();
  add(o, "value",
      fjson_object_new_string_len(value.data(),
                                  static_cast<int>(value.size())));
  // A negative status is an error code; none of the result's fields are read then.
  if (status < 0) {
    add(o, "status", fjson_object_new_string("error"));
    add(o, "error", fjson_object_new_string(havrel_strerror(status)));
  } else {
    // Status 1 is a match; any other non-negative status prints as "none", still with kind and
    // flags.
    add(o, "status", fjson_object_new_string(status == 1 ? "match" : "none"));
    // Any kind other than the two address kinds is printed as text.
    add(o, "kind",
        fjson_object_new_string(r.kind == HAVREL_KIND_IPV4   ? "ipv4"
                                : r.kind == HAVREL_KIND_IPV6 ? "ipv6"
                                                             : "text"));
    add(o, "flags", flag_names(r.flags));
    if (r.flags & HAVREL_HIT_RECORD) add(o, "record", record_object(snap, r));
    if (r.flags & HAVREL_HIT_OVERLAY) add(o, "overlay", overlay_object(r));
  }
  // Prevalence is queried separately with the raw value, so it appears even when the lookup failed
  // or found nothing.
  if (have_prev) {
    if (fjson_object* pv = prevalence_object(snap, value)) {
      add(o, "prevalence", pv);
    }
  }
  // The text is copied into out before fjson_object_put releases the tree, since the returned
  // string belongs to the object.
  std::string out = fjson_object_to_json_string_ext(o, FJSON_TO_STRING_PLAIN);
  fjson_object_put(o);
  return out;
}

}  // namespace

// Every argument that is not an option is a file, and each file is inspected on its own. A failing
// file sets exit status 1 without stopping the ones after it.
int run_inspect(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(inspect_help, stdout);
      return 0;
    }
    // A lone "-" is not rejected here; it passes as a file name.
    if (a.size() > 1 && a[0] == '-') throw usage_error("unknown option " + a);
    files.push_back(a);
  }
  if (files.empty()) throw usage_error("needs at least one FILE");
  int status = 0;
  for (const std::string& f : files) {
    try {
      inspect_one(f);
    } catch (const std::runtime_error& e) {
      fprintf(stderr, "zavozer-db: %s\n", e.what());
      status = 1;
    }
  }
  return status;
}

// Opens one handle over all the given files and prints one JSON line per value, in the order the
// values were given.
int run_lookup(int argc, char** argv) {
  std::string thrt, overlay, prev;
  bool keep_private = false;
  std::vector<std::string> values;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(lookup_help, stdout);
      return 0;
    }
    // The option's value is the next argument; when an option is repeated, the last value wins.
    if (a == "--thrt" || a == "--overlay" || a == "--prev") {
      if (i + 1 >= argc) throw usage_error(a + " needs an argument");
      (a == "--thrt" ? thrt : a == "--overlay" ? overlay : prev) = argv[++i];
    } else if (a == "--keep-private") {
      keep_private = true;
    } else if (a == "--") {
      // After "--" every remaining argument is a value, even one starting with dashes.
      for (++i; i < argc; ++i) values.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      throw usage_error("unknown option " + a);
    } else {
      values.push_back(a);
    }
  }
  if (thrt.empty() && overlay.empty() && prev.empty()) {
    throw usage_error("needs at least one of --thrt, --overlay, --prev");
  }
  if (values.empty()) throw usage_error("needs at least one VALUE");
  havrel_options options{};
  options.struct_size = sizeof options;
  options.thrt_path = thrt.c_str();
  options.overlay_path = overlay.c_str();
  options.prev_path = prev.c_str();
  // keep_private sets both the open flag and the skip_private argument of every lookup, so the two
  // always agree.
  options.flags = keep_private ? 0 : HAVREL_OPEN_SKIP_PRIVATE;
  pinned_db db(options);
  for (const std::string& v : values) {
    // !prev.empty() tells describe whether to ask for prevalence counts.
    printf("%s\n",
           describe(db.snapshot(), keep_private ? 0 : 1, !prev.empty(), v)
               .c_str());
  }
  return 0;
}
