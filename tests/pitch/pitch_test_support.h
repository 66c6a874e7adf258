// Helpers shared by the pitch estimator's native tests: binary16 conversion,
// parameter files written to the test's temporary folder, and a deterministic
// parameter set whose scales keep the network's activations of order one.
#pragma once

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/half.h"
#include "../native_temp.h"

namespace valtrea::pitch_test {

inline half to_half(float value) {
  return static_cast<half>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

inline std::string temp_path(const std::string& name) { return native_temp_path("pitch_" + name); }

inline void write_file(const std::string& path, const void* data, std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (bytes > 0) {
    ASSERT_EQ(std::fwrite(data, 1, bytes, f), bytes);
  }
  std::fclose(f);
}

// One tensor of the file, in file order: `count` values drawn uniformly with
// standard deviation `scale` around `offset`.
struct FileTensor {
  int count;
  float scale;
  float offset;
};

inline std::vector<FileTensor> pitch_file_tensors() {
  auto weight = [](int outputs, int fan_in) { return FileTensor{outputs * fan_in, 1.0f / std::sqrt(float(fan_in)), 0.0f}; };
  auto bias = [](int n) { return FileTensor{n, 0.1f, 0.0f}; };
  std::vector<FileTensor> t;
  t.push_back(weight(192, 192)); t.push_back(bias(192));  // spectral_fc1
  t.push_back(weight(192, 192)); t.push_back(bias(192));  // spectral_fc2
  t.push_back(weight(192, 256)); t.push_back(bias(192));  // lag_fc1
  t.push_back(weight(192, 192)); t.push_back(bias(192));  // lag_fc2
  t.push_back(weight(192, 576)); t.push_back(bias(192));  // merge_conv, fan-in 192 x 3 taps
  t.push_back(FileTensor{192, 0.1f, 1.0f}); t.push_back(bias(192));  // merge_norm gamma, beta
  for (int b = 0; b < 6; ++b) {
    t.push_back(weight(192, 33)); t.push_back(bias(192));
    t.push_back(weight(576, 192)); t.push_back(bias(576));
    t.push_back(weight(192, 576)); t.push_back(bias(192));
  }
  t.push_back(FileTensor{192, 0.1f, 1.0f}); t.push_back(bias(192));  // final_norm gamma, beta
  t.push_back(FileTensor{384 * 192, 3.0f / std::sqrt(192.0f), 0.0f}); t.push_back(bias(384));  // head: spread logits
  return t;
}

// The whole file, in file order, as binary16 patterns.
inline std::vector<half> random_pitch_parameters(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.7320508f, 1.7320508f);  // unit variance
  std::vector<half> values;
  for (const FileTensor& t : pitch_file_tensors()) {
    for (int i = 0; i < t.count; ++i) values.push_back(to_half(t.offset + t.scale * uniform(rng)));
  }
  return values;
}

}  // namespace valtrea::pitch_test
