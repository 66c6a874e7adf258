// Output filter of the keltor form: the hop's excitation convolved with the
// hop's predicted taps by one 768-point FFT product, overlap-added so each
// hop's tail runs into the next three hops.
#include <cmath>
#include <cstring>

#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::keltor {

void output_filter_hop(const WaveformModel& model, const float* noise_out, WaveformContextBlock& context,
                       float* output) noexcept {
  shift_by_hop(context.output_ola);
  float* x = context.excitation_frame;
  float* g = context.taps_frame;
  for (int n = 0; n < OUT_HOP_LENGTH; ++n) x[n] = context.pulse_ola[n] + noise_out[n];
  std::memset(x + OUT_HOP_LENGTH, 0, sizeof(float) * (FILTER_FRAME_LENGTH - OUT_HOP_LENGTH));
  std::memcpy(g, context.filter_taps, sizeof(float) * FILTER_TAPS);
  std::memset(g + FILTER_TAPS, 0, sizeof(float) * (FILTER_FRAME_LENGTH - FILTER_TAPS));
  model.filter_forward_fft.execute(x, true);
  model.filter_forward_fft.execute(g, true);

  // Spectrum product in half-complex order. DC and Nyquist are real: their
  // products equal the complex form with zero imaginary parts.
  constexpr int last = FILTER_FRAME_LENGTH - 1;
  x[0] = std::fma(x[0], g[0], -0.0f);
  x[last] = std::fma(x[last], g[last], -0.0f);
  for (int k = 1; k < FILTER_FRAME_LENGTH / 2; ++k) {
    const float xr = x[2 * k - 1], xi = x[2 * k];
    const float gr = g[2 * k - 1], gi = g[2 * k];
    x[2 * k - 1] = std::fma(xr, gr, -(xi * gi));
    x[2 * k] = std::fma(xi, gr, xr * gi);
  }
  model.filter_backward_fft.execute(x, false);

  // Samples 752..767 would hold only rounding: 240 + 512 - 1 = 751 samples.
  for (int n = 0; n < OUTPUT_OLA_LENGTH; ++n) {
    context.output_ola[n] = context.output_ola[n] + x[n] * 0.0013020834f;  // 1/768
  }
  std::memcpy(output, context.output_ola, sizeof(float) * OUT_HOP_LENGTH);
}

}  // namespace valtrea::keltor
