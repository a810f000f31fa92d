// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
int overlay_load(const char*, char*, size_t, overlay_file** out) { *out = nullptr; return HAVREL_E_OPEN; }
void overlay_destroy(overlay_file*) {}
