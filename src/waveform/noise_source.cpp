/*
 * Computes band gains from a branch output and turns white noise into the shaped excitation of one
 * hop. A hop builds a frame from old and new draws, transforms it, scales its bins, transforms it
 * back and overlap-adds it under the window. The single and batched entry points use the same
 * helpers in the same order, the batched one finishing each stage for all streams so that their
 * transforms can run together. History, overlap buffer and generator state carry over, so a
 * stream's hops must run in order.
 */
#include "waveform/noise_source.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "waveform/pulse_train.h"

namespace valtrea {

void noise_gains(const half* W, const float* c, float* gains) noexcept {
  for (int o = 0; o < NOISE_BANDS; ++o) {
    const half* row = W + o * WAVEFORM_CHANNELS;
    __m256 low = _mm256_setzero_ps();   // partial sums 0..7
    __m256 high = _mm256_setzero_ps();  // partial sums 8..15
    // Takes sixteen inputs per turn, so WAVEFORM_CHANNELS must be a multiple of 16; 256 channels
    // take 16 turns.
    for (int i = 0; i < WAVEFORM_CHANNELS; i += 16) {
      const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
      const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 8)));
      low = _mm256_fmadd_ps(w0, _mm256_loadu_ps(c + i), low);
      high = _mm256_fmadd_ps(w1, _mm256_loadu_ps(c + i + 8), high);
    }
    const __m128 s0 = _mm256_castps256_ps128(low), s4 = _mm256_extractf128_ps(low, 1);
    const __m128 s8 = _mm256_castps256_ps128(high), s12 = _mm256_extractf128_ps(high, 1);
    const __m128 q = _mm_add_ps(_mm_add_ps(s4, s0), _mm_add_ps(s8, s12));  // q0..q3
    const __m128 pair = _mm_add_ps(q, _mm_movehl_ps(q, q));                 // q0 + q2, q1 + q3
    gains[o] = _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
  }
}

void fill_hann480(float* window) noexcept {
  constexpr double step = 0.013089969389957472;  // 2 pi / 480, the nearest double
  for (int n = 0; n < NOISE_FRAME_LENGTH; ++n) {
    // Point 0 gives 0.5 - 0.5 = 0 and point 240 gives 0.5 + 0.5 = 1.
    window[n] = static_cast<float>(std::fma(-0.5, std::cos(static_cast<double>(n) * step), 0.5));
  }
}

namespace {

// Shifts the buffer and fills the analysis frame: the previous hop's draws
// followed by this hop's.
void noise_frame_in(NoiseSourceState& state, float* frame) noexcept {
  shift_by_hop(state.noise_ola);
  std::memcpy(frame, state.noise_history, sizeof(state.noise_history));
  // Zero is a fixed point of the xorshift steps and would make every draw -0.5, so a zero state
  // starts from the seed instead.
  std::uint64_t b = state.noise_state == 0 ? NOISE_SEED : state.noise_state;
  for (int j = 0; j < OUT_HOP_LENGTH; ++j) {
    const float value = noise_draw(b);
    frame[OUT_HOP_LENGTH + j] = value;
    state.noise_history[j] = value;
  }
  state.noise_state = b;
}

// Shapes the frame's spectrum by the band gains.
void noise_shape(const float* gains, float* frame) noexcept {
  frame[0] = 0.0f;  // no DC in the excitation
  // Bin k keeps its real part at 2k - 1 and its imaginary part at 2k: bin 1 is frame[1] and
  // frame[2], scaled by gains[0]. Bin 240 has only a real part, in the last slot, and is scaled
  // after the loop.
  for (int k = 1; k < NOISE_BANDS; ++k) {
    frame[2 * k - 1] *= gains[k - 1];
    frame[2 * k] *= gains[k - 1];
  }
  frame[NOISE_FRAME_LENGTH - 1] *= gains[NOISE_BANDS - 1];
}

// Two roundings: the 1/480 scale, then the window. The periodic Hann
// window sums to 1 at an overlap of 240, so hops cross-fade.
void noise_frame_out(const float* hann480, NoiseSourceState& state, float* frame) noexcept {
  for (int n = 0; n < NOISE_FRAME_LENGTH; ++n) {
    frame[n] = frame[n] * 0.0020833334f;
    frame[n] = frame[n] * hann480[n];
    state.noise_ola[n] = state.noise_ola[n] + frame[n];
  }
}

}  // namespace

const float* noise_source_hop(const RealFft& forward, const RealFft& backward, const float* hann480,
                              const float* gains, NoiseSourceState& state, float* frame) {
  noise_frame_in(state, frame);
  forward.execute(frame, true);
  noise_shape(gains, frame);
  backward.execute(frame, false);
  noise_frame_out(hann480, state, frame);
  return state.noise_ola;
}

void noise_source_hops(const RealFft& forward, const RealFft& backward, const float* hann480, int n,
                       const float* const* gains, NoiseSourceState* const* states, float* const* frames) noexcept {
  // All frames are in use at once between these stages, so each stream needs its own scratch frame
  // as well as its own state.
  for (int r = 0; r < n; ++r) noise_frame_in(*states[r], frames[r]);
  forward.execute_each(frames, n, true);
  for (int r = 0; r < n; ++r) noise_shape(gains[r], frames[r]);
  backward.execute_each(frames, n, false);
  for (int r = 0; r < n; ++r) noise_frame_out(hann480, *states[r], frames[r]);
}

}  // namespace valtrea
