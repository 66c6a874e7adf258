// Output filter of the keltor form: the hop's excitation convolved with the
// hop's predicted taps by one 768-point FFT product, overlap-added so each
// hop's tail runs into the next three hops.
#include <cmath>
#include <cstring>

#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::keltor {

namespace {

// The hop's excitation and the predicted taps, zero-padded to the frame.
void filter_frames_in(const float* noise_out, WaveformContextBlock& context) noexcept {
  shift_by_hop(context.output_ola);
  float* x = context.excitation_frame;
  float* g = context.taps_frame;
  for (int n = 0; n < OUT_HOP_LENGTH; ++n) x[n] = context.pulse_ola[n] + noise_out[n];
  std::memset(x + OUT_HOP_LENGTH, 0, sizeof(float) * (FILTER_FRAME_LENGTH - OUT_HOP_LENGTH));
  std::memcpy(g, context.filter_taps, sizeof(float) * FILTER_TAPS);
  std::memset(g + FILTER_TAPS, 0, sizeof(float) * (FILTER_FRAME_LENGTH - FILTER_TAPS));
}

// Spectrum product in half-complex order, into the excitation's frame. DC and
// Nyquist are real: their products equal the complex form with zero imaginary parts.
void filter_product(WaveformContextBlock& context) noexcept {
  float* x = context.excitation_frame;
  const float* g = context.taps_frame;
  constexpr int last = FILTER_FRAME_LENGTH - 1;
  x[0] = std::fma(x[0], g[0], -0.0f);
  x[last] = std::fma(x[last], g[last], -0.0f);
  for (int k = 1; k < FILTER_FRAME_LENGTH / 2; ++k) {
    const float xr = x[2 * k - 1], xi = x[2 * k];
    const float gr = g[2 * k - 1], gi = g[2 * k];
    x[2 * k - 1] = std::fma(xr, gr, -(xi * gi));
    x[2 * k] = std::fma(xi, gr, xr * gi);
  }
}

void filter_frame_out(WaveformContextBlock& context, float* output) noexcept {
  const float* x = context.excitation_frame;
  // Samples 752..767 would hold only rounding: 240 + 512 - 1 = 751 samples.
  for (int n = 0; n < OUTPUT_OLA_LENGTH; ++n) {
    context.output_ola[n] = context.output_ola[n] + x[n] * 0.0013020834f;  // 1/768
  }
  std::memcpy(output, context.output_ola, sizeof(float) * OUT_HOP_LENGTH);
}

}  // namespace

void output_filter_hop(const WaveformModel& model, const float* noise_out, WaveformContextBlock& context,
                       float* output) noexcept {
  filter_frames_in(noise_out, context);
  model.filter_forward_fft.execute(context.excitation_frame, true);
  model.filter_forward_fft.execute(context.taps_frame, true);
  filter_product(context);
  model.filter_backward_fft.execute(context.excitation_frame, false);
  filter_frame_out(context, output);
}

void output_filter_hops(const WaveformModel& model, int n, const float* const* noise_out,
                        WaveformContextBlock* const* contexts, float* const* output) noexcept {
  if (n == 1) {
    output_filter_hop(model, noise_out[0], *contexts[0], output[0]);
    return;
  }
  float* forward[2 * BATCH_MAX] = {};
  float* backward[BATCH_MAX] = {};
  for (int r = 0; r < n; ++r) {
    filter_frames_in(noise_out[r], *contexts[r]);
    forward[2 * r] = contexts[r]->excitation_frame;
    forward[2 * r + 1] = contexts[r]->taps_frame;
    backward[r] = contexts[r]->excitation_frame;
  }
  model.filter_forward_fft.execute_each(forward, 2 * n, true);
  for (int r = 0; r < n; ++r) filter_product(*contexts[r]);
  model.filter_backward_fft.execute_each(backward, n, false);
  for (int r = 0; r < n; ++r) filter_frame_out(*contexts[r], output[r]);
}

}  // namespace valtrea::keltor
