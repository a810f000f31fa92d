// Text that a client chose, made safe for one log line. A method, a header
// or a library message quoting the request may hold any byte: a CR or an
// ESC written as it is would start a new line or rewrite the terminal that
// shows the log. Every byte outside printable ASCII, and the backslash
// (so that an escape can always be told from the text), is written as \xNN.
#ifndef ZAVOZER_HTTP_LOG_TEXT_H
#define ZAVOZER_HTTP_LOG_TEXT_H

#include <stddef.h>

#include <string_view>

// Bytes of the method that reach the access log; a longer one is cut there
// and ends in "...".
constexpr size_t logged_method_max = 32;

// Room for the longest logged method: every byte escaped, "..." and a NUL.
constexpr size_t logged_method_size = 4 * logged_method_max + 4;

// Writes `text` escaped into `out` (`out_size` > 0 bytes, always
// NUL-terminated). An escape that does not fit whole is left out with
// everything after it. Returns the length written.
size_t escape_for_log(std::string_view text, char* out,
                      size_t out_size) noexcept;

// The method as the access log shows it: escaped, and cut at
// logged_method_max bytes with "..." after it. `out` holds
// logged_method_size bytes.
void method_for_log(const char* method, char* out) noexcept;

#endif  // ZAVOZER_HTTP_LOG_TEXT_H
