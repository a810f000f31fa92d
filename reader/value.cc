// Classifies a value as a strict dotted-quad IPv4 address, an IPv6 address
// or text, in one pass and without allocating.
//
// Nothing is normalised: an address written any other way (leading zeros, a
// blank, a zone suffix, brackets) is text and is looked up by the CRC32C of
// its exact bytes, the same key the file producers compute. The address
// forms are the ones the threat-file writer uses to tell addresses from
// texts (format/address.h).
#include "format/address.h"
#include "format/crc32c.h"
#include "reader/internal.h"

static_assert(max_value_bytes == HAVREL_MAX_VALUE);
static_assert(static_cast<uint8_t>(value_form::ipv4) == HAVREL_KIND_IPV4 &&
              static_cast<uint8_t>(value_form::ipv6) == HAVREL_KIND_IPV6 &&
              static_cast<uint8_t>(value_form::text) == HAVREL_KIND_TEXT);

int havrel_parse_value(const char* value, size_t length, havrel_value* out) {
  out->kind = HAVREL_KIND_TEXT;
  out->key_valid = 0;
  if (value == nullptr || length == 0) return HAVREL_E_ARGUMENT;
  if (length > HAVREL_MAX_VALUE) return HAVREL_E_TOO_LONG;
  if (memchr(value, 0, length) != nullptr) return HAVREL_E_ARGUMENT;
  const value_form form = address_form(value, length, &out->ipv4, out->ipv6);
  if (form != value_form::text) {
    out->kind = static_cast<uint8_t>(form);
    return HAVREL_OK;
  }
  out->key = crc32c(value, length);
  out->key_valid = 1;
  return HAVREL_OK;
}
