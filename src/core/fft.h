// Real-input FFT of fixed capacity (FFTPACK's mixed-radix algorithm, spectrum
// in half-complex order: c[0] = Re X0, c[2k-1] = Re Xk, c[2k] = Im Xk,
// c[n-1] = Re X(n/2)). No scaling in either direction. A plan lives inside a
// model block, points into itself, and is never copied or moved after init.
#pragma once

#include <cstddef>
#include <cstdint>

namespace valtrea {

inline constexpr std::size_t FFT_CAPACITY = 768;
inline constexpr std::size_t FFT_MAX_FACTORS = 8;
// Transforms that execute_lanes runs side by side.
inline constexpr int FFT_LANES = 8;

struct FftFactor {
  std::uint64_t radix;
  float* twiddle;        // this factor's twiddles; null for the last factor
  float* extra_twiddle;  // general odd-radix table; only for radix > 5
};

struct RealFft {
  std::uint64_t length;
  float twiddles[FFT_CAPACITY];
  std::uint64_t twiddle_count;
  FftFactor factors[FFT_MAX_FACTORS];
  std::uint64_t factor_count;

  // Builds the plan in place. Throws std::runtime_error("zero-length FFT
  // requested") for n = 0 and a plain std::exception for a ninth factor or
  // a twiddle table beyond capacity.
  void init(std::size_t n);
  // In place on `length` floats; forward: real -> half-complex. Uses a
  // 768-float stack scratch and never allocates; throws a plain
  // std::exception if `length` exceeds FFT_CAPACITY.
  void execute(float* data, bool forward) const;
  // FFT_LANES transforms of `length` at once, in place: value i of transform
  // l at data[FFT_LANES * i + l] (data 32-byte aligned). Each transform gets
  // exactly the bits that execute gives it alone; the stack scratch is
  // FFT_LANES times larger.
  void execute_lanes(float* data, bool forward) const;
  // execute on data[j] for j < count (each `length` floats, in place), the
  // transforms FFT_LANES at a time through execute_lanes; each gets the bits
  // execute gives it alone. Up to 48 KB of stack where count > 1.
  void execute_each(float* const* data, int count, bool forward) const;
};

// bins: n/2 + 1 interleaved (re, im) pairs, n + 2 floats; c: n floats.
// unpack: bins[0] = c[0], bins[1] = 0, bins[2..n] = c[1..n-1], bins[n+1] = 0
// (so bins 0 and n/2 have zero imaginary parts). pack: the inverse, ignoring
// those two imaginary parts. For odd n (unused) the last pair is complete and
// only n + 1 floats of bins are touched. n <= 0 does nothing.
void unpack_half_complex(const float* c, float* bins, int n) noexcept;
void pack_half_complex(const float* bins, float* c, int n) noexcept;

}  // namespace valtrea
