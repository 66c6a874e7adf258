// Microseconds per real FFT, forward and backward, for each length the models
// plan. Each timed call restores its input first (a copy of at most 3 KB,
// included in the time) so the values stay bounded from call to call. The
// best of several rounds is printed, since the machine is usually shared.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/fft.h"

namespace {

double microseconds_per_call(const valtrea::RealFft& plan, const std::vector<float>& input, bool forward,
                             int calls, float& sink) {
  std::vector<float> work(input.size());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    std::memcpy(work.data(), input.data(), input.size() * sizeof(float));
    plan.execute(work.data(), forward);
    sink += work[1];
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

}  // namespace

int main() {
  constexpr int kWarmup = 2000;
  constexpr int kCalls = 4000;
  constexpr int kRounds = 5;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float sink = 0;
  std::printf("%8s %14s %14s %14s\n", "length", "forward us", "backward us", "ns/(n log2 n)");
  for (std::size_t n : {480u, 512u, 560u, 768u}) {
    auto plan = std::make_unique<valtrea::RealFft>();
    std::memset(plan.get(), 0, sizeof(valtrea::RealFft));
    plan->init(n);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    microseconds_per_call(*plan, x, true, kWarmup, sink);
    double fwd = 1e30, bwd = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      fwd = std::min(fwd, microseconds_per_call(*plan, x, true, kCalls, sink));
      bwd = std::min(bwd, microseconds_per_call(*plan, x, false, kCalls, sink));
    }
    const double work = static_cast<double>(n) * std::log2(static_cast<double>(n));
    std::printf("%8zu %14.3f %14.3f %14.3f\n", n, fwd, bwd, 1000.0 * (fwd + bwd) / 2 / work);
  }
  std::printf("(checksum %g)\n", static_cast<double>(sink));
  return 0;
}
