// Writes a file so that a reader never maps a half-written one: a temporary
// file in the same directory, fsync, rename over the target, fsync of the
// directory.
#ifndef ZAVOZER_WRITER_ATOMIC_FILE_H
#define ZAVOZER_WRITER_ATOMIC_FILE_H

#include <stddef.h>

#include <string>

// Returns true on success; on failure the target is untouched, no temporary
// file is left behind, and *error (when given) names the path and the cause.
bool write_file_atomic(const std::string& path, const void* data, size_t size,
                       std::string* error);

#endif  // ZAVOZER_WRITER_ATOMIC_FILE_H
