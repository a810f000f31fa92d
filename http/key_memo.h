// The key a connection last authenticated with. A keep-alive client sends
// the same Authorization header with every request; remembering the exact
// key text it presented, with the record found for it and the serial of the
// key set it was found in, lets the next request with the same bytes skip
// the digest and the lookup. The memo counts only while that key set is
// still in force: after a reload every connection looks its key up again,
// and a new connection starts with an empty memo.
//
// A memo belongs to one connection and only the pool thread serving that
// connection touches it. It holds a key text, so it is wiped when the
// connection ends.
#ifndef ZAVOZER_HTTP_KEY_MEMO_H
#define ZAVOZER_HTTP_KEY_MEMO_H

#include <stddef.h>
#include <stdint.h>

#include "http/api_key.h"

struct key_memo {
  uint64_t serial = 0;  // 0: empty
  size_t length = 0;
  char text[key_text_max];
  api_key key;
};

// True when the memo holds `text` (`length` bytes, within the key text
// bounds) found in the set of serial `serial`; *out then holds its record.
// The texts are compared in constant time for a given length: connections
// of several clients may reach the daemon over one proxy connection, and
// how long a comparison takes must not tell one of them how much of
// another's key it guessed.
bool key_memo_find(const key_memo& memo, uint64_t serial, const char* text,
                   size_t length, api_key* out) noexcept;

// Remembers `text` and its record, found in the set of serial `serial`.
void key_memo_store(key_memo* memo, uint64_t serial, const char* text,
                    size_t length, const api_key& key) noexcept;

// Forgets and wipes the memo.
void key_memo_clear(key_memo* memo) noexcept;

#endif  // ZAVOZER_HTTP_KEY_MEMO_H
