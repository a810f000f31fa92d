// PLACEHOLDER: replaced by the real implementation.
#include "reader/siphash.h"
uint64_t siphash(int, int, uint64_t, uint64_t, const void*, size_t) { return 0; }
