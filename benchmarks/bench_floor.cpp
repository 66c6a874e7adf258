// The weight-read floor: microseconds that one core needs just to read a
// model's parameter bytes once, as a hop must, with nothing else to do.
//
// Each group of parameter files is loaded into one 64-byte aligned buffer
// (the same bytes the model block holds); one "hop" of the floor reads every
// byte of the group once with 256-bit loads folded by bitwise OR into four
// independent accumulators (no arithmetic that could stall, no result that the
// compiler may drop). Like the engine's hops, the reads repeat over the same
// bytes, so both see the same cache level (a 24 MB chain lives in the last
// level cache, not in L2).
//
// usage: bench_floor HOPS GROUP [GROUP...]
//   GROUP: NAME=FILE[+FILE...]; prints one JSON object per group on a line:
//   {"name": ..., "bytes": ..., "median_us": ..., "p99_us": ..., "min_us": ...}
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Buffer {
  char* data = nullptr;
  std::size_t bytes = 0;  // a multiple of 128 (zero-padded)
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

// One pass over the buffer: 128 bytes per iteration in four 32-byte loads.
__attribute__((noinline)) void read_once(const char* p, std::size_t bytes) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i < bytes; i += 128) {
    a0 = _mm256_or_ps(a0, _mm256_load_ps(reinterpret_cast<const float*>(p + i)));
    a1 = _mm256_or_ps(a1, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 32)));
    a2 = _mm256_or_ps(a2, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 64)));
    a3 = _mm256_or_ps(a3, _mm256_load_ps(reinterpret_cast<const float*>(p + i + 96)));
  }
  sink = _mm256_cvtss_f32(_mm256_or_ps(_mm256_or_ps(a0, a1), _mm256_or_ps(a2, a3)));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_floor HOPS NAME=FILE[+FILE...] ...\n");
    return 2;
  }
  const int hops = std::max(10, std::atoi(argv[1]));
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
    buffer.bytes = (bytes.size() + 127) / 128 * 128;
    buffer.data = static_cast<char*>(std::aligned_alloc(64, buffer.bytes));
    if (buffer.data == nullptr) return 1;
    std::memset(buffer.data, 0, buffer.bytes);
    std::memcpy(buffer.data, bytes.data(), bytes.size());

    for (int h = 0; h < std::min(hops, 50); ++h) read_once(buffer.data, buffer.bytes);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(hops));
    for (int h = 0; h < hops; ++h) {
      const auto t0 = Clock::now();
      read_once(buffer.data, buffer.bytes);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("{\"name\": \"%s\", \"bytes\": %zu, \"median_us\": %.3f, \"p99_us\": %.3f, \"min_us\": %.3f}\n",
                name.c_str(), bytes.size(), percentile(times, 0.5), percentile(times, 0.99),
                percentile(times, 0.0));
  }
  return 0;
}
