// SPDX-License-Identifier: BSD-3-Clause
#include "tools/gen/values.h"

#include <algorithm>
#include <random>
#include <vector>

#include "platform/threads.h"

namespace {

// The elements of A and of B are cut into runs of chunk_elements in
// row-major order; run k of matrix m (0 for A, 1 for B) comes from its own
// std::mt19937_64 seeded through std::seed_seq{seed low 32 bits, seed high
// 32 bits, m, k}. Both are fixed by the standard, so the bytes depend on the
// seed and the shape only, never on the machine or the thread count.
constexpr size_t chunk_elements = size_t{1} << 16;

float int_value(uint64_t x) {
  return float(int32_t(((x >> 32) * 17) >> 32) - 8);
}

float float_value(uint64_t x) {
  return float(int32_t(x >> 40) - (int32_t{1} << 23)) * 0x1p-23f;
}

template <typename T, float (*value)(uint64_t)>
void fill_chunk(uint64_t seed, uint32_t matrix, size_t chunk, T* v,
                size_t count) {
  std::seed_seq sequence{uint32_t(seed), uint32_t(seed >> 32), matrix,
                         uint32_t(chunk)};
  std::mt19937_64 stream(sequence);
  const size_t begin = chunk * chunk_elements;
  const size_t end = std::min(count, begin + chunk_elements);
  for (size_t i = begin; i < end; ++i) v[i] = T(value(stream()));
}

// Elements [begin, end) of the run `chunk` of one matrix into out[0 ..
// end - begin), the run's stream advanced past the elements before `begin`.
template <typename T, float (*value)(uint64_t)>
void fill_chunk_part(uint64_t seed, uint32_t matrix, uint64_t chunk,
                     uint64_t begin, uint64_t end, T* out) {
  std::seed_seq sequence{uint32_t(seed), uint32_t(seed >> 32), matrix,
                         uint32_t(chunk)};
  std::mt19937_64 stream(sequence);
  const uint64_t first = chunk * chunk_elements;
  stream.discard(begin - first);
  for (uint64_t i = 0; i < end - begin; ++i) out[i] = T(value(stream()));
}

// One thread's share of the work.
struct fill_share {
  const void* work;
  void (*run)(const void* work, unsigned t);
  unsigned t;
};
uint32_t run_share(void* raw) {
  const fill_share* share = static_cast<const fill_share*>(raw);
  share->run(share->work, share->t);
  return 0;
}

// Fills A and B on up to `thread_num` threads; chunk c goes to thread
// c % thread_num.
template <typename T, float (*value)(uint64_t)>
void fill_operands(uint64_t seed, T* a, size_t a_num, T* b, size_t b_num,
                   unsigned thread_num) {
  const size_t a_chunks = (a_num + chunk_elements - 1) / chunk_elements;
  const size_t b_chunks = (b_num + chunk_elements - 1) / chunk_elements;
  const size_t chunk_num = a_chunks + b_chunks;
  auto work = [=](unsigned t) {
    for (size_t c = t; c < chunk_num; c += thread_num) {
      if (c < a_chunks)
        fill_chunk<T, value>(seed, 0, c, a, a_num);
      else
        fill_chunk<T, value>(seed, 1, c - a_chunks, b, b_num);
    }
  };
  if (thread_num > chunk_num)
    thread_num = unsigned(std::max<size_t>(1, chunk_num));
  // Small-stack worker threads; shares of threads that cannot be started
  // are done here instead.
  using work_type = decltype(work);
  std::vector<fill_share> shares(thread_num);
  std::vector<thread_handle> handles(thread_num);
  unsigned started = 1;
  for (; started < thread_num; ++started) {
    shares[started] = fill_share{&work,
                                 [](const void* w, unsigned t) {
                                   (*static_cast<const work_type*>(w))(t);
                                 },
                                 started};
    if (start_thread(&handles[started], &run_share, &shares[started]) != 0)
      break;
  }
  for (unsigned t = started; t < thread_num; ++t) work(t);
  work(0);
  if (started > 1) join_threads(&handles[1], int32_t(started - 1));
}

// Runs `thread_num` calls work(t), t = 0 .. thread_num - 1, on small-stack
// threads; shares of threads that cannot be started are done here.
template <typename Work>
void run_on_threads(const Work& work, unsigned thread_num) {
  std::vector<fill_share> shares(thread_num);
  std::vector<thread_handle> handles(thread_num);
  unsigned started = 1;
  for (; started < thread_num; ++started) {
    shares[started] = fill_share{
        &work,
        [](const void* w, unsigned t) { (*static_cast<const Work*>(w))(t); },
        started};
    if (start_thread(&handles[started], &run_share, &shares[started]) != 0)
      break;
  }
  for (unsigned t = started; t < thread_num; ++t) work(t);
  work(0);
  if (started > 1) join_threads(&handles[1], int32_t(started - 1));
}

}  // namespace

void fill_int_range(uint64_t seed, uint32_t matrix, uint64_t begin,
                    uint64_t end, float* out, unsigned thread_num) {
  if (end <= begin) return;
  const uint64_t first_chunk = begin / chunk_elements;
  const uint64_t chunk_num = (end - 1) / chunk_elements + 1 - first_chunk;
  if (thread_num > chunk_num) thread_num = unsigned(chunk_num);
  if (thread_num == 0) thread_num = 1;
  // Run first_chunk + c goes to thread c % thread_num.
  auto work = [=](unsigned t) {
    for (uint64_t c = t; c < chunk_num; c += thread_num) {
      const uint64_t chunk = first_chunk + c;
      const uint64_t from = std::max<uint64_t>(begin, chunk * chunk_elements);
      const uint64_t to = std::min<uint64_t>(end, (chunk + 1) * chunk_elements);
      fill_chunk_part<float, int_value>(seed, matrix, chunk, from, to,
                                        out + (from - begin));
    }
  };
  run_on_threads(work, thread_num);
}

void fill_int_operands(uint64_t seed, float* a, size_t a_num, float* b,
                       size_t b_num, unsigned thread_num) {
  fill_operands<float, int_value>(seed, a, a_num, b, b_num, thread_num);
}

void fill_float_operands(uint64_t seed, double* a, size_t a_num, double* b,
                         size_t b_num, unsigned thread_num) {
  fill_operands<double, float_value>(seed, a, a_num, b, b_num, thread_num);
}
