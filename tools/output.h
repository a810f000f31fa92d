// How a building subcommand of zavozer-db replaces its output.
//
// Feeds are downloaded from third parties and built unattended, so a failed
// download (an empty or truncated feed) must not become an empty database.
// Before a new file replaces anything, its entries are counted and compared
// with a reference: the file named by --compare-with, or else the file the
// output replaces. Entries are text values plus address ranges for a threat
// file and the entries of an overlay or prevalence file. The new file is
// refused when it lost more than --max-shrink percent of the reference's
// entries, and an empty file never replaces a non-empty one, unless
// --allow-shrink says the shrink is meant. A refused file is never written:
// the old one stays byte for byte.
//
// The reference is read (and validated, with the reader library over a
// mapping, not a copy) when the build starts, while little memory is in
// use; one that is not a data file of the right kind is refused too.
#ifndef ZAVOZER_TOOLS_OUTPUT_H
#define ZAVOZER_TOOLS_OUTPUT_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db_tool.h"

enum class file_kind { thrt, overlay, prev };

// Entries of a data file laid out in `bytes` (already valid): text values
// plus IPv4 and IPv6 ranges for a threat file, entries otherwise.
uint64_t count_entries(file_kind kind, std::span<const uint8_t> bytes);

class output_file {
 public:
  // Reads the reference. One that exists but is not a valid file of `kind`
  // makes publish() refuse, unless --allow-shrink was given.
  output_file(const build_options& options, file_kind kind);

  // Checks `bytes` against the reference and replaces the output with them.
  // Throws status_error: exit_refused for a refused shrink (nothing
  // written), exit_bad_input for a failed write (nothing changed),
  // exit_not_durable when the file is in place but its directory could not
  // be flushed.
  void publish(const std::vector<uint8_t>& bytes);
  // The same for a file written by `produce` into the temporary file,
  // holding `entries` entries as count_entries counts them.
  void publish(uint64_t entries,
               const std::function<bool(int fd, const std::string& temp,
                                        std::string* error)>& produce);

  // Seconds since this object was made: the build's time for the summary.
  double seconds() const;

 private:
  build_options options_;
  file_kind kind_;
  std::string reference_;
  std::optional<uint64_t> reference_entries_;  // none: no reference file
  std::string reference_problem_;
  double start_;
};

#endif  // ZAVOZER_TOOLS_OUTPUT_H
