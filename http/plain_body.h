// The request body as clients almost always send it: one JSON object with
// one member, an array of plain strings ({"values":["198.51.100.7", ...]}).
// Such a body is read in place, without building an object tree; anything
// else (escapes, other members, bytes outside printable ASCII, a lone
// string, an empty array, too many values, a body that is not JSON) is left
// to the JSON library, so every message and limit comes from one place.
#ifndef ZAVOZER_HTTP_PLAIN_BODY_H
#define ZAVOZER_HTTP_PLAIN_BODY_H

#include <stddef.h>

#include <string_view>

#include "reader/havrel.h"

// The number of values when `data` is an object whose only member is named
// `member` and holds an array of 1 to `limit` strings, each of printable
// ASCII (0x20 to 0x7e) without a backslash, with nothing but JSON white
// space (space, tab, CR, LF) between the tokens and after the object; 0
// otherwise. When `items` is not null (and the result is not 0), items[i]
// points at the bytes of string i inside `data`, without its quotes.
size_t scan_plain_body(const char* data, size_t length, std::string_view member,
                       size_t limit, havrel_lookup_item* items) noexcept;

#endif  // ZAVOZER_HTTP_PLAIN_BODY_H
