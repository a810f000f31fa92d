// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
int prev_load(const char*, char*, size_t, prev_file** out) { *out = nullptr; return HAVREL_E_OPEN; }
void prev_destroy(prev_file*) {}
int havrel_prevalence(const havrel_snapshot*, const char*, size_t, havrel_prevalence_result* out) { if (!out) return -1; *out = {}; return 0; }
uint32_t havrel_prev_reporting_edges(const havrel_snapshot*) { return 0; }
