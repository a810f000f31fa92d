// zavozer-db threat: the command line. Reads the feed files given (or
// standard input) in the format their names or --format say, and builds
// one threat file from them (threat_input decodes, threat_merge merges).
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "db_tool.h"
#include "threat_input.h"
#include "threat_merge.h"

namespace {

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

// Parses the options and fixes each input's format before reading any of them. It then feeds every
// line of every input, in order, into one threat_builder and writes the result once at the end.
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
    // Both options take the next argument; if one is given twice, the last value wins.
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
  // Formats are decided for all inputs first, so an unknown extension is rejected before any file
  // is read. E.g. feed.csv gives CSV and "-" gives JSON Lines, while feed.txt fails; --format
  // overrides every extension.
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
  for (size_t i = 0; i < inputs.size(); ++i) {
    line_reader in(inputs[i]);
    b.phase("reading " + in.name());
    // Each decoded line goes to add_line together with its file name and line number.
    read_feed(in, formats[i],
              [&b](line_fields& f, const std::string& file, uint64_t line) {
                b.add_line(f, file, line);
              });
  }
  // Written only once every input has been read.
  b.write(output);
  return 0;
}
