// PLACEHOLDER: replaced by the real implementation.
#include "reader/crc32c.h"
uint32_t crc32c_portable_extend(uint32_t crc, const void*, size_t) { return crc; }
uint32_t crc32c_extend(uint32_t crc, const void*, size_t) { return crc; }
// The one-shot checksum is crc32c_extend begun from a crc of 0 over the whole buffer.
uint32_t crc32c(const void* d, size_t n) { return crc32c_extend(0, d, n); }
bool crc32c_hardware() { return false; }
