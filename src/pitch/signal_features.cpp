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

namespace {

// The stages around the transforms, shared by one stream and a batch.

// The spectral features from the window's transform.
void spectral_from_transform(PitchContextBlock& context, const float* transformed) noexcept {
  unpack_half_complex(transformed, context.spectrum, N);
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

// The two inputs of the correlation: the newest 304 samples, zero-padded to
// the transform length, and the whole window, time-reversed (its product with
// the first's spectrum is a correlation whose index 303 + tau holds lag tau).
void lag_inputs(const PitchContextBlock& context, float* newest, float* reversed) noexcept {
  const float* h = context.history;
  std::memcpy(newest, h + (N - SPAN), sizeof(float) * SPAN);
  std::memset(newest + SPAN, 0, sizeof(float) * (N - SPAN));
  for (int j = 0; j < N; ++j) reversed[j] = h[N - 1 - j];
}

// The product spectrum of the two transformed inputs, into context.correlation.
void lag_product(PitchContextBlock& context, const float* newest, const float* reversed) noexcept {
  alignas(64) float reversed_bins[N + 2];
  unpack_half_complex(newest, context.spectrum, N);
  unpack_half_complex(reversed, reversed_bins, N);
  const float* a = context.spectrum;
  for (int k = 0; k < BINS; ++k) {
    const float rr = reversed_bins[2 * k], ri = reversed_bins[2 * k + 1];
    const float ar = a[2 * k], ai = a[2 * k + 1];
    reversed_bins[2 * k] = rr * ar - ri * ai;
    reversed_bins[2 * k + 1] = rr * ai + ri * ar;
  }
  pack_half_complex(reversed_bins, context.correlation, N);
}

// The lag features and loudness from the inverse-transformed correlation.
void lags_from_correlation(PitchContextBlock& context) noexcept {
  constexpr float inverse_length = 1.0f / static_cast<float>(N);
  for (int j = 0; j < N; ++j) context.correlation[j] *= inverse_length;

  // q[j] = h[559 - j]^2. The energy runs in double so that the sliding
  // update below does not accumulate rounding over 256 lags; the Hann-weighted
  // energy is an ordinary single-precision sum.
  const float* h = context.history;
  alignas(64) float q[N];
  for (int j = 0; j < N; ++j) q[j] = h[N - 1 - j] * h[N - 1 - j];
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

}  // namespace

void pitch_spectral_features(const PitchModel& model, PitchContextBlock& context) noexcept {
  alignas(64) float buffer[N];
  std::memcpy(buffer, context.history, sizeof buffer);
  model.analysis_fft.execute(buffer, true);
  spectral_from_transform(context, buffer);
}

// The difference function d(tau) = sum_n (h[256+n] - h[256+n-tau])^2 over the
// newest 304 samples, for tau = 1..256, expanded as energy(newest) +
// energy(shifted) - 2 correlation. All 257 correlations come from one product
// spectrum; the shifted energy slides one sample per lag.
void pitch_lag_features(const PitchModel& model, PitchContextBlock& context) noexcept {
  alignas(64) float newest[N];
  alignas(64) float reversed[N];
  lag_inputs(context, newest, reversed);
  model.analysis_fft.execute(newest, true);
  model.analysis_fft.execute(reversed, true);
  lag_product(context, newest, reversed);
  model.synthesis_fft.execute(context.correlation, false);
  lags_from_correlation(context);
}

namespace {

// The batch's transforms in lanes; apart, so that one stream (a plugin's
// real-time thread) never reserves the stack of its inputs.
[[gnu::noinline]] void signal_features_in_lanes(const PitchModel& model, int n,
                                                PitchContextBlock* const* contexts) noexcept {
  // Eight streams' three forward transforms at a time: 24 transforms in three
  // calls of the lanes, then their inverse correlations in one.
  constexpr int GROUP = FFT_LANES;
  struct alignas(64) Inputs {
    float window[N];
    float newest[N];
    float reversed[N];
  };
  Inputs inputs[GROUP];
  for (int first = 0; first < n; first += GROUP) {
    const int group = n - first < GROUP ? n - first : GROUP;
    float* forward[3 * GROUP];
    float* backward[GROUP];
    for (int r = 0; r < group; ++r) {
      PitchContextBlock& context = *contexts[first + r];
      std::memcpy(inputs[r].window, context.history, sizeof inputs[r].window);
      lag_inputs(context, inputs[r].newest, inputs[r].reversed);
      forward[3 * r] = inputs[r].window;
      forward[3 * r + 1] = inputs[r].newest;
      forward[3 * r + 2] = inputs[r].reversed;
      backward[r] = context.correlation;
    }
    model.analysis_fft.execute_each(forward, 3 * group, true);
    for (int r = 0; r < group; ++r) {
      PitchContextBlock& context = *contexts[first + r];
      spectral_from_transform(context, inputs[r].window);
      lag_product(context, inputs[r].newest, inputs[r].reversed);
    }
    model.synthesis_fft.execute_each(backward, group, false);
    for (int r = 0; r < group; ++r) lags_from_correlation(*contexts[first + r]);
  }
}

}  // namespace

void pitch_signal_features_batch(const PitchModel& model, int n, PitchContextBlock* const* contexts) noexcept {
  if (n == 1) {
    pitch_spectral_features(model, *contexts[0]);
    pitch_lag_features(model, *contexts[0]);
  } else if (n > 1) {
    signal_features_in_lanes(model, n, contexts);
  }
}

}  // namespace valtrea
