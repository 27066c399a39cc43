// CRC-32C (Castagnoli), the checksum of the log's frames: with the
// processor's instruction where there is one (SSE4.2 on x86-64, the CRC
// extension on 64-bit Arm), chosen once at run time, else in software,
// eight bytes a step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvid {

// Extends `crc` (0 to begin) over n bytes at `data`.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(const void* data, size_t n) { return crc32c_extend(0, data, n); }

// Each way on its own, so that tests can hold one against the other.
using Crc32cExtend = uint32_t (*)(uint32_t crc, const void* data, size_t n);
uint32_t crc32c_extend_software(uint32_t crc, const void* data, size_t n);
// The instruction's way, or null where this build or this processor has none.
Crc32cExtend crc32c_hardware();

}  // namespace corvid
