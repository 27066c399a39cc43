/*
 * Computes CRC-32C over byte ranges, choosing once per process between a processor instruction and
 * an eight-bytes-a-step table method. Both invert the CRC on entry and on exit, so the result of
 * one call can be passed back in to continue over more bytes. The tables are built at compile
 * time. The hardware path is compiled only on x86-64 and 64-bit Arm, and `crc32c_hardware` reports
 * null where the processor lacks it.
 */
#include "format/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#define CORVID_CRC32C_HARDWARE 1
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define CORVID_CRC32C_HARDWARE 1
#endif

namespace corvid {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected 0x1EDC6F41

// table[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    // Pushing one more zero byte through a CRC shifts out its low byte and folds that byte in
    // through t[0], so t[k] is t[k-1] advanced by eight bits.
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr auto kTables = make_tables();

#if defined(__x86_64__)

// The instruction takes the same reflected polynomial; the inversions
// before and after are the caller's, as in software. Newer clang keys the
// intrinsics to "crc32" apart from "sse4.2".
__attribute__((target("sse4.2,crc32"))) uint32_t extend_hardware(uint32_t crc, const void* data,
                                                                 size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The inverted 32-bit value widened to 64 bits with a zero top half; the 64-bit instruction
  // keeps the top half zero, so the cast below loses nothing.
  uint64_t c = ~crc;
  // For n = 13: one eight-byte step, then one four-byte step, then one single byte.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  if (n >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    c32 = _mm_crc32_u32(c32, word);
    n -= 4;
    p += 4;
  }
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

bool have_hardware() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
}

#elif defined(__aarch64__)

__attribute__((target("arch=armv8-a+crc"))) uint32_t extend_hardware(uint32_t crc, const void* data,
                                                                     size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = __crc32cd(c, word);
  }
  if (n >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    c = __crc32cw(c, word);
    n -= 4;
    p += 4;
  }
  for (; n > 0; --n, ++p) c = __crc32cb(c, *p);
  return ~c;
}

bool have_hardware() { return (::getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

#endif

}  // namespace

uint32_t crc32c_extend_software(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian
    // The running CRC lines up with the word's first four bytes. Byte 0 still has seven bytes
    // after it, hence kTables[7], down to the last byte with kTables[0].
    word ^= c;
    c = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
        kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
        kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return ~c;
}

Crc32cExtend crc32c_hardware() {
#if defined(CORVID_CRC32C_HARDWARE)
  if (have_hardware()) return extend_hardware;
#endif
  return nullptr;
}

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
  // Chosen once; a call then costs one indirect jump more than the work.
  static const Crc32cExtend extend = [] {
    Crc32cExtend hardware = crc32c_hardware();
    return hardware != nullptr ? hardware : crc32c_extend_software;
  }();
  return extend(crc, data, n);
}

}  // namespace corvid
