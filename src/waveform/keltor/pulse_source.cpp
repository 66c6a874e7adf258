// Pulse source of the keltor form: one magnitude and phase spectrum per hop,
// synthesised by an inverse FFT at every pitch period with the linear phase of
// the pulse's fractional delay, windowed and overlap-added.
#include <immintrin.h>

#include <cmath>

#include "core/fast_exp.h"
#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::keltor {

namespace {

constexpr int PULSE_BINS = PULSE_FRAME_LENGTH / 2;  // bins 1..255 have a phase; 0 and 256 are real
constexpr double PI = 3.141592653589793;

void synthesize_pulse(const WaveformModel& model, const float* spectrum, double prev, double inverse_f0,
                      float* frame, float* ola) noexcept {
  const double delay = pulse_delay_radians(prev);
  frame[0] = spectrum[0];
  frame[PULSE_FRAME_LENGTH - 1] = spectrum[PULSE_BINS];
  for (int k = 1; k < PULSE_BINS; ++k) {
    // Linear phase: delays the pulse by (1 - prev) * 24000 / f0 samples.
    const float theta = static_cast<float>(inverse_f0 * (delay * static_cast<double>(k))) + spectrum[PULSE_BINS + k];
    const float magnitude = spectrum[k];
    frame[2 * k - 1] = magnitude * std::cos(theta);
    frame[2 * k] = magnitude * std::sin(theta);
  }
  model.pulse_fft.execute(frame, false);
  const __m256 scale = _mm256_set1_ps(0.001953125f);  // 1/512
  for (int n = 0; n < PULSE_FRAME_LENGTH; n += 8) {
    const __m256 window = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(model.pulse_window + n)));
    const __m256 sample = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(frame + n), scale), window);
    _mm256_storeu_ps(ola + n, _mm256_add_ps(_mm256_loadu_ps(ola + n), sample));
  }
}

}  // namespace

void pulse_spectrum_from_head(float* pulse_spectrum) noexcept {
  for (int k = 0; k < PULSE_BINS; k += 8) {
    _mm256_storeu_ps(pulse_spectrum + k, fast_exp(_mm256_loadu_ps(pulse_spectrum + k)));
  }
  pulse_spectrum[PULSE_BINS] = fast_exp(pulse_spectrum[PULSE_BINS]);
  // pi on every even bin inverts the pulse and moves it by half a frame.
  for (int k = 2; k < PULSE_BINS; k += 2) {
    float& phase = pulse_spectrum[PULSE_BINS + k];
    phase = static_cast<float>(static_cast<double>(phase) + PI);
  }
}

void pulse_source_hop(const WaveformModel& model, float f0, WaveformContextBlock& context) noexcept {
  shift_by_hop(context.pulse_ola);
  const double inverse_f0 = 1.0 / static_cast<double>(f0);
  advance_pulse_phase(context.pulse_phase, f0, [&](int i, double prev) {
    synthesize_pulse(model, context.pulse_spectrum, prev, inverse_f0, context.pulse_frame, context.pulse_ola + i);
  });
}

}  // namespace valtrea::keltor
