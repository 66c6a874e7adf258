// Phone extractor speed: microseconds per 10 ms hop, per stage, and the rate
// at which the hop streams its 10.8 MB of binary16 weights.
//
// usage: bench_phone [hops]   (default 300; one warm-up pass of 30 hops first)
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phone/phone.h"
#include "phone/phone_context.h"
#include "phone/phone_model.h"
#include "phone/phone_stages.h"

namespace {

using valtrea::half;
using Clock = std::chrono::steady_clock;

// Random binary16 values in about [-0.06, 0.06]; the speed does not depend on them
// as long as nothing turns into infinities or NaNs.
void fill_random(valtrea::PhoneModel& model) {
  // The whole model is overwritten as one flat run of binary16 values, so PhoneModel must hold
  // nothing but weights: a pointer or a table inside it would be destroyed.
  auto* h = reinterpret_cast<half*>(&model);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < sizeof(model) / sizeof(half); ++i) {
    // A linear congruential step that wraps modulo 2^64; the fixed seed gives the same weights on
    // every run.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits divided by 2^24 lie in [0, 1): a draw of 0 becomes -0.06, and 8388608
    // becomes 0.
    const float u = static_cast<float>(static_cast<double>(state >> 40) / 16777216.0 - 0.5) * 0.12f;
    h[i] = static_cast<half>(_cvtss_sh(u, _MM_FROUND_TO_NEAREST_INT));
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's order survives. An even count takes the upper middle (300
// values give index 150); v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so the timing vectors are never
  // empty.
  const int hops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  valtrea::PhoneModel* model = valtrea::phone_extractor_create();
  valtrea::PhoneContextBlock* context = valtrea::phone_context_create();
  if (model == nullptr || context == nullptr) return 1;
  fill_random(*model);

  std::vector<float> audio(static_cast<std::size_t>(hops) * 160);
  for (std::size_t n = 0; n < audio.size(); ++n) {
    audio[n] = 0.3f * std::sin(0.05f * static_cast<float>(n)) + 0.05f * std::sin(0.37f * static_cast<float>(n));
  }
  float out[256];
  // Capped at hops, since audio holds no more than that.
  for (int h = 0; h < std::min(hops, 30); ++h) {
    valtrea::phone_extractor_process(model, audio.data() + static_cast<std::size_t>(h) * 160, out, context);
  }

  // Whole hops through the public entry point.
  std::vector<double> hop_us;
  // The audio starts over at hop 0, but the context keeps its state from the warm-up.
  for (int h = 0; h < hops; ++h) {
    const auto t0 = Clock::now();
    valtrea::phone_extractor_process(model, audio.data() + static_cast<std::size_t>(h) * 160, out, context);
    hop_us.push_back(micros(Clock::now() - t0));
  }

  // The same hops stage by stage.
  std::vector<double> enc_us, rec_us, blk_us;
  for (int h = 0; h < hops; ++h) {
    const auto t0 = Clock::now();
    const float* input = audio.data() + static_cast<std::size_t>(h) * 160;
    // The stages take arrays of streams, hence a count of 1 and the addresses of single pointers.
    // Later stages get no input argument: results travel in the context, so the order matters.
    valtrea::run_feature_encoder(*model, 1, &input, &context);
    const auto t1 = Clock::now();
    valtrea::run_recurrent_stage(*model, 1, &context);
    const auto t2 = Clock::now();
    valtrea::run_conv_blocks(*model, 1, &context);
    const auto t3 = Clock::now();
    enc_us.push_back(micros(t1 - t0));
    rec_us.push_back(micros(t2 - t1));
    blk_us.push_back(micros(t3 - t2));
  }

  const double per_hop = median(hop_us);
  double mean = 0.0;
  for (double v : hop_us) mean += v;
  mean /= static_cast<double>(hop_us.size());
  std::printf("phone extractor, %d hops\n", hops);
  std::printf("  hop              %9.1f us median, %9.1f us mean, %.3f of real time (10 ms hop)\n", per_hop, mean,
              per_hop / 10000.0);
  std::printf("  feature encoder  %9.1f us\n", median(enc_us));
  std::printf("  norm, proj, GRU  %9.1f us\n", median(rec_us));
  std::printf("  conv and blocks  %9.1f us\n", median(blk_us));
  // Bytes per microsecond divided by 1000 is GB/s: 10.8 MB in 1000 us is 10.8 GB/s.
  std::printf("  weights streamed %9.2f GB/s (%.1f MB per hop)\n",
              static_cast<double>(sizeof(valtrea::PhoneModel)) / (per_hop * 1e3),
              static_cast<double>(sizeof(valtrea::PhoneModel)) / 1e6);
  // out still holds the last whole hop, as the staged loop never writes it.
  std::printf("  check value      %g\n", static_cast<double>(out[0]));

  valtrea::phone_context_destroy(context);
  valtrea::phone_extractor_destroy(model);
  return 0;
}
