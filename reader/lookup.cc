// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
int havrel_lookup(const havrel_snapshot*, int, const char*, size_t, havrel_result* out) { if (!out) return HAVREL_E_ARGUMENT; *out = {}; return HAVREL_E_ARGUMENT; }
uint64_t havrel_lookup_batch(const havrel_snapshot*, int, const havrel_lookup_item*, size_t, havrel_result*, int*) { return 0; }
void havrel_result_merge(havrel_summary*, const havrel_result*) {}
