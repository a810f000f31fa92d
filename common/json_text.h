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

#endif  // ZAVOZER_COMMON_JSON_TEXT_H
