// The pitch estimator's signal front-end: hop intake, spectral features with
// phase advance, the lag features of the difference function, and loudness.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/fft.h"
#include "core/input_range.h"
#include "core/tables.h"
#include "pitch/pitch_model.h"

namespace valtrea {
namespace {

constexpr int N = PITCH_WINDOW;
constexpr int SPAN = PITCH_LAG_SPAN;
constexpr int BINS = N / 2 + 1;
constexpr float SPECTRAL_FLOOR = 1e-5f;  // keeps log and normalisation finite on silent bins

}  // namespace

void pitch_intake_hop(PitchContextBlock& context, const float* input) noexcept {
  std::memmove(context.history, context.history + IN_HOP_LENGTH, sizeof(float) * (N - IN_HOP_LENGTH));
  // Samples beyond the input range would overflow the products below (the
  // phase advance squares a bin, the correlation multiplies two spectra).
  float* newest = context.history + (N - IN_HOP_LENGTH);
  for (int i = 0; i < IN_HOP_LENGTH; ++i) newest[i] = limited_sample(input[i]);
}

void pitch_spectral_features(const PitchModel& model, PitchContextBlock& context) noexcept {
  alignas(64) float buffer[N];
  std::memcpy(buffer, context.history, sizeof buffer);
  model.analysis_fft.execute(buffer, true);
  unpack_half_complex(buffer, context.spectrum, N);

  float* features = context.spectral_features;
  for (int k = 0; k < PITCH_BINS_KEPT; ++k) {
    const float xr = context.spectrum[2 * k], xi = context.spectrum[2 * k + 1];
    const float pr = context.prev_bins[2 * k], pi = context.prev_bins[2 * k + 1];
    features[k] = std::log10(SPECTRAL_FLOOR + std::hypot(xr, xi));
    // The phase advance since the previous hop, as a unit vector: X * conj(P).
    const float zr = pr * xr + pi * xi;
    const float zi = pr * xi - pi * xr;
    const float g = 1.0f / (SPECTRAL_FLOOR + std::hypot(zr, zi));
    features[PITCH_BINS_KEPT + k] = zr * g;
    features[2 * PITCH_BINS_KEPT + k] = zi * g;
    context.prev_bins[2 * k] = xr;
    context.prev_bins[2 * k + 1] = xi;
  }
}

// The difference function d(tau) = sum_n (h[256+n] - h[256+n-tau])^2 over the
// newest 304 samples, for tau = 1..256, expanded as energy(newest) +
// energy(shifted) - 2 correlation. All 257 correlations come from one product
// spectrum; the shifted energy slides one sample per lag.
void pitch_lag_features(const PitchModel& model, PitchContextBlock& context) noexcept {
  const float* h = context.history;
  alignas(64) float buffer[N];
  alignas(64) float reversed[N];
  alignas(64) float reversed_bins[N + 2];

  // The newest 304 samples, zero-padded to the transform length.
  std::memcpy(buffer, h + (N - SPAN), sizeof(float) * SPAN);
  std::memset(buffer + SPAN, 0, sizeof(float) * (N - SPAN));
  model.analysis_fft.execute(buffer, true);
  unpack_half_complex(buffer, context.spectrum, N);

  // The whole window, time-reversed: its product with the spectrum above is a
  // correlation whose index 303 + tau holds lag tau.
  for (int j = 0; j < N; ++j) reversed[j] = h[N - 1 - j];
  std::memcpy(buffer, reversed, sizeof buffer);
  model.analysis_fft.execute(buffer, true);
  unpack_half_complex(buffer, reversed_bins, N);

  const float* a = context.spectrum;
  for (int k = 0; k < BINS; ++k) {
    const float rr = reversed_bins[2 * k], ri = reversed_bins[2 * k + 1];
    const float ar = a[2 * k], ai = a[2 * k + 1];
    reversed_bins[2 * k] = rr * ar - ri * ai;
    reversed_bins[2 * k + 1] = rr * ai + ri * ar;
  }
  pack_half_complex(reversed_bins, context.correlation, N);
  model.synthesis_fft.execute(context.correlation, false);
  constexpr float inverse_length = 1.0f / static_cast<float>(N);
  for (int j = 0; j < N; ++j) context.correlation[j] *= inverse_length;

  // q[j] = h[559 - j]^2. The energy runs in double so that the sliding
  // update below does not accumulate rounding over 256 lags; the Hann-weighted
  // energy is an ordinary single-precision sum.
  float* q = buffer;
  for (int j = 0; j < N; ++j) q[j] = reversed[j] * reversed[j];
  double energy = 0.0;
  float weighted = 0.0f;
  for (int j = 0; j < SPAN; ++j) {
    energy += static_cast<double>(q[j]);
    weighted = std::fma(q[j], hann560[j], weighted);
  }
  const float newest_energy = static_cast<float>(energy);

  const float* correlation = context.correlation + (SPAN - 1);
  constexpr float lag_scale = 1.0f / 152.0f;
  for (int tau = 1; tau <= PITCH_LAGS; ++tau) {
    const float entering = q[SPAN - 1 + tau];
    weighted = std::fma(entering, hann560[SPAN - 1 + tau], weighted);
    energy += static_cast<double>(entering - q[tau - 1]);
    const float d = static_cast<float>(energy) + std::fma(-2.0f, correlation[tau], newest_energy);
    // Rounding can leave d slightly below zero for a period that divides tau.
    context.lag_features[tau - 1] = std::sqrt(std::max(d, 0.0f) * lag_scale);
  }
  context.loudness = 0.5f * std::log10(std::max(weighted, 0.001f));
}

}  // namespace valtrea
