/*
 * Compares, remembers and wipes one connection's last authenticated key text; a find succeeds only
 * for the same bytes under the same nonzero serial.
 */
#include "http/key_memo.h"

#include <string.h>

bool key_memo_find(const key_memo& memo, uint64_t serial, const char* text,
                   size_t length, api_key* out) noexcept {
  if (memo.serial == 0 || memo.serial != serial || memo.length != length)
    return false;
  // Every byte, eight at a time, without an early exit: the differences
  // are gathered and looked at once at the end.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t held;
    uint64_t sent;
    memcpy(&held, memo.text + i, sizeof held);
    memcpy(&sent, text + i, sizeof sent);
    diff |= held ^ sent;
  }
  for (; i < length; ++i)
    diff |= static_cast<unsigned char>(memo.text[i] ^ text[i]);
  if (diff != 0) return false;
  *out = memo.key;
  return true;
}

void key_memo_store(key_memo* memo, uint64_t serial, const char* text,
                    size_t length, const api_key& key) noexcept {
  // A text longer than the buffer is not remembered; the memo keeps whatever it held before.
  if (length > sizeof memo->text) return;
  memcpy(memo->text, text, length);
  memo->length = length;
  memo->key = key;
  memo->serial = serial;
}

void key_memo_clear(key_memo* memo) noexcept {
  // explicit_bzero cannot be dropped as a dead store; the api_key record is not wiped.
  explicit_bzero(memo->text, sizeof memo->text);
  memo->serial = 0;
  memo->length = 0;
}
