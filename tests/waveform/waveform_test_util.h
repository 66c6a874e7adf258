// Small helpers for the waveform generator's native tests.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

#include "core/block_alloc.h"
#include "core/constants.h"

namespace valtrea::testing {

inline half to_half(float x) { return static_cast<half>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }

// Uniform values in [-scale, scale], rounded to half precision.
inline void fill_uniform(half* dest, std::size_t n, float scale, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  for (std::size_t i = 0; i < n; ++i) dest[i] = to_half(dist(rng));
}
template <std::size_t N>
void fill_uniform(half (&dest)[N], float scale, std::mt19937& rng) {
  fill_uniform(dest, N, scale, rng);
}

inline void fill_uniform(float* dest, std::size_t n, float scale, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  for (std::size_t i = 0; i < n; ++i) dest[i] = dist(rng);
}

template <typename T>
struct BlockDeleter {
  void operator()(T* p) const noexcept { block_free(p); }
};
// A zero-filled, 64-byte-aligned T on the heap (parameter records are too big for the stack).
template <typename T>
using Block = std::unique_ptr<T, BlockDeleter<T>>;
template <typename T>
Block<T> make_block() {
  return Block<T>(block_new<T>());
}

}  // namespace valtrea::testing
