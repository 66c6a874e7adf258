// Helpers shared by the dense and convolution tests: random binary16 data,
// the blocked-32 rearrangement written from its position formula, and the
// scalar fused multiply-add chain every output must reproduce bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/constants.h"
#include "core/half.h"

namespace valtrea::test {

// Finite binary16 values of magnitude below 4, subnormals included, with
// random signs: every bit pattern the widening has to get right.
inline std::vector<half> random_halves(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<half> h(n);
  for (half& v : h) {
    const auto r = static_cast<std::uint32_t>(rng());
    const std::uint32_t exponent = (r >> 10) % 17;  // 0 (subnormal) .. 16 (2^1)
    v = static_cast<half>((r & 0x8000u) | (exponent << 10) | (r & 0x3FFu));
  }
  return h;
}

inline std::vector<float> random_floats(std::size_t n, std::uint64_t seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(u(rng));
  return v;
}

// plain[(o * I + i) * K + k] (file order of [O][I][K]) to blocked-32:
// ((k * (O / 32) + o / 32) * I + i) * 32 + o % 32.
inline std::vector<half> to_blocked32(const std::vector<half>& plain, int O, int I, int K = 1) {
  std::vector<half> blocked(plain.size());
  for (int o = 0; o < O; ++o)
    for (int i = 0; i < I; ++i)
      for (int k = 0; k < K; ++k)
        blocked[((static_cast<std::size_t>(k) * (O / 32) + o / 32) * I + i) * 32 + o % 32] =
            plain[(static_cast<std::size_t>(o) * I + i) * K + k];
  return blocked;
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

inline half half_bits_of(float f) {  // only for values binary16 holds exactly (0, +-1, small integers)
  if (f == 0.0f) return 0;
  const std::uint32_t b = bits(f);
  return static_cast<half>(((b >> 16) & 0x8000u) | ((((b >> 23) & 0xFFu) - 112u) << 10) | ((b >> 13) & 0x3FFu));
}

}  // namespace valtrea::test
