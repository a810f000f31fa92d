// zavozer-db: builds, inspects and queries the data files of zavozer.
//
// Exit status: 0 success, 1 bad input (one line naming the file and line)
// or a failed write, 2 bad usage, 3 output written but its directory not
// flushed, 4 output refused because it would lose too many entries.
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>

#include "common/version.h"
#include "db_tool.h"

namespace {

// Printed whole to stdout when help is asked for, and to stderr before exit status 2 when the
// command is missing or unknown, so its exit-status summary must stay in step with the handlers in
// main.
constexpr const char* usage_text =
    "usage: zavozer-db COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "  threat  -o FILE [--format jsonl|csv] [INPUT...]   build a threat file\n"
    "  overlay -o FILE [INPUT]                           build an overlay "
    "file\n"
    "  prev    -o FILE [--key HEX32] [--reporting-edges N] [INPUT]\n"
    "                                                    build a prevalence "
    "file\n"
    "  inspect FILE...                                   validate and describe "
    "files\n"
    "  lookup  [--thrt F] [--overlay F] [--prev F] [--keep-private] VALUE...\n"
    "                                                    look values up "
    "offline\n"
    "\n"
    "Building commands also take --compare-with FILE, --max-shrink PERCENT,\n"
    "--allow-shrink, --mode OCTAL and --max-errors N (threat and prev:\n"
    "--drop-colliding); 'zavozer-db COMMAND --help' describes a command and\n"
    "'zavozer-db --version' prints the version.\n"
    "\n"
    "Exit status: 0 success; 1 bad input, an invalid file or a failed write\n"
    "(output untouched); 2 usage; 3 output written, but its directory could\n"
    "not be flushed (the new file is in place, its durability not assured);\n"
    "4 refused: the new file would lose too many entries (output "
    "untouched).\n";

}  // namespace

int main(int argc, char** argv) {
  // Without a command there is nothing to dispatch; that is a usage error, so the text goes to
  // stderr and the status is 2.
  if (argc < 2) {
    fputs(usage_text, stderr);
    return 2;
  }
  const std::string command = argv[1];
  // These forms are checked before dispatch, so "zavozer-db help" never reaches a command handler
  // and succeeds with status 0.
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(usage_text, stdout);
    return 0;
  }
  if (command == "--version") {
    printf("zavozer-db %s\n", ZAVOZER_VERSION);
    return 0;
  }
  try {
    // Each handler gets argv shifted by one, so its argv[0] is the command name and its own
    // options start at its argv[1]; its return value becomes the exit status.
    if (command == "threat") return run_threat(argc - 1, argv + 1);
    if (command == "overlay") return run_overlay(argc - 1, argv + 1);
    if (command == "prev") return run_prev(argc - 1, argv + 1);
    if (command == "inspect") return run_inspect(argc - 1, argv + 1);
    if (command == "lookup") return run_lookup(argc - 1, argv + 1);
    fprintf(stderr, "zavozer-db: unknown command \"%s\"\n%s", command.c_str(),
            usage_text);
    return 2;
  } catch (const usage_error& e) {
    fprintf(stderr, "zavozer-db: %s %s\n", command.c_str(), e.what());
    fprintf(stderr, "try 'zavozer-db %s --help'\n", command.c_str());
    return 2;
  } catch (const status_error& e) {
    fprintf(stderr, "zavozer-db: %s\n", e.what());
    // The exception carries its own exit status, which is how a builder reports 3 or 4 rather than
    // 1.
    return e.status();
  } catch (const input_error& e) {
    fprintf(stderr, "zavozer-db: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "zavozer-db: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "zavozer-db: %s\n", e.what());
    return 1;
  }
}
