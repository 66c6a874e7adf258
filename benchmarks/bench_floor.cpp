// The floors of a hop on one core: the weight-read floor (microseconds just
// to read a model's parameter bytes once, as a hop must, with nothing else to
// do) and the multiply-add floor (how many multiply-adds per microsecond the
// core's vector units can do at all).
//
// Read floor: each group of parameter files is loaded into one 64-byte
// aligned buffer (the same bytes, in the same order, as the model blocks hold
// them); one "hop" reads every byte once, with loads folded by bitwise OR into
// independent accumulators (no arithmetic that could stall, no result that the
// compiler may drop). Several strategies take turns hop by hop, so that the
// load of a shared machine weighs on all alike: one sequential stream, 2, 4 or
// 8 concurrent streams over equal parts of the buffer (more reads in flight),
// one stream with software prefetching, and 512-bit loads where the processor
// has AVX-512. The floor is the fastest strategy's median. Like the engine's
// hops, the reads repeat over the same bytes, so both see the same cache level
// (a 24 MB chain lives in the last-level cache, not in L2).
//
// Multiply-add floor: short runs of a loop of independent fused multiply-adds
// (enough chains to cover the latency of both units) in vectors of the given
// width; the median run gives the core's rate in lane multiply-adds per µs.
//
// usage: bench_floor HOPS GROUP [GROUP...]
//   GROUP: NAME=FILE[+FILE...]; prints one JSON object per group on a line:
//   {"name": ..., "bytes": ..., "median_us": ..., "p99_us": ..., "min_us": ...,
//    "best": STRATEGY, "strategies": {STRATEGY: median_us, ...}}
// usage: bench_floor fma WIDTH [RUNS]   (WIDTH 256 or 512)
//   prints {"name": "fma", "width": ..., "lane_fmas_per_us": ..., "run_us": ...}
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel_select.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Buffer {
  char* data = nullptr;
  std::size_t bytes = 0;  // a multiple of 1024 (zero-padded)
  ~Buffer() { std::free(data); }
};

bool append_file(const std::string& path, std::vector<char>& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

volatile float sink;

// One pass, one stream: 128 bytes per iteration in four 32-byte loads.
__attribute__((noinline)) void read_1_stream(const char* p, std::size_t bytes) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i < bytes; i += 128) {
    a0 = _mm256_or_ps(a0, _mm256_load_ps(reinterpret_cast<const float*>(p + i)));
    a1 = _mm256_or_ps(a1, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 32)));
    a2 = _mm256_or_ps(a2, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 64)));
    a3 = _mm256_or_ps(a3, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 96)));
  }
  sink = _mm256_cvtss_f32(_mm256_or_ps(_mm256_or_ps(a0, a1), _mm256_or_ps(a2, a3)));
}

// One stream, each line asked for 2 KB ahead.
__attribute__((noinline)) void read_prefetched(const char* p, std::size_t bytes) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i < bytes; i += 128) {
    _mm_prefetch(p + i + 2048, _MM_HINT_T0);
    _mm_prefetch(p + i + 2048 + 64, _MM_HINT_T0);
    a0 = _mm256_or_ps(a0, _mm256_load_ps(reinterpret_cast<const float*>(p + i)));
    a1 = _mm256_or_ps(a1, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 32)));
    a2 = _mm256_or_ps(a2, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 64)));
    a3 = _mm256_or_ps(a3, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 96)));
  }
  sink = _mm256_cvtss_f32(_mm256_or_ps(_mm256_or_ps(a0, a1), _mm256_or_ps(a2, a3)));
}

// S streams over S equal parts (bytes is a multiple of 1024, so each part
// is a whole number of 128-byte steps): a cache line of each per iteration.
template <int S>
__attribute__((noinline)) void read_streams(const char* p, std::size_t bytes) {
  const std::size_t part = bytes / S;
  __m256 a[S][2];
  for (int s = 0; s < S; ++s) a[s][0] = a[s][1] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < part; i += 64) {
    for (int s = 0; s < S; ++s) {
      const char* q = p + s * part + i;
      a[s][0] = _mm256_or_ps(a[s][0], _mm256_load_ps(reinterpret_cast<const float*>(q)));
      a[s][1] = _mm256_or_ps(a[s][1], _mm256_load_ps(reinterpret_cast<const float*>(q + 32)));
    }
  }
  __m256 all = _mm256_setzero_ps();
  for (int s = 0; s < S; ++s) all = _mm256_or_ps(all, _mm256_or_ps(a[s][0], a[s][1]));
  sink = _mm256_cvtss_f32(all);
}

// S streams with 512-bit loads (a whole cache line per load).
template <int S>
__attribute__((noinline, target("avx512f"))) void read_streams_512(const char* p, std::size_t bytes) {
  const std::size_t part = bytes / S;
  __m512i a[S][2];
  for (int s = 0; s < S; ++s) a[s][0] = a[s][1] = _mm512_setzero_si512();
  for (std::size_t i = 0; i < part; i += 128) {
    for (int s = 0; s < S; ++s) {
      const char* q = p + s * part + i;
      a[s][0] = _mm512_or_si512(a[s][0], _mm512_load_si512(q));
      a[s][1] = _mm512_or_si512(a[s][1], _mm512_load_si512(q + 64));
    }
  }
  __m512i all = _mm512_setzero_si512();
  for (int s = 0; s < S; ++s) all = _mm512_or_si512(all, _mm512_or_si512(a[s][0], a[s][1]));
  alignas(64) int lanes[16];
  _mm512_store_si512(lanes, all);
  sink = static_cast<float>(lanes[0] | lanes[15]);
}

struct Strategy {
  const char* name;
  void (*read)(const char*, std::size_t);
  bool needs_avx512;
};

constexpr Strategy STRATEGIES[] = {
    {"1 stream", &read_1_stream, false},         {"1 stream, prefetch 2 KB", &read_prefetched, false},
    {"2 streams", &read_streams<2>, false},      {"4 streams", &read_streams<4>, false},
    {"8 streams", &read_streams<8>, false},      {"1 stream, 512-bit", &read_streams_512<1>, true},
    {"4 streams, 512-bit", &read_streams_512<4>, true},
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double elapsed_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// RUNS timed runs (after a warm-up) of a loop of CHAINS independent
// multiply-add chains (all in registers, with the two constants), 4,096 steps each; a -> 0.999 a + 0.001 stays near 1 (no
// subnormals, no overflow). Returns the lane multiply-adds of one run.
#define VALTREA_FMA_RUNS(V, FMA, SET1, CHAINS)                               \
  constexpr int STEPS = 4096;                                              \
  V a[CHAINS];                                                             \
  for (int c = 0; c < CHAINS; ++c) a[c] = SET1(1.0f + 0.01f * static_cast<float>(c)); \
  const V m = SET1(0.999f), k = SET1(0.001f);                              \
  for (int r = -20; r < runs; ++r) {                                       \
    const auto t0 = Clock::now();                                          \
    for (int s = 0; s < STEPS; ++s) {                                      \
      for (int c = 0; c < CHAINS; ++c) a[c] = FMA(a[c], m, k);             \
    }                                                                      \
    if (r >= 0) times.push_back(elapsed_us(t0));                           \
  }                                                                        \
  float total = 0.0f;                                                      \
  for (int c = 0; c < CHAINS; ++c) {                                       \
    alignas(64) float lanes[sizeof(V) / sizeof(float)];                    \
    std::memcpy(lanes, &a[c], sizeof(V));                                  \
    total += lanes[0];                                                     \
  }                                                                        \
  sink = total;                                                            \
  return static_cast<double>(CHAINS) * STEPS * (sizeof(V) / sizeof(float))

__attribute__((noinline)) double fma_runs_256(int runs, std::vector<double>& times) {
  VALTREA_FMA_RUNS(__m256, _mm256_fmadd_ps, _mm256_set1_ps, 12);  // and the two constants: 14 of 16 registers
}

__attribute__((noinline, target("avx512f"))) double fma_runs_512(int runs, std::vector<double>& times) {
  VALTREA_FMA_RUNS(__m512, _mm512_fmadd_ps, _mm512_set1_ps, 16);  // 2 units x 4 cycles of latency, twice over
}

#undef VALTREA_FMA_RUNS

int fma_floor(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[2]) : 256;
  const int runs = argc > 3 ? std::max(10, std::atoi(argv[3])) : 400;
  if (width != 256 && width != 512) {
    std::fprintf(stderr, "bench_floor: fma WIDTH is 256 or 512\n");
    return 2;
  }
  if (width == 512 && !valtrea::avx512_usable()) {
    std::fprintf(stderr, "bench_floor: this processor has no AVX-512\n");
    return 1;
  }
  std::vector<double> times;
  const double fmas = width == 512 ? fma_runs_512(runs, times) : fma_runs_256(runs, times);
  const double run_us = percentile(times, 0.5);
  const double rate = fmas / run_us;
  std::printf("{\"name\": \"fma\", \"width\": %d, \"lane_fmas_per_us\": %.1f, \"run_us\": %.3f}\n", width, rate, run_us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fma") == 0) return fma_floor(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_floor HOPS NAME=FILE[+FILE...] ...\n       bench_floor fma WIDTH [RUNS]\n");
    return 2;
  }
  const int hops = std::max(10, std::atoi(argv[1]));
  const bool avx512 = valtrea::avx512_usable();
  for (int g = 2; g < argc; ++g) {
    const std::string group_arg = argv[g];
    const std::size_t eq = group_arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bench_floor: bad group %s\n", group_arg.c_str());
      return 2;
    }
    const std::string name = group_arg.substr(0, eq);
    std::vector<char> bytes;
    std::size_t start = eq + 1;
    while (start <= group_arg.size()) {
      const std::size_t plus = std::min(group_arg.find('+', start), group_arg.size());
      if (!append_file(group_arg.substr(start, plus - start), bytes)) {
        std::fprintf(stderr, "bench_floor: cannot read %s\n", group_arg.substr(start, plus - start).c_str());
        return 1;
      }
      start = plus + 1;
    }
    Buffer buffer;
    buffer.bytes = (bytes.size() + 1023) / 1024 * 1024;
    buffer.data = static_cast<char*>(std::aligned_alloc(64, buffer.bytes));
    if (buffer.data == nullptr) return 1;
    std::memset(buffer.data, 0, buffer.bytes);
    std::memcpy(buffer.data, bytes.data(), bytes.size());

    std::vector<const Strategy*> strategies;
    for (const Strategy& s : STRATEGIES) {
      if (!s.needs_avx512 || avx512) strategies.push_back(&s);
    }
    for (int h = 0; h < std::min(hops, 20); ++h) {
      for (const Strategy* s : strategies) s->read(buffer.data, buffer.bytes);
    }
    std::vector<std::vector<double>> times(strategies.size());
    for (int h = 0; h < hops; ++h) {
      for (std::size_t s = 0; s < strategies.size(); ++s) {
        const auto t0 = Clock::now();
        strategies[s]->read(buffer.data, buffer.bytes);
        times[s].push_back(elapsed_us(t0));
      }
    }
    std::size_t best = 0;
    std::string table;
    for (std::size_t s = 0; s < strategies.size(); ++s) {
      const double median = percentile(times[s], 0.5);
      if (median < percentile(times[best], 0.5)) best = s;
      char entry[96];
      std::snprintf(entry, sizeof entry, "%s\"%s\": %.3f", s == 0 ? "" : ", ", strategies[s]->name, median);
      table += entry;
    }
    std::printf("{\"name\": \"%s\", \"bytes\": %zu, \"median_us\": %.3f, \"p99_us\": %.3f, \"min_us\": %.3f, "
                "\"best\": \"%s\", \"strategies\": {%s}}\n",
                name.c_str(), bytes.size(), percentile(times[best], 0.5), percentile(times[best], 0.99),
                percentile(times[best], 0.0), strategies[best]->name, table.c_str());
  }
  return 0;
}
