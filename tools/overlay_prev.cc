// zavozer-db overlay and zavozer-db prev: the two small producers.
//
// Both read the whole input first and write the file only when every line
// was good. For both, the first line of a value wins and a later line of the
// same value is a warning: the reader would only ever see the first entry of
// an overlay key, and a prevalence table holds one count per value.
#include <libfastjson/json.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "common/text.h"
#include "common/vocab.h"
#include "db_tool.h"
#include "format/layout.h"
#include "reader/havrel.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"

namespace {

// Splits at runs of spaces and tabs into at most max_parts words; *rest gets the remainder from
// the first non-blank after the last word, its own trailing blanks kept. Example: "+ a.example 10
// attack" with 2 parts gives "+", "a.example" and rest "10 attack". A blank line gives no parts
// and an empty rest.
std::vector<std::string_view> split_blanks(std::string_view line,
                                           size_t max_parts,
                                           std::string_view* rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  *rest = {};
  for (;;) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string_view::npos) break;
    if (parts.size() == max_parts) {
      *rest = line.substr(i);
      break;
    }
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    parts.push_back(line.substr(i, end - i));
    i = end;
  }
  return parts;
}

// Each comma-separated name must be known to category_bit; an empty name, as in "a,,b" or a
// trailing comma, is reported as an unknown category "". With no comma left, substr runs to the
// end of text, which ends the loop.
uint16_t parse_categories(std::string_view text, const std::string& file,
                          uint64_t line) {
  uint16_t bits = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view name = text.substr(start, comma - start);
    const uint16_t bit = category_bit(name.data(), name.size());
    if (bit == 0) {
      throw input_error(
          file, line,
          "unknown category \"" + std::string(name.substr(0, 40)) + "\"");
    }
    bits |= bit;
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

// The tokener must parse one complete JSON value, followed by nothing but what json_tail_ok
// accepts, and that value must be an array; it is stored re-serialized in plain form. Because an
// array always serializes to at least "[]", an empty `out` means only failure.
std::string parse_tags(std::string_view text, const std::string& file,
                       uint64_t line) {
  fjson_tokener* tok = fjson_tokener_new();
  if (tok == nullptr) throw std::bad_alloc();
  fjson_object* o =
      fjson_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  // The tags run to the end of the line: nothing may follow them.
  const bool ok =
      fjson_tokener_get_error(tok) == fjson_tokener_success &&
      json_tail_ok(text.data(), text.size(),
                   static_cast<size_t>(tok->char_offset), json_tail::nothing);
  fjson_tokener_free(tok);
  std::string out;
  if (ok && fjson_object_is_type(o, fjson_type_array)) {
    out = fjson_object_to_json_string_ext(o, FJSON_TO_STRING_PLAIN);
  }
  // The parsed object is released whether or not it was accepted.
  if (o != nullptr) fjson_object_put(o);
  if (out.empty()) throw input_error(file, line, "tags are not a JSON array");
  return out;
}

constexpr const char* overlay_help =
    "usage: zavozer-db overlay -o FILE [INPUT]\n"
    "\n"
    "Builds an overlay file (INPUT \"-\" or absent: standard input). Lines:\n"
    "  + VALUE [CONFIDENCE] [CATEGORIES]   list VALUE (confidence 0-255,\n"
    "                                      categories comma-separated)\n"
    "  - VALUE                             remove VALUE from every answer\n"
    "  allow VALUE                         mark VALUE as allowed\n"
    "  tag VALUE JSON-ARRAY                attach tags to VALUE\n"
    "'#' starts a comment line; blank lines are skipped. Values are matched\n"
    "byte for byte and hold no blanks. The first line of a value wins; later\n"
    "lines of the same value are reported as warnings and ignored.\n";

constexpr const char* prev_help =
    "usage: zavozer-db prev -o FILE [--key HEX32] [--reporting-edges N] "
    "[INPUT]\n"
    "\n"
    "Builds a prevalence file from CSV lines \"value,count,edges,sources\"\n"
    "(count 0-4294967295, edges and sources 0-65535; a header line starting\n"
    "with \"value\" is allowed; INPUT \"-\" or absent: standard input).\n"
    "\n"
    "--key HEX32          the SipHash key as 32 hex digits: the 16 key bytes\n"
    "                     in file order, that is k0 then k1, each as its 8\n"
    "                     little-endian bytes. Default: a fresh random key.\n"
    "--reporting-edges N  the number of reporting edges in the header.\n"
    "\n"
    "The first line of a value wins; later ones are warnings.\n";

struct output_and_input {
  std::string output;
  // "-" is standard input, used when no INPUT is given.
  std::string input = "-";
};

// Reads -o FILE, at most one INPUT and the command's own options, each of
// which takes an argument and is handed to `take` where it stands. False
// when --help was asked for (and printed).
bool read_args(int argc, char** argv, const char* help,
               std::initializer_list<std::string_view> own,
               const std::function<void(const std::string& option,
                                        const std::string& value)>& take,
               output_and_input* args) {
  // A parser of its own rather than parse_options: -o and each own option take their value from
  // the next argument only (no "-oFILE" or "--opt=VALUE"). A lone "-" is an INPUT, while "--" and
  // any other dash word are unknown options.
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(help, stdout);
      return false;
    }
    const bool is_own = std::find(own.begin(), own.end(), a) != own.end();
    if (a == "-o" || is_own) {
      if (i + 1 >= argc) throw usage_error(a + " needs an argument");
      const std::string v = argv[++i];
      if (a == "-o") {
        args->output = v;
      } else {
        take(a, v);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      throw usage_error("unknown option " + a);
    } else if (have_input) {
      throw usage_error("takes one INPUT");
    } else {
      args->input = a;
      have_input = true;
    }
  }
  // The missing -o is checked after the loop, so --help or a bad argument anywhere is reported
  // first.
  if (args->output.empty()) throw usage_error("needs -o FILE");
  return true;
}

// The warning for a value given again; the first line of a value wins.
void warn_repeated(const std::string& file, uint64_t line,
                   std::string_view value, uint64_t first) {
  std::string text = "\"";
  // At most 100 bytes of the value are quoted, so a huge value keeps the warning to one short
  // line.
  text.append(value.substr(0, 100));
  text += "\" already given on line ";
  text += std::to_string(first);
  text += "; this line is ignored";
  warn_at(file, line, text);
}

// One overlay line after its operation and value: the entry it makes.
// `rest` is the text after the value.
overlay_write_entry overlay_entry(std::string_view op, const std::string& value,
                                  std::string_view rest,
                                  const std::string& file, uint64_t line) {
  // For "tag" the whole rest is the JSON, blanks and all. Other operations split it into at most 3
  // words, one more than any allows, so that expect_args can reject an extra field.
  std::vector<std::string_view> extra;
  if (op != "tag") {
    std::string_view none;
    extra = split_blanks(rest, 3, &none);
  }
  auto expect_args = [&](size_t most) {
    if (extra.size() > most) {
      throw input_error(file, line,
                        "too many fields for \"" + std::string(op) + "\"");
    }
  };
  namespace entry = overlay_layout::entry;
  overlay_write_entry e;
  e.key = value;
  if (op == "+") {
    expect_args(2);
    e.op = entry::op_list;
    e.part_flags = thrt_layout::rec::threat_part;
    size_t next = 0;
    uint64_t confidence = 0;
    // An all-digit first field is the confidence, anything else is taken as categories: "+ v
    // attack" is confidence 0 with category attack, "+ v 300" fails the range, and "+ v -5" fails
    // as an unknown category.
    if (next < extra.size() &&
        extra[next].find_first_not_of("0123456789") == std::string_view::npos) {
      if (!parse_decimal(extra[next], 255, &confidence)) {
        throw input_error(file, line, "confidence not 0 to 255");
      }
      ++next;
    }
    e.confidence = static_cast<uint8_t>(confidence);
    if (next < extra.size()) {
      e.categories = parse_categories(extra[next], file, line);
      ++next;
    }
    if (next < extra.size()) {
      throw input_error(file, line, "too many fields for \"+\"");
    }
  } else if (op == "-") {
    expect_args(0);
    e.op = entry::op_remove;
    e.remove = entry::remove_value;
  } else if (op == "allow") {
    expect_args(0);
    // "allow" is a remove entry like "-", with remove 0 instead of remove_value.
    e.op = entry::op_remove;
    e.remove = 0;
  } else if (op == "tag") {
    if (rest.empty()) throw input_error(file, line, "no tags");
    e.op = entry::op_tag;
    e.tags = parse_tags(rest, file, line);
  } else {
    throw input_error(file, line,
                      "unknown operation \"" + std::string(op.substr(0, 20)) +
                          "\" (+, -, allow or tag)");
  }
  return e;
}

// The SipHash key of --key: 32 hex digits, the 16 key bytes in file order
// (k0 then k1, each little-endian).
std::pair<uint64_t, uint64_t> parse_key(const std::string& text) {
  // The length is checked before parse_hex: exactly 32 digits. Bytes 0-7 become k0 and bytes 8-15
  // become k1, each read little-endian.
  uint8_t bytes[16];
  if (text.size() != 2 * sizeof bytes ||
      !parse_hex(text.data(), sizeof bytes, bytes)) {
    throw usage_error("--key needs 32 hex digits");
  }
  return {load_u64le(bytes), load_u64le(bytes + 8)};
}

// The counts of one "value,count,edges,sources" line (already split),
// after its value was checked.
prev_counts prev_line(const std::vector<std::string>& fields,
                      const std::string& file, uint64_t line) {
  if (fields.size() != 4) {
    throw input_error(file, line,
                      std::to_string(fields.size()) +
                          " fields; expected value,count,edges,sources");
  }
  // The value is only checked here; the parsed result is dropped and the raw field is what gets
  // stored.
  parse_input_value(fields[0], file, line);
  uint64_t count = 0, edges = 0, sources = 0;
  if (!parse_decimal(fields[1], UINT32_MAX, &count)) {
    throw input_error(file, line, "count not 0 to 4294967295");
  }
  if (!parse_decimal(fields[2], UINT16_MAX, &edges)) {
    throw input_error(file, line, "edges not 0 to 65535");
  }
  if (!parse_decimal(fields[3], UINT16_MAX, &sources)) {
    throw input_error(file, line, "sources not 0 to 65535");
  }
  return {static_cast<uint32_t>(count), static_cast<uint16_t>(edges),
          static_cast<uint16_t>(sources)};
}

}  // namespace

int run_overlay(int argc, char** argv) {
  output_and_input args;
  // No options of its own, so `take` is never called and may be null.
  if (!read_args(argc, argv, overlay_help, {}, nullptr, &args)) return 0;

  line_reader in(args.input);
  overlay_writer w;
  std::unordered_map<std::string, uint64_t> first_line;
  std::string_view text;
  while (in.next(&text)) {
    const uint64_t line = in.line_number();
    std::string_view rest;
    std::vector<std::string_view> parts = split_blanks(text, 2, &rest);
    // Only a first word starting with '#' makes a comment line; "+ #x" is a value.
    if (parts.empty() || parts[0][0] == '#') continue;
    const std::string_view op = parts[0];
    if (parts.size() < 2) {
      throw input_error(
          in.name(), line,
          "no value after \"" + std::string(op.substr(0, 20)) + "\"");
    }
    const std::string value(parts[1]);
    parse_input_value(value, in.name(), line);
    // The entry is built before the repeat check, so a malformed line fails the run even when its
    // value was given before.
    overlay_write_entry e = overlay_entry(op, value, rest, in.name(), line);
    // Repeats are keyed by the value alone: "+ x" then "- x" keeps the "+" line and only warns
    // about the "-".
    auto [it, fresh] = first_line.try_emplace(value, line);
    if (!fresh) {
      warn_repeated(in.name(), line, value, it->second);
      continue;
    }
    w.add(std::move(e));
  }
  std::string error;
  if (!w.write(args.output, &error)) throw input_error(args.output, 0, error);
  return 0;
}

int run_prev(int argc, char** argv) {
  output_and_input args;
  std::optional<std::pair<uint64_t, uint64_t>> key;
  uint64_t edges = 0;
  auto take = [&](const std::string& option, const std::string& value) {
    if (option == "--key") {
      key = parse_key(value);
    } else if (!parse_decimal(value, UINT32_MAX, &edges)) {
      throw usage_error("--reporting-edges needs a number 0 to 4294967295");
    }
  };
  if (!read_args(argc, argv, prev_help, {"--key", "--reporting-edges"}, take,
                 &args)) {
    return 0;
  }

  // Without --key the default writer is used, which the help text says draws a random key.
  prev_writer w = key ? prev_writer(key->first, key->second) : prev_writer();
  w.set_reporting_edges(static_cast<uint32_t>(edges));
  line_reader in(args.input);
  std::unordered_map<std::string, uint64_t> first_line;
  std::vector<std::string> fields;
  std::string error;
  std::string_view text;
  bool first = true;
  while (in.next(&text)) {
    const uint64_t line = in.line_number();
    if (text.empty()) continue;
    // Records are split one line at a time, not through csv_reader, so a quoted field cannot run
    // over a line break here.
    if (!split_csv(text, &fields, &error)) {
      throw input_error(in.name(), line, error);
    }
    // A header line is allowed first.
    if (std::exchange(first, false) && fields.size() == 4 &&
        fields[0] == "value") {
      continue;
    }
    const prev_counts counts = prev_line(fields, in.name(), line);
    // Repeats are keyed by the unquoted field, so a and "a" are the same value.
    auto [it, fresh] = first_line.try_emplace(fields[0], line);
    if (!fresh) {
      warn_repeated(in.name(), line, fields[0], it->second);
      continue;
    }
    w.add(fields[0], counts);
  }
  if (!w.write(args.output, &error)) throw input_error(args.output, 0, error);
  return 0;
}
