// The pitch estimator's signal front-end against direct double-precision sums.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "core/tables.h"
#include "pitch/pitch.h"
#include "pitch/pitch_model.h"

namespace valtrea {
namespace {

struct ModelDeleter {
  void operator()(PitchModel* m) const noexcept { pitch_estimator_destroy(m); }
};
struct ContextDeleter {
  void operator()(PitchContextBlock* c) const noexcept { pitch_context_destroy(c); }
};

class SignalFeatures : public ::testing::Test {
 protected:
  std::unique_ptr<PitchModel, ModelDeleter> model{pitch_estimator_create()};
  std::unique_ptr<PitchContextBlock, ContextDeleter> context{pitch_context_create()};

  // The three front-end stages of a hop, as pitch_estimator_process runs them.
  void hop(const float* samples) {
    pitch_intake_hop(*context, samples);
    pitch_spectral_features(*model, *context);
    pitch_lag_features(*model, *context);
  }
  void feed(const std::vector<float>& signal) {
    for (std::size_t start = 0; start + IN_HOP_LENGTH <= signal.size(); start += IN_HOP_LENGTH) hop(&signal[start]);
  }
};

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::vector<float> out(n);
  for (float& v : out) v = normal(rng);
  return out;
}

std::vector<float> sine(std::size_t n, double frequency) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * double(i) / 16000.0));
  return out;
}

TEST_F(SignalFeatures, AllZeroFirstHop) {
  const std::vector<float> zeros(IN_HOP_LENGTH, 0.0f);
  hop(zeros.data());
  for (int k = 0; k < 64; ++k) EXPECT_FLOAT_EQ(context->spectral_features[k], -5.0f) << k;
  for (int k = 64; k < 192; ++k) EXPECT_EQ(context->spectral_features[k], 0.0f) << k;
  for (int t = 0; t < PITCH_LAGS; ++t) EXPECT_EQ(context->lag_features[t], 0.0f) << t;
  EXPECT_FLOAT_EQ(context->loudness, -1.5f);
}

TEST_F(SignalFeatures, FirstHopHasNoPhaseAdvanceAndZeroOlderHistory) {
  const std::vector<float> x = noise(IN_HOP_LENGTH, 1);
  hop(x.data());
  for (int i = 0; i < 400; ++i) ASSERT_EQ(context->history[i], 0.0f) << i;
  for (int i = 0; i < IN_HOP_LENGTH; ++i) ASSERT_EQ(context->history[400 + i], x[i]) << i;
  for (int k = 64; k < 192; ++k) EXPECT_EQ(context->spectral_features[k], 0.0f) << k;
}

TEST_F(SignalFeatures, HistoryKeepsTheLast560SamplesInOrder) {
  const std::vector<float> x = noise(5 * IN_HOP_LENGTH, 2);
  feed(x);
  for (int i = 0; i < PITCH_WINDOW; ++i) ASSERT_EQ(context->history[i], x[x.size() - PITCH_WINDOW + i]) << i;
}

// Spectral features against a direct DFT in double precision. float32 FFT
// rounding is a few ulps of the window's norm (sqrt(560) * 0.3 ~ 7); the
// bins of noise are of the same order, so log10|X| agrees to ~1e-6 and the
// unit phase vectors to ~1e-5. Tolerances leave a tenfold margin.
TEST_F(SignalFeatures, SpectralFeaturesMatchDirectDft) {
  const std::vector<float> x = noise(6 * IN_HOP_LENGTH, 3);
  feed(std::vector<float>(x.begin(), x.end() - IN_HOP_LENGTH));
  auto dft = [&](std::size_t end, int k) {
    std::complex<double> sum = 0.0;
    for (int j = 0; j < PITCH_WINDOW; ++j) sum += double(x[end - PITCH_WINDOW + j]) * std::polar(1.0, -2.0 * M_PI * j * k / PITCH_WINDOW);
    return sum;
  };
  hop(&x[x.size() - IN_HOP_LENGTH]);
  for (int k = 0; k < 64; ++k) {
    const std::complex<double> now = dft(x.size(), k), before = dft(x.size() - IN_HOP_LENGTH, k);
    const std::complex<double> z = now * std::conj(before);
    EXPECT_NEAR(context->spectral_features[k], std::log10(1e-5 + std::abs(now)), 2e-5) << k;
    EXPECT_NEAR(context->spectral_features[64 + k], z.real() / (1e-5 + std::abs(z)), 2e-4) << k;
    EXPECT_NEAR(context->spectral_features[128 + k], z.imag() / (1e-5 + std::abs(z)), 2e-4) << k;
  }
}

// Lag features and loudness against direct summation in double. The FFT
// correlation carries float32 rounding of order eps * log2(560) * (energy of
// the two segments); the difference function is compared on that scale.
// Loudness pairs hann560[j] with h[559 - j]: the window is periodic, so
// pairing it with h[j] instead is a one-sample shift, far outside 1e-5.
TEST_F(SignalFeatures, LagFeaturesAndLoudnessMatchDirectSums) {
  std::vector<float> x = noise(7 * IN_HOP_LENGTH, 4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.5f * std::sin(0.07f * float(i)) + 0.2f;
  feed(x);
  const float* h = context->history;
  auto energy = [&](int from) {
    double e = 0.0;
    for (int n = 0; n < PITCH_LAG_SPAN; ++n) e += double(h[from + n]) * h[from + n];
    return e;
  };
  const double newest = energy(256);
  for (int tau = 1; tau <= PITCH_LAGS; ++tau) {
    double d = 0.0;
    for (int n = 0; n < PITCH_LAG_SPAN; ++n) {
      const double diff = double(h[256 + n]) - h[256 + n - tau];
      d += diff * diff;
    }
    const double f = context->lag_features[tau - 1];
    EXPECT_NEAR(152.0 * f * f, d, 2e-5 * (newest + energy(256 - tau))) << tau;
  }
  double loud = 0.0;
  for (int j = 0; j < PITCH_WINDOW; ++j) loud += double(hann560[j]) * h[559 - j] * h[559 - j];
  EXPECT_NEAR(context->loudness, 0.5 * std::log10(loud), 1e-5);
}

TEST_F(SignalFeatures, QuietSignalLoudnessIsFloored) {
  feed(std::vector<float>(4 * IN_HOP_LENGTH, 1e-4f));
  EXPECT_FLOAT_EQ(context->loudness, -1.5f);
}

// A 500 Hz sine has a period of exactly 32 samples: once it fills the window
// the difference function vanishes at multiples of 32 and peaks at odd
// multiples of 16 (d = 2 * 304 * mean of (2 sin)^2 / 2 -> feature 2).
TEST_F(SignalFeatures, SineOf500HzHasLagMinimaAtMultiplesOf32) {
  feed(sine(6 * IN_HOP_LENGTH, 500.0));
  for (int tau = 32; tau <= PITCH_LAGS; tau += 32) EXPECT_LT(context->lag_features[tau - 1], 5e-3f) << tau;
  for (int tau = 16; tau <= PITCH_LAGS; tau += 32) EXPECT_NEAR(context->lag_features[tau - 1], 2.0f, 0.02f) << tau;
  for (int tau = 1; tau <= PITCH_LAGS; ++tau) {
    if (tau % 32 != 0) {
      EXPECT_GT(context->lag_features[tau - 1], 0.05f) << tau;
    }
  }
}

// Exactly periodic inputs drive d to (rounding) zero at the period's
// multiples; rounding below zero must clamp, not produce a NaN. Every hop of
// a long stream is checked, so the history passes through many phases.
TEST_F(SignalFeatures, PeriodicInputsNeverGiveNaN) {
  std::vector<float> square(40 * IN_HOP_LENGTH);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 16) % 2 ? 0.75f : -0.75f;
  std::vector<float> tone = sine(40 * IN_HOP_LENGTH, 500.0);
  std::vector<float> quiet = tone;
  for (float& v : quiet) v *= 0.01f;
  for (std::vector<float>* signal : {&square, &tone, &quiet}) {
    for (std::size_t start = 0; start < signal->size(); start += IN_HOP_LENGTH) {
      hop(&(*signal)[start]);
      for (int t = 0; t < PITCH_LAGS; ++t) ASSERT_TRUE(context->lag_features[t] >= 0.0f) << start << " " << t;
    }
    const float scale = std::fabs((*signal)[8]) / 0.75f;
    for (int tau = 32; tau <= PITCH_LAGS; tau += 32) EXPECT_LT(context->lag_features[tau - 1], 5e-3f * scale) << tau;
  }
}

}  // namespace
}  // namespace valtrea
