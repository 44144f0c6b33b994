// SPDX-License-Identifier: BSD-3-Clause
// What the processor and its operating system offer, read once per call with
// cpuid and XGETBV (x86-64 only). Kernels that choose an instruction-set path
// at run time ask here.
#pragma once

// AVX2 can run: cpuid reports AVX, AVX2 and OSXSAVE, and XCR0 shows the
// operating system saving the XMM and YMM register state on a switch.
bool cpu_runs_avx2();
