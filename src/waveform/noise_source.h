// The aperiodic excitation shared by both generator forms: white noise from a
// seeded 64-bit xorshift generator, shaped per hop by 240 band gains in
// 480-point frames (the previous hop's draws and this hop's), Hann-windowed
// and overlap-added with a hop of 240. Include only from AVX translation units.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/constants.h"
#include "core/fft.h"
#include "waveform/residual_block.h"

namespace valtrea {

inline constexpr int NOISE_FRAME_LENGTH = 480;
inline constexpr int NOISE_BANDS = 240;  // gain k - 1 scales bin k, k = 1..240 (50 Hz apart)
inline constexpr std::uint64_t NOISE_SEED = 42;
static_assert(NOISE_FRAME_LENGTH == 2 * OUT_HOP_LENGTH && NOISE_BANDS == NOISE_FRAME_LENGTH / 2);

// Persistent noise-source fields of a context block, in their order there.
struct alignas(64) NoiseSourceState {
  float noise_history[OUT_HOP_LENGTH];  // the white noise drawn in the previous hop
  alignas(64) float noise_ola[NOISE_FRAME_LENGTH];
  std::uint64_t noise_state;  // NOISE_SEED in a new context
};

// One generator step on b; returns the draw fma(2^-64, float(b), -0.5) in [-0.5, 0.5].
inline float noise_draw(std::uint64_t& b) noexcept;

// gains[o] = sum_i W[o][i] c[i], o < 240, W row-major [240][256] without bias.
// Input i goes to partial sum i mod 16 (fused, ascending i); the partials are
// combined as q_l = (s_{4+l} + s_l) + (s_{8+l} + s_{12+l}), then (q0 + q2) + (q1 + q3).
void noise_gains(const half* W, const float* c, float* gains) noexcept;

// Periodic Hann window of 480 points, built in double: 0.5 - 0.5 cos(n (2 pi / 480)).
void fill_hann480(float* window) noexcept;

// One hop of the noise source: shifts noise_ola, draws 240 values, shapes the
// 480-point frame with `gains` (DC removed), windows it with hann480 and adds
// it in. frame: 480 floats of scratch. Returns noise_ola, whose first 240
// values are the hop's noise excitation (valid until the next hop).
const float* noise_source_hop(const RealFft& forward, const RealFft& backward, const float* hann480,
                              const float* gains, NoiseSourceState& state, float* frame);

// noise_source_hop for n streams (n <= BATCH_MAX): stream r shaped by
// gains[r], with state states[r] and scratch frames[r]; its excitation is
// states[r]->noise_ola. The transforms run eight streams at a time in lanes
// (RealFft::execute_each); each stream gets the bits it gets alone.
void noise_source_hops(const RealFft& forward, const RealFft& backward, const float* hann480, int n,
                       const float* const* gains, NoiseSourceState* const* states, float* const* frames) noexcept;

inline float noise_draw(std::uint64_t& b) noexcept {
  b ^= b << 9;
  b ^= b >> 7;
  return std::fma(0x1p-64f, static_cast<float>(b), -0.5f);
}

}  // namespace valtrea
