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
#include "output.h"
#include "reader/havrel.h"
#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"

namespace {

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

uint16_t parse_categories(std::string_view text, const std::string& file,
                          uint64_t line) {
  uint16_t bits = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view name = text.substr(start, comma - start);
    const uint16_t bit = category_bit(name.data(), name.size());
    if (bit == 0) {
      throw input_error(file, line,
                        "unknown category \"" +
                            std::string(name.substr(0, 40)) + "\" (" +
                            category_names() + ")");
    }
    bits |= bit;
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

std::string parse_tags(std::string_view text, const std::string& file,
                       uint64_t line) {
  fjson_tokener* tok = fjson_tokener_new();
  if (tok == nullptr) throw std::bad_alloc();
  // With its NUL, so that a bare number or word ends where the line does.
  const std::string copy(text);
  fjson_object* o = fjson_tokener_parse_ex(tok, copy.c_str(),
                                           static_cast<int>(copy.size() + 1));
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
  if (o != nullptr) fjson_object_put(o);
  if (out.empty()) throw input_error(file, line, "tags are not a JSON array");
  return out;
}

constexpr const char* build_options_help =
    "  -o, --output FILE     the file to write\n"
    "  --compare-with FILE   count entries against FILE (default: the output)\n"
    "  --max-shrink PERCENT  refuse to lose more than this share of the\n"
    "                        reference's entries (default 50)\n"
    "  --allow-shrink        replace whatever the new file holds\n"
    "  --mode OCTAL          the new file's permissions (default: those of "
    "the\n"
    "                        file replaced, else 0666 less the umask)\n"
    "  --max-errors N        report and skip up to N bad lines (default 0)\n";

constexpr const char* exit_help =
    "\n"
    "Exit status: 0 written; 1 bad input or failed write (output untouched);\n"
    "2 usage; 3 written, but the directory could not be flushed; 4 refused:\n"
    "the new file would lose too many entries (output untouched).\n";

const std::string overlay_help =
    std::string(
        "usage: zavozer-db overlay -o FILE [OPTIONS] [INPUT]\n"
        "\n"
        "Builds an overlay file (INPUT \"-\" or absent: standard input). "
        "Lines:\n"
        "  + VALUE [CONFIDENCE] [CATEGORIES]   list VALUE (confidence 0-255,\n"
        "                                      categories comma-separated)\n"
        "  - VALUE                             remove VALUE from every answer\n"
        "  allow VALUE                         mark VALUE as allowed\n"
        "  tag VALUE JSON-ARRAY                attach tags to VALUE\n"
        "'#' starts a comment line; blank lines are skipped. Values are "
        "matched\n"
        "byte for byte and hold no blanks; CIDR blocks and ranges belong in "
        "the\n"
        "threat file. The first line of a value wins; later lines of the same\n"
        "value are reported as warnings and ignored.\n"
        "\n"
        "Options:\n") +
    build_options_help + exit_help;

const std::string prev_help =
    std::string(
        "usage: zavozer-db prev -o FILE [--key HEX32] [--reporting-edges N] "
        "[OPTIONS] [INPUT]\n"
        "\n"
        "Builds a prevalence file from CSV lines "
        "\"value,count,edges,sources\"\n"
        "(count 0-4294967295, edges and sources 0-65535; a header line "
        "starting\n"
        "with \"value\" is allowed; INPUT \"-\" or absent: standard input).\n"
        "\n"
        "--key HEX32          the SipHash key as 32 hex digits: the 16 key "
        "bytes\n"
        "                     in file order, that is k0 then k1, each as its "
        "8\n"
        "                     little-endian bytes. Default: a fresh random "
        "key.\n"
        "--reporting-edges N  the number of reporting edges in the header.\n"
        "--drop-colliding     leave out values that a table keyed with --key\n"
        "                     cannot hold within reach, instead of failing.\n"
        "\n"
        "The first line of a value wins; later ones are warnings.\n"
        "\n"
        "Options:\n") +
    build_options_help + exit_help;

// Reads the shared building options, the command's own (handed to `take`)
// and at most one INPUT. False when --help was asked for (and printed).
bool read_args(int argc, char** argv, const std::string& help, bool colliding,
               const std::vector<option_spec>& own,
               const std::function<void(int id, const char* arg)>& take,
               build_options* o, std::string* input) {
  std::vector<option_spec> specs = build_option_specs(colliding);
  specs.insert(specs.end(), own.begin(), own.end());
  std::vector<std::string> operands;
  auto take_any = [&](int id, const char* arg) {
    if (!take_build_option(id, arg, o)) take(id, arg);
  };
  if (!parse_options(argc, argv, help.c_str(), specs, take_any, &operands)) {
    return false;
  }
  if (operands.size() > 1) throw usage_error("takes one INPUT");
  *input = operands.empty() ? "-" : operands[0];
  if (o->output.empty()) throw usage_error("needs -o FILE");
  return true;
}

void print_summary(const build_options& o, uint64_t entries, size_t bytes,
                   const output_file& out) {
  fprintf(stderr, "zavozer-db: %s: %llu entries, %zu bytes, %.2f s\n",
          o.output.c_str(), static_cast<unsigned long long>(entries), bytes,
          out.seconds());
}

// The warning for a value given again; the first line of a value wins.
void warn_repeated(const std::string& file, uint64_t line,
                   std::string_view value, uint64_t first) {
  std::string text = "\"";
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
  build_options o;
  std::string input;
  if (!read_args(argc, argv, overlay_help, false, {}, nullptr, &o, &input)) {
    return 0;
  }
  output_file out(o, file_kind::overlay);
  error_budget budget(o.max_errors);
  line_reader in(input);
  overlay_writer w;
  std::unordered_map<std::string, uint64_t> first_line;
  std::string_view text;
  while (in.next(&text)) {
    const uint64_t line = in.line_number();
    std::string_view rest;
    std::vector<std::string_view> parts = split_blanks(text, 2, &rest);
    if (parts.empty() || parts[0][0] == '#') continue;
    try {
      const std::string_view op = parts[0];
      if (parts.size() < 2) {
        throw input_error(
            in.name(), line,
            "no value after \"" + std::string(op.substr(0, 20)) + "\"");
      }
      const std::string value(parts[1]);
      parse_input_value(value, in.name(), line);
      if (is_address_block(value)) {
        throw input_error(in.name(), line,
                          "\"" + value.substr(0, 100) +
                              "\": the overlay holds exact values, not CIDR " +
                              "blocks or ranges");
      }
      overlay_write_entry e = overlay_entry(op, value, rest, in.name(), line);
      auto [it, fresh] = first_line.try_emplace(value, line);
      if (!fresh) {
        warn_repeated(in.name(), line, value, it->second);
        continue;
      }
      w.add(std::move(e));
    } catch (const input_error& e) {
      budget.skip(e);
    }
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!w.bytes(&bytes, &error)) throw input_error(o.output, 0, error);
  budget.report();
  out.publish(bytes);
  print_summary(o, w.size(), bytes.size(), out);
  return 0;
}

int run_prev(int argc, char** argv) {
  build_options o;
  std::string input;
  std::optional<std::pair<uint64_t, uint64_t>> key;
  uint64_t edges = 0;
  constexpr int opt_key = opt_first_own, opt_edges = opt_first_own + 1;
  auto take = [&](int id, const char* arg) {
    if (id == opt_key) {
      key = parse_key(arg);
    } else if (id == opt_edges && !parse_decimal(arg, UINT32_MAX, &edges)) {
      throw usage_error("--reporting-edges needs a number 0 to 4294967295");
    }
  };
  if (!read_args(argc, argv, prev_help, true,
                 {{"key", true, opt_key}, {"reporting-edges", true, opt_edges}},
                 take, &o, &input)) {
    return 0;
  }
  output_file out(o, file_kind::prev);
  error_budget budget(o.max_errors);
  prev_writer w = key ? prev_writer(key->first, key->second) : prev_writer();
  w.set_reporting_edges(static_cast<uint32_t>(edges));
  w.set_leave_out_unplaceable(o.drop_colliding);
  line_reader in(input);
  csv_reader records(in);
  std::unordered_map<std::string, uint64_t> first_line;
  std::vector<uint64_t> value_lines;  // by value number
  std::vector<std::string> fields;
  std::string error;
  uint64_t line = 0;
  bool first = true;
  while (records.next(&fields, &line, &error)) {
    if (error.empty() && fields.empty()) continue;
    try {
      if (!error.empty()) throw input_error(in.name(), line, error);
      // A header line is allowed first.
      if (std::exchange(first, false) && fields.size() == 4 &&
          fields[0] == "value") {
        continue;
      }
      const prev_counts counts = prev_line(fields, in.name(), line);
      auto [it, fresh] = first_line.try_emplace(fields[0], line);
      if (!fresh) {
        warn_repeated(in.name(), line, fields[0], it->second);
        continue;
      }
      w.add(fields[0], counts);
      value_lines.push_back(line);
    } catch (const input_error& e) {
      budget.skip(e);
    }
  }
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> unplaceable;
  const bool ok = w.bytes(&bytes, &error, &unplaceable);
  for (size_t i = 0; i < unplaceable.size() && i < 20; ++i) {
    fprintf(stderr,
            "zavozer-db: %s:%llu: %scrowds a hash slot beyond what a lookup "
            "probes\n",
            in.name().c_str(),
            static_cast<unsigned long long>(value_lines[unplaceable[i]]),
            ok ? "warning: left out: " : "");
  }
  if (unplaceable.size() > 20) {
    fprintf(stderr, "zavozer-db: ... and %zu more\n", unplaceable.size() - 20);
  }
  if (!ok) {
    if (!unplaceable.empty())
      error += " (--drop-colliding builds without them)";
    throw input_error(o.output, 0, error);
  }
  budget.report();
  if (!unplaceable.empty()) {
    fprintf(stderr, "zavozer-db: left out %zu colliding values\n",
            unplaceable.size());
  }
  out.publish(bytes);
  print_summary(o, w.size() - unplaceable.size(), bytes.size(), out);
  return 0;
}
