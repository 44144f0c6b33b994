// SPDX-License-Identifier: BSD-3-Clause
#include "platform/cpu.h"

#include <cpuid.h>

#include <cstdint>

namespace {

// XCR0: which register states the operating system saves on a switch.
uint64_t read_xcr0() {
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

cpu_features probe() {
  cpu_features f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.sse2 = (edx & bit_SSE2) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = read_xcr0();
  // XMM (bit 1) and YMM (bit 2) state.
  const bool os_ymm = (xcr0 & 0x6) == 0x6;
  // Also the opmask (bit 5), ZMM0-15 upper halves (6) and ZMM16-31 (7).
  const bool os_zmm = (xcr0 & 0xe6) == 0xe6;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  f.avx2 = os_ymm && (ebx & bit_AVX2) != 0;
  f.fma = f.avx2 && fma;
  const unsigned avx512_bits =
      bit_AVX512F | bit_AVX512BW | bit_AVX512DQ | bit_AVX512VL;
  f.avx512 = f.avx2 && os_zmm && (ebx & avx512_bits) == avx512_bits;
  return f;
}

}  // namespace

const cpu_features& cpu_features_of() {
  static const cpu_features features = probe();
  return features;
}
