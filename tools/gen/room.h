// SPDX-License-Identifier: BSD-3-Clause
// How much memory and address space vantor_gen may still take.
#pragma once

#include <cstdint>
#include <string>

// Bytes of memory available now, from /proc/meminfo; 0 when unknown.
uint64_t available_memory();

// Bytes the process may still map under its address-space limit (ulimit -v)
// and under its data limit (ulimit -d): the limit less what is mapped now.
// UINT64_MAX when there is no limit; *which names the tighter one.
uint64_t mappable_bytes(const char** which);

// Bytes as whole MiB, rounded up: "12 MiB".
std::string mib(uint64_t bytes);
