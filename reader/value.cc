// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
int havrel_parse_value(const char*, size_t, havrel_value* out) { *out = {}; return HAVREL_E_ARGUMENT; }
