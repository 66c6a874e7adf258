// Speed of the numeric foundation: ns per dense_f16 call (weights hot in cache
// and streamed from a rotating set larger than the caches, as in real use,
// with the weight bandwidth in GB/s), and the element-wise helpers.
// usage: bench_core [rotating set in MB, default 64]
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/activations.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/fast_exp.h"

namespace {

using namespace valtrea;
using Clock = std::chrono::steady_clock;

volatile float sink;

struct AlignedHalves {
  half* data;
  explicit AlignedHalves(std::size_t n) : data(static_cast<half*>(std::aligned_alloc(64, (n * sizeof(half) + 63) / 64 * 64))) {
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<half>(0x2C00u | (rng() & 0x83FFu));  // |w| < 0.125
  }
  ~AlignedHalves() { std::free(data); }
  AlignedHalves(const AlignedHalves&) = delete;
  AlignedHalves& operator=(const AlignedHalves&) = delete;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds per call of f, the best of several rounds: the machine is shared,
// and the fastest round is the one least disturbed by other work.
template <typename F>
double best_per_call(int calls, F f) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = Clock::now();
    for (int n = 0; n < calls; ++n) f(n);
    const double t = seconds_since(start) / calls;
    best = t < best ? t : best;
  }
  return best;
}

template <int O, int I>
void bench_dense(std::size_t rotating_bytes) {
  constexpr std::size_t weights = static_cast<std::size_t>(O) * I;
  constexpr double bytes = static_cast<double>(weights * sizeof(half));
  const std::size_t copies = rotating_bytes / (weights * sizeof(half)) + 1;
  AlignedHalves pool(weights * copies);
  alignas(64) float x[I];
  alignas(64) float y[O];
  for (int i = 0; i < I; ++i) x[i] = 0.001f * static_cast<float>(i % 97);
  std::memset(y, 0, sizeof y);

  // Hot: one matrix, resident in L2 after the first call.
  for (int n = 0; n < 100; ++n) dense_f16<O, I>(pool.data, x, y);
  const double hot = best_per_call(500, [&](int) { dense_f16<O, I>(pool.data, x, y); });

  // Streaming: each call reads the next matrix of a set larger than the caches.
  for (std::size_t c = 0; c < copies; ++c) dense_f16<O, I>(pool.data + c * weights, x, y);
  std::size_t next = 0;
  const double streamed = best_per_call(static_cast<int>(copies), [&](int) {
    dense_f16<O, I>(pool.data + next * weights, x, y);
    next = next + 1 == copies ? 0 : next + 1;
  });
  sink = y[0];
  std::printf("dense_f16 %4dx%-4d (O x I, %7.0f KB)  hot %8.0f ns %6.1f GB/s   streamed (%zu copies) %8.0f ns %6.1f GB/s\n", O,
              I, bytes / 1024, hot * 1e9, bytes / hot * 1e-9, copies, streamed * 1e9, bytes / streamed * 1e-9);
}

// dense_f16_batch on n vectors against n dense_f16 calls, weights streamed
// from a rotating set as above: ns per vector, and the gain per vector.
template <int O, int I>
void bench_dense_batch(std::size_t rotating_bytes) {
  constexpr std::size_t weights = static_cast<std::size_t>(O) * I;
  const std::size_t copies = rotating_bytes / (weights * sizeof(half)) + 1;
  AlignedHalves pool(weights * copies);
  std::vector<float> xs(static_cast<std::size_t>(I) * BATCH_MAX), ys(static_cast<std::size_t>(O) * BATCH_MAX, 0.0f);
  const float* x[BATCH_MAX];
  float* y[BATCH_MAX];
  for (int r = 0; r < BATCH_MAX; ++r) {
    for (int i = 0; i < I; ++i) xs[static_cast<std::size_t>(r) * I + i] = 0.001f * static_cast<float>((i + r) % 97);
    x[r] = xs.data() + static_cast<std::size_t>(r) * I;
    y[r] = ys.data() + static_cast<std::size_t>(r) * O;
  }
  std::printf("dense_f16_batch %4dx%-4d hot:     ", O, I);
  for (int n : {1, 2, 4, 8, 12, 16}) {
    const double separate = best_per_call(200, [&](int) {
      for (int r = 0; r < n; ++r) dense_f16<O, I>(pool.data, x[r], y[r]);
    });
    const double batched = best_per_call(200, [&](int) { dense_f16_batch<O, I>(pool.data, n, x, y); });
    std::printf("  n=%d %6.0f ns/vector (x%.1f)", n, batched * 1e9 / n, separate / batched);
  }
  std::printf("\ndense_f16_batch %4dx%-4d streamed:", O, I);
  for (int n : {1, 2, 4, 8, 12, 16}) {
    std::size_t next = 0;
    const double separate = best_per_call(static_cast<int>(copies), [&](int) {
      for (int r = 0; r < n; ++r) dense_f16<O, I>(pool.data + next * weights, x[r], y[r]);
      next = next + 1 == copies ? 0 : next + 1;
    });
    const double batched = best_per_call(static_cast<int>(copies), [&](int) {
      dense_f16_batch<O, I>(pool.data + next * weights, n, x, y);
      next = next + 1 == copies ? 0 : next + 1;
    });
    std::printf("  n=%d %6.0f ns/vector (x%.1f)", n, batched * 1e9 / n, separate / batched);
  }
  sink = ys[0];
  std::printf("\n");
}

// f runs on a fresh copy of the same inputs every call, so repeated
// activations never drift into subnormal values (which are slow).
template <typename F>
void bench_elementwise(const char* name, int n, F f) {
  alignas(64) static float source[768];
  alignas(64) static float v[768];
  for (int c = 0; c < 768; ++c) source[c] = 0.05f * static_cast<float>(c % 200 - 100);
  const double copy = best_per_call(20000, [&](int) {
    std::memcpy(v, source, sizeof(float) * static_cast<std::size_t>(n));
    sink = v[n - 1];
  });
  const double t = best_per_call(20000, [&](int) {
    std::memcpy(v, source, sizeof(float) * static_cast<std::size_t>(n));
    f(v);
    sink = v[n - 1];
  }) - copy;
  std::printf("%-28s %8.1f ns per call, %6.2f ns per value\n", name, t * 1e9, t * 1e9 / n);
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 64;
  const std::size_t rotating = static_cast<std::size_t>(mb > 0 ? mb : 64) << 20;
  bench_dense<256, 256>(rotating);
  bench_dense<768, 256>(rotating);
  bench_dense<256, 768>(rotating);
  bench_dense_batch<768, 256>(rotating);
  bench_dense_batch<256, 768>(rotating);

  bench_elementwise("fast_exp, 8 lanes, 768", 768, [](float* v) {
    for (int c = 0; c < 768; c += 8) _mm256_store_ps(v + c, fast_exp(_mm256_load_ps(v + c)));
  });
  bench_elementwise("gelu_tanh, 768", 768, [](float* v) { gelu_tanh(v, 768); });
  bench_elementwise("silu_fast, 256", 256, [](float* v) { silu_fast(v, 256); });
  bench_elementwise("sigmoid_fast, 8 lanes, 256", 256, [](float* v) {
    for (int c = 0; c < 256; c += 8) _mm256_store_ps(v + c, sigmoid_fast(_mm256_load_ps(v + c)));
  });
  bench_elementwise("layer_norm, 256", 256, [](float* v) { layer_norm(v, 256, nullptr, nullptr); });
  alignas(64) static half dw_weight[33 * 256];
  alignas(64) static half dw_bias[256];
  static ConvRing<33, 256> ring;
  bench_elementwise("depthwise_step 33 taps, 256", 256,
                    [](float* v) { sink = depthwise_step<33, 256>(dw_weight, dw_bias, v, ring)[0]; });
  return 0;
}
