// The JSON text appender: string literals escaped exactly as the JSON
// library escapes them.
#ifndef ZAVOZER_COMMON_JSON_TEXT_H
#define ZAVOZER_COMMON_JSON_TEXT_H

#include <stddef.h>

#include <string>

// Appends `text` as a JSON string literal, escaped as the JSON library does
// ('/' too; the text ends at a NUL byte, as it does there). May throw
// std::bad_alloc.
void append_json_string(std::string* out, const char* text, size_t length);

// What may follow a complete JSON text in the bytes that hold it: nothing at
// all (overlay tags), blanks (space and tab: a feed line), or any JSON
// white space (space, tab, CR, LF: a request body).
enum class json_tail { nothing, blanks, whitespace };

// True when text[end, length), the bytes after a JSON text that ends at
// `end`, are allowed by `rule`.
bool json_tail_ok(const char* text, size_t length, size_t end, json_tail rule);

#endif  // ZAVOZER_COMMON_JSON_TEXT_H
