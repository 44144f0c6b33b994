// SPDX-License-Identifier: BSD-3-Clause
// A deterministic randomized soak of the shared store, schedule and driver
// window with each program's kernel: random shapes of 1 to 300 on each side,
// block widths 1 to 70 and 1 to 20 workers, compared bit for bit with the
// reference kernel of the kernel's own arithmetic.
//
// The cases come from one seed (VANTOR_SOAK_SEED overrides the fixed one);
// a failure prints the seed, the case number and its shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "kernel_micro/micro_kernel.h"
#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "support/matrices.h"
#include "worker/mul_task.h"

namespace {

constexpr int case_num = 300;
constexpr uint64_t default_seed = 0x5eed2026;

uint64_t soak_seed() {
  const char* text = std::getenv("VANTOR_SOAK_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : default_seed;
}

// splitmix64: the same sequence on every platform and standard library.
struct random_stream {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int32_t between(int32_t low, int32_t high) {  // inclusive
    return low + static_cast<int32_t>(next() % uint64_t(high - low + 1));
  }
};

struct soak_case {
  int32_t rows, inner, cols, block_width, threads;
  uint32_t value_seed;
  bool special;  // some elements subnormal, signed zero or tiny
};

soak_case make_case(random_stream* random) {
  soak_case c;
  c.rows = random->between(1, 300);
  c.inner = random->between(1, 300);
  c.cols = random->between(1, 300);
  c.block_width = random->between(1, 70);
  c.threads = random->between(1, 20);
  c.value_seed = static_cast<uint32_t>(random->next());
  c.special = random->next() % 4 == 0;
  return c;
}

// Mixed magnitudes whose products and sums round; in a quarter of the cases
// one element in 16 becomes a subnormal, a signed zero or a value whose
// products are subnormal, so no flush to zero goes unseen.
dense soak_values(int32_t rows, int32_t cols, uint32_t seed, bool special) {
  dense m = rounding_matrix(rows, cols, seed);
  if (!special) return m;
  random_stream random{seed};
  for (float& x : m.v) {
    const uint64_t pick = random.next();
    if (pick % 16 != 0) continue;
    switch ((pick >> 8) % 4) {
      case 0:
        x = bits_float(1u + uint32_t(pick >> 16) % 0x7fffffu);
        break;
      case 1:
        x = -bits_float(uint32_t(pick >> 16) % 0x7fffffu);
        break;
      case 2:
        x = std::ldexp(x, -70);
        break;
      default:
        x = -0.0f;
        break;
    }
  }
  return m;
}

std::string describe(uint64_t seed, int index, const soak_case& c) {
  char text[240];
  std::snprintf(text, sizeof text,
                "VANTOR_SOAK_SEED=0x%llx case %d: A %d x %d, B %d x %d, "
                "block width %d, %d workers, values seed %u%s",
                static_cast<unsigned long long>(seed), index, c.rows, c.inner,
                c.inner, c.cols, c.block_width, c.threads, c.value_seed,
                c.special ? ", special values" : "");
  return text;
}

using reference_fn = dense (*)(const dense&, const dense&);

void soak(const kernel_binding& kernel, reference_fn reference) {
  const uint64_t seed = soak_seed();
  random_stream random{seed};
  for (int index = 0; index < case_num; ++index) {
    const soak_case c = make_case(&random);
    SCOPED_TRACE(describe(seed, index, c));
    const dense a = soak_values(c.rows, c.inner, c.value_seed, c.special);
    const dense b =
        soak_values(c.inner, c.cols, c.value_seed ^ 0x9e3779b9u, c.special);
    const dense expected = reference(a, b);
    const dense actual =
        blocked_product(a, b, c.block_width, c.threads, kernel);
    std::string why;
    ASSERT_TRUE(same_bits(expected, actual, &why)) << why;
  }
}

TEST(Soak, ScalarKernelMatchesTheSplitReference) {
  soak(bind_kernel<scalar_kernel>("scalar"), &reference_split);
}

TEST(Soak, TileKernelMatchesTheSingleReference) {
  soak(bind_kernel<sse_kernel>("sse"), &reference_single);
}

TEST(Soak, MicroKernelMatchesTheSingleReference) {
  soak(bind_kernel<micro_kernel>("micro"), &reference_single);
}

}  // namespace
