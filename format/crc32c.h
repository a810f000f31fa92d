// CRC32C (Castagnoli polynomial, initial value all ones, final complement):
// the checksum of the threat and overlay files and the lookup key of every
// text value. Uses the SSE4.2 instruction when the processor has it, chosen
// at run time, and a table-driven fallback that gives the same values.
#ifndef ZAVOZER_FORMAT_CRC32C_H
#define ZAVOZER_FORMAT_CRC32C_H

#include <stddef.h>
#include <stdint.h>

// CRC32C of a byte sequence.
uint32_t crc32c(const void* data, size_t length);

// Continues a CRC32C: crc32c_extend(crc32c(a), b) == crc32c(a followed by b).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t length);

// The portable implementation, whatever the processor has (for tests).
uint32_t crc32c_portable_extend(uint32_t crc, const void* data, size_t length);

// True when the hardware path is in use.
bool crc32c_hardware();

#endif  // ZAVOZER_FORMAT_CRC32C_H
