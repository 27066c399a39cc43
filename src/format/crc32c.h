// CRC-32C (Castagnoli), the checksum of the log's frames: the polynomial
// with hardware support on x86-64 (SSE4.2) and 64-bit Arm, computed here in
// software, eight bytes a step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvid {

// Extends `crc` (0 to begin) over n bytes at `data`.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(const void* data, size_t n) { return crc32c_extend(0, data, n); }

}  // namespace corvid
