// SPDX-License-Identifier: BSD-3-Clause
// A monotonic high-resolution counter and its fixed rate.
#pragma once

#include <cstdint>

// Ticks per second of counter_now(): 10^9 (the counter counts nanoseconds).
int64_t counter_frequency();

// The current count of CLOCK_MONOTONIC, in ticks of counter_frequency().
int64_t counter_now();
