// SPDX-License-Identifier: BSD-3-Clause
// What the processor and its operating system offer, read once with cpuid
// and XGETBV (x86-64 only). Kernels and tools that choose an instruction-set
// path at run time ask here, and only here.
//
// A vector width "runs" when the processor has the instructions and the
// operating system saves their register state on a switch (XCR0): XMM and
// YMM (bits 1 and 2) for AVX2, and also the opmask and the upper halves and
// upper sixteen ZMM registers (bits 5, 6 and 7) for AVX-512.
#pragma once

struct cpu_features {
  bool sse2 = false;
  bool avx2 = false;    // AVX and AVX2, with the YMM state saved
  bool fma = false;     // FMA3 on top of avx2
  bool avx512 = false;  // AVX-512 F, BW, DQ and VL, with the ZMM state saved
};

// The features of the processor this runs on, probed on the first call.
const cpu_features& cpu_features_of();

inline bool cpu_runs_avx2() { return cpu_features_of().avx2; }
inline bool cpu_runs_fma() { return cpu_features_of().fma; }
inline bool cpu_runs_avx512() { return cpu_features_of().avx512; }
