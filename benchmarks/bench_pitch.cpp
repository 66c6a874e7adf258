// Pitch estimator speed: microseconds per 10 ms hop, per stage (signal
// front-end with its four 560-point transforms, network, decoder), and the
// rate at which the hop streams its 3.4 MB of binary16 weights.
//
// usage: bench_pitch [hops]   (default 1000; one warm-up pass of 50 hops first)
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pitch/pitch.h"
#include "pitch/pitch_decoder.h"
#include "pitch/pitch_model.h"

namespace {

using valtrea::half;
using Clock = std::chrono::steady_clock;

// Random binary16 values in about [-0.1, 0.1] over the parameters only (the
// plans stay as built); the speed does not depend on the values as long as
// nothing becomes infinite or NaN.
void fill_random(valtrea::PitchParameters& parameters) {
  auto* h = reinterpret_cast<half*>(&parameters);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < sizeof(parameters) / sizeof(half); ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const float u = static_cast<float>(static_cast<double>(state >> 40) / 16777216.0 - 0.5) * 0.2f;
    h[i] = static_cast<half>(_cvtss_sh(u, _MM_FROUND_TO_NEAREST_INT));
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int hops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  valtrea::PitchModel* model = valtrea::pitch_estimator_create();
  valtrea::PitchContextBlock* context = valtrea::pitch_context_create();
  if (model == nullptr || context == nullptr) return 1;
  fill_random(model->parameters);

  std::vector<float> audio(static_cast<std::size_t>(hops) * 160);
  for (std::size_t n = 0; n < audio.size(); ++n) {
    const float t = static_cast<float>(n);
    audio[n] = 0.3f * std::sin(0.05f * t * (1.0f + 0.1f * std::sin(t * 1e-4f))) + 0.05f * std::sin(0.37f * t);
  }
  auto hop_input = [&](int h) { return audio.data() + static_cast<std::size_t>(h) * 160; };
  std::int32_t pitch = 0;
  float features[4];
  for (int h = 0; h < std::min(hops, 50); ++h) {
    valtrea::pitch_estimator_process(model, hop_input(h), &pitch, features, context);
  }

  // Whole hops through the public entry point.
  std::vector<double> hop_us;
  for (int h = 0; h < hops; ++h) {
    const auto t0 = Clock::now();
    valtrea::pitch_estimator_process(model, hop_input(h), &pitch, features, context);
    hop_us.push_back(micros(Clock::now() - t0));
  }

  // The same hops stage by stage.
  std::vector<double> front_us, net_us, dec_us;
  for (int h = 0; h < hops; ++h) {
    const auto t0 = Clock::now();
    valtrea::pitch_intake_hop(*context, hop_input(h));
    valtrea::pitch_spectral_features(*model, *context);
    valtrea::pitch_lag_features(*model, *context);
    const auto t1 = Clock::now();
    valtrea::pitch_network(model->parameters, 1, &context);
    const auto t2 = Clock::now();
    valtrea::decode_pitch(context->logits, context->loudness, &context->quantized_pitch, context->pitch_features);
    const auto t3 = Clock::now();
    front_us.push_back(micros(t1 - t0));
    net_us.push_back(micros(t2 - t1));
    dec_us.push_back(micros(t3 - t2));
  }

  const double per_hop = median(hop_us);
  double mean = 0.0;
  for (double v : hop_us) mean += v;
  mean /= static_cast<double>(hop_us.size());
  std::printf("pitch estimator, %d hops\n", hops);
  std::printf("  hop              %9.1f us median, %9.1f us mean, %.4f of real time (10 ms hop)\n", per_hop, mean,
              per_hop / 10000.0);
  std::printf("  signal front-end %9.1f us (3 forward + 1 backward 560-point transforms)\n", median(front_us));
  std::printf("  network          %9.1f us\n", median(net_us));
  std::printf("  decoder          %9.1f us\n", median(dec_us));
  std::printf("  weights streamed %9.2f GB/s (%.2f MB per hop)\n",
              static_cast<double>(sizeof(valtrea::PitchParameters)) / (per_hop * 1e3),
              static_cast<double>(sizeof(valtrea::PitchParameters)) / 1e6);
  std::printf("  check value      %d %g\n", pitch, static_cast<double>(features[1]));

  valtrea::pitch_context_destroy(context);
  valtrea::pitch_estimator_destroy(model);
  return 0;
}
