// Pulse source of the mirran form: the hop's predicted pulse waveform is
// placed at every pitch period, each copy delayed by its fractional position
// through a linear phase on its spectrum, and overlap-added without a window.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "waveform/mirran/mirran_blocks.h"

namespace valtrea::mirran {

namespace {

constexpr int NYQUIST_BIN = PULSE_FRAME_LENGTH / 2;  // 256

// Rotates bin (re, im) by e^{i theta}; returns the new (re, im). The products
// with the sine are rounded before the fused operations.
struct Bin {
  float re, im;
};
inline Bin rotate(float re, float im, float theta) noexcept {
  const float c = std::cos(theta);
  const float t = std::sin(theta);
  return {std::fma(c, re, -(t * im)), std::fma(c, im, t * re)};
}

// One pulse starting at ola[0]: the spectrum multiplied by e^{-2 pi i k d / 512}
// with d = (1 - prev) * 24000 / f0 samples, written straight into half-complex
// order (the imaginary parts of bins 0 and 256 are dropped), transformed back,
// scaled by 1/512 and added in. The delay is circular within the frame.
void synthesize_pulse(const WaveformModel& model, const float* spectrum, double prev, double f0,
                      double inverse_f0, float* frame, float* ola) noexcept {
  const double delay = pulse_delay_radians(prev);
  const double step = delay * inverse_f0;  // radians per bin
  const Bin dc = rotate(spectrum[0], spectrum[1], static_cast<float>(0.0 * step));
  frame[0] = dc.re;
  for (int k = 1; k < NYQUIST_BIN; ++k) {
    const Bin b = rotate(spectrum[2 * k], spectrum[2 * k + 1], static_cast<float>(static_cast<double>(k) * step));
    frame[2 * k - 1] = b.re;
    frame[2 * k] = b.im;
  }
  // The Nyquist bin takes its angle by division, not by the product with 1/f0.
  const float nyquist_theta = static_cast<float>((delay * static_cast<double>(NYQUIST_BIN)) / f0);
  frame[PULSE_FRAME_LENGTH - 1] = rotate(spectrum[2 * NYQUIST_BIN], spectrum[2 * NYQUIST_BIN + 1], nyquist_theta).re;

  model.pulse_backward_fft.execute(frame, false);
  // Two roundings: the 1/512 scale, then the addition.
  const __m256 scale = _mm256_set1_ps(0.001953125f);
  for (int n = 0; n < PULSE_FRAME_LENGTH; n += 8) {
    const __m256 sample = _mm256_mul_ps(_mm256_loadu_ps(frame + n), scale);
    _mm256_storeu_ps(ola + n, _mm256_add_ps(_mm256_loadu_ps(ola + n), sample));
  }
}

}  // namespace

void pulse_source_hop(const WaveformModel& model, float f0, WaveformContextBlock& context) noexcept {
  // Every pulse of a hop has the same waveform, so its spectrum is computed
  // once here; each pulse rotates its own copy.
  std::memcpy(context.pulse_frame, context.pulse_waveform, sizeof(context.pulse_frame));
  model.pulse_forward_fft.execute(context.pulse_frame, true);
  unpack_half_complex(context.pulse_frame, context.pulse_spectrum, PULSE_FRAME_LENGTH);

  shift_by_hop(context.pulse_ola);
  const double frequency = static_cast<double>(f0);
  const double inverse_f0 = 1.0 / frequency;
  advance_pulse_phase(context.pulse_phase, f0, [&](int i, double prev) {
    synthesize_pulse(model, context.pulse_spectrum, prev, frequency, inverse_f0, context.pulse_frame,
                     context.pulse_ola + i);
  });
}

}  // namespace valtrea::mirran
