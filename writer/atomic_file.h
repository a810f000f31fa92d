// Writes a file so that a reader never maps a half-written one: a temporary
// file in the same directory, fsync, rename over the target, fsync of the
// directory.
//
// The new file's mode: the one asked for, else the mode (and, where the
// caller may set them, owner and group) of the file it replaces, else 0666
// less the umask, as any file the caller creates. Threat files can hold
// listings that are not for every local account, so the writer never widens
// what the umask or the replaced file allowed.
#ifndef ZAVOZER_WRITER_ATOMIC_FILE_H
#define ZAVOZER_WRITER_ATOMIC_FILE_H

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <string>

struct atomic_options {
  // Permission bits for the new file; -1 keeps the replaced file's mode or
  // applies the umask.
  int mode = -1;
};

enum class atomic_outcome {
  // The new file is in place and its directory was flushed.
  written,
  // Nothing changed: the target is untouched and no temporary file is left.
  failed,
  // The rename happened, so the new file is in place, but the directory
  // could not be opened or flushed: after a crash the old file may return.
  written_not_durable,
};

// *error (when given) names the path and the cause for the last two.
atomic_outcome write_file_atomic(const std::string& path, const void* data,
                                 size_t size, const atomic_options& options,
                                 std::string* error);

// The same with the bytes written by `produce` into the temporary file's
// descriptor (`temp` is its name, for messages); false from it abandons the
// write, with *error set by it.
atomic_outcome write_file_atomic(
    const std::string& path,
    const std::function<bool(int fd, const std::string& temp,
                             std::string* error)>& produce,
    const atomic_options& options, std::string* error);

// The same with default options; true only for `written`.
bool write_file_atomic(const std::string& path, const void* data, size_t size,
                       std::string* error);

#endif  // ZAVOZER_WRITER_ATOMIC_FILE_H
