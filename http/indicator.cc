// Indicator classification and the two tables of type names.
#include "http/indicator.h"

#include "common/text.h"

namespace {

// Both name tables stop at INDICATOR_EMAIL; anything above takes the last
// row's name, which is the domain's.
constexpr const char* lookup_type_names[] = {
    "ipv4-addr", "ipv6-addr", "file",       "file",       "file",
    "file",      "url",       "email-addr", "domain-name"};
constexpr const char* search_type_names[] = {"ip-dst", "ip-dst",    "md5",
                                             "sha1",   "sha256",    "sha512",
                                             "url",    "email-src", "domain"};

}  // namespace

// The parse kind decides the two IP types; otherwise a value of only hex digits that is 32, 40, 64
// or 128 bytes long is a hash, any "://" makes a URL, an '@' with no '/' anywhere makes an email,
// and the rest is a domain.
indicator_type classify_indicator(const havrel_result* result, const char* text,
                                  size_t length) {
  if (result->kind == HAVREL_KIND_IPV4) return INDICATOR_IPV4;
  if (result->kind == HAVREL_KIND_IPV6) return INDICATOR_IPV6;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool all_hex = true;
  // An empty text counts as all hex but matches no length, so it ends as a domain.
  for (size_t i = 0; i < length && all_hex; ++i) all_hex = is_hex(p[i]);
  if (all_hex) {
    switch (length) {
      case 32:
        return INDICATOR_MD5;
      case 40:
        return INDICATOR_SHA1;
      case 64:
        return INDICATOR_SHA256;
      case 128:
        return INDICATOR_SHA512;
      default:
        break;
    }
  }
  bool at = false;
  bool slash = false;
  for (size_t i = 0; i < length; ++i) {
    if (i + 2 < length && p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') {
      return INDICATOR_URL;
    }
    at |= p[i] == '@';
    slash |= p[i] == '/';
  }
  if (at && !slash) return INDICATOR_EMAIL;
  return INDICATOR_DOMAIN;
}

const char* lookup_type_name(indicator_type type) {
  // A value above INDICATOR_DOMAIN is clamped, so the index stays within the nine rows.
  return lookup_type_names[type > INDICATOR_DOMAIN ? INDICATOR_DOMAIN : type];
}

const char* search_type_name(indicator_type type) {
  return search_type_names[type > INDICATOR_DOMAIN ? INDICATOR_DOMAIN : type];
}
