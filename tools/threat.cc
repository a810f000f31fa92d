// zavozer-db threat: the command line. Reads the feed files given (or
// standard input) in the format their names or --format say, and builds
// one threat file from them (threat_input decodes, threat_merge merges,
// output compares and replaces).
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "db_tool.h"
#include "output.h"
#include "threat_input.h"
#include "threat_merge.h"

namespace {

constexpr const char* threat_help =
    "usage: zavozer-db threat -o FILE [--format jsonl|csv] [OPTIONS] "
    "[INPUT...]\n"
    "\n"
    "Builds a threat file from feed files (\"-\" or no INPUT: standard "
    "input).\n"
    "The format follows the extension (.jsonl or .json: JSON Lines, .csv:\n"
    "CSV with a header line; standard input: JSON Lines) unless --format\n"
    "says otherwise.\n"
    "\n"
    "Fields: value (required); confidence 0-255; tlp clear|green|amber|red\n"
    "(\"white\" is read as clear); categories (JSON array of names, in CSV\n"
    "separated by '|' or ';'); feed; tags and labels (JSON arrays; in CSV a\n"
    "quoted JSON text); restricted_confidence 0-255 (gives the record a\n"
    "restricted part). confidence, tlp, categories or feed give the record a\n"
    "threat part.\n"
    "\n"
    "Values: IPv4/IPv6 addresses, CIDR blocks (192.0.2.0/24) and ranges\n"
    "(192.0.2.10-192.0.2.20) go to the range tables; anything else is a text\n"
    "matched byte for byte.\n"
    "\n"
    "Merging: the same text is one record (parts, TLP bits, categories and\n"
    "feeds united, highest confidences, tags and labels united); overlapping\n"
    "ranges are cut into pieces that carry the merge of every range covering\n"
    "them. At most 64 feeds.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     the threat file to write\n"
    "  --format jsonl|csv    the format of every INPUT\n"
    "  --compare-with FILE   count entries against FILE (default: the output)\n"
    "  --max-shrink PERCENT  refuse to lose more than this share of the\n"
    "                        reference's entries (default 50)\n"
    "  --allow-shrink        replace whatever the new file holds\n"
    "  --mode OCTAL          the new file's permissions (default: those of "
    "the\n"
    "                        file replaced, else 0666 less the umask)\n"
    "  --max-errors N        report and skip up to N bad lines (default 0)\n"
    "  --drop-colliding      leave out texts whose keys collide beyond what\n"
    "                        the hash table can hold, instead of failing\n"
    "\n"
    "Exit status: 0 written; 1 bad input or failed write (output untouched);\n"
    "2 usage; 3 written, but the directory could not be flushed; 4 refused:\n"
    "the new file would lose too many entries (output untouched).\n";

constexpr int opt_format = opt_first_own;
constexpr size_t colliding_shown = 20;

// The texts that could not be placed, one line each (the first 20).
void list_colliding(const threat_summary& s, bool dropped) {
  for (size_t i = 0; i < s.colliding.size() && i < colliding_shown; ++i) {
    const colliding_text& c = s.colliding[i];
    fprintf(stderr,
            "zavozer-db: %s:%llu: %s\"%s\": its key collides with "
            "more texts than a lookup probes\n",
            c.file.c_str(), static_cast<unsigned long long>(c.line),
            dropped ? "warning: left out " : "", c.text.c_str());
  }
  if (s.colliding.size() > colliding_shown) {
    fprintf(stderr, "zavozer-db: ... and %zu more\n",
            s.colliding.size() - colliding_shown);
  }
}

}  // namespace

int run_threat(int argc, char** argv) {
  build_options o;
  std::optional<input_format> forced;
  std::vector<option_spec> specs = build_option_specs(true);
  specs.push_back({"format", true, opt_format});
  std::vector<std::string> inputs;
  auto take = [&](int id, const char* arg) {
    if (take_build_option(id, arg, &o)) return;
    const std::string v = arg;
    if (v == "jsonl" || v == "json") {
      forced = input_format::jsonl;
    } else if (v == "csv") {
      forced = input_format::csv;
    } else {
      throw usage_error("unknown format \"" + v + "\"");
    }
  };
  if (!parse_options(argc, argv, threat_help, specs, take, &inputs)) return 0;
  if (o.output.empty()) throw usage_error("needs -o FILE");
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
  output_file out(o, file_kind::thrt);
  error_budget budget(o.max_errors);
  threat_builder b;
  for (size_t i = 0; i < inputs.size(); ++i) {
    line_reader in(inputs[i]);
    b.phase("reading " + in.name());
    read_feed(
        in, formats[i],
        [&b](line_fields& f, const std::string& file, uint64_t line) {
          b.add_line(f, file, line);
        },
        budget, !forced && inputs[i] == "-");
  }
  threat_summary summary;
  summary.output = o.output;
  thrt_writer w;
  thrt_plan plan;
  try {
    b.lay_out(&w, &plan, o.drop_colliding, &summary);
  } catch (const input_error&) {
    list_colliding(summary, false);
    if (!summary.colliding.empty()) {
      throw input_error(
          o.output, 0,
          std::to_string(summary.colliding.size()) +
              " text values cannot be placed in the hash table: their keys " +
              "collide (--drop-colliding builds without them)");
    }
    throw;
  }
  list_colliding(summary, true);
  budget.report();
  if (!summary.colliding.empty()) {
    fprintf(stderr, "zavozer-db: left out %zu colliding text values\n",
            summary.colliding.size());
  }
  const uint64_t ranges = plan.ipv4.size() + plan.ipv6.size();
  out.publish(plan.texts_placed + ranges,
              [&](int fd, const std::string& temp, std::string* error) {
                return w.emit(plan, thrt_fd_sink(fd, temp), error);
              });
  fprintf(stderr,
          "zavozer-db: %s: %llu values, %llu ranges, %llu texts, %llu feeds, "
          "%llu records, %zu bytes, %.2f s\n",
          o.output.c_str(), static_cast<unsigned long long>(summary.values),
          static_cast<unsigned long long>(ranges),
          static_cast<unsigned long long>(summary.texts),
          static_cast<unsigned long long>(summary.feeds),
          static_cast<unsigned long long>(summary.records),
          static_cast<size_t>(plan.file_size), out.seconds());
  return 0;
}
