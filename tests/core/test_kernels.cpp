// Every kernel of the kernel table (kernels.h) in every set this processor
// can run, against a scalar reference written from the kernel's contract, bit
// for bit: the dense kernels (each shape the models use, with its sizes fixed
// at compile time, and the run-time-size form on edge sizes: 1 to 7 and 18
// blocks, 1 to 33 inputs, 0 to 17 vectors), the depthwise step (the models'
// shapes and edge channel counts, including counts that are not a whole
// 16-lane vector), layer_norm, gelu_tanh and the tanh under it (every tail
// length). Each case also runs on special values: NaN, infinities,
// subnormals, signed zeros and values that overflow.
//
// A NaN result matches any NaN: where several NaNs meet in one operation,
// which one's sign and payload it passes on depends on the operand order the
// compiler chose for that instruction (a fused multiply-add has three forms),
// in the scalar reference and in either kernel set alike. Every other result
// must have the reference's bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel_select.h"
#include "core/kernels.h"
#include "core_test_support.h"

namespace valtrea {
namespace {

using test::bits;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float denorm = std::numeric_limits<float>::denorm_min();

// Values every vector input gets mixed in with random ones.
const std::vector<float> SPECIAL_FLOATS = {0.0f, -0.0f, inf, -inf, nan, -nan, denorm, -denorm, 1e-40f, -1e-40f,
                                           3.0e38f, -3.0e38f, 3.0e19f, -3.0e19f, 1e-20f, 12.53f};
// binary16: infinities, a NaN, -0, the smallest subnormal, the largest finite value.
const std::vector<half> SPECIAL_HALVES = {0x7C00, 0xFC00, 0x7E00, 0x8000, 0x0001, 0x8001, 0x7BFF, 0xFBFF};

std::vector<float> floats_with_specials(std::size_t n, std::uint64_t seed, double lo, double hi, bool special) {
  std::vector<float> v = test::random_floats(n, seed, lo, hi);
  if (special) {
    for (std::size_t i = 0; i < v.size(); i += 7) v[i] = SPECIAL_FLOATS[(i / 7 + seed) % SPECIAL_FLOATS.size()];
  }
  return v;
}

std::vector<half> halves_with_specials(std::size_t n, std::uint64_t seed, bool special) {
  std::vector<half> v = test::random_halves(n, seed);
  if (special) {
    for (std::size_t i = 0; i < v.size(); i += 11) v[i] = SPECIAL_HALVES[(i / 11 + seed) % SPECIAL_HALVES.size()];
  }
  return v;
}

// A case runs one kernel on fixed inputs and returns everything it wrote
// (guard values around the outputs included); with a null table it returns
// the scalar reference instead.
struct KernelCase {
  std::string name;
  std::function<std::vector<float>(const Kernels*)> run;
};

// ------------------------------------------------------------------- dense
constexpr int GUARD = 16;  // floats after each output vector that no kernel may touch

// y[r] += W x[r], W in file order [O][I]: y[o] = fma(x[I-1], W[o][I-1], ... fma(x[0], W[o][0], y[o])).
void dense_reference(const std::vector<half>& plain, int O, int I, const std::vector<std::vector<float>>& x,
                     std::vector<std::vector<float>>& y) {
  for (std::size_t r = 0; r < x.size(); ++r) {
    for (int o = 0; o < O; ++o) {
      float acc = y[r][o];
      for (int i = 0; i < I; ++i) acc = std::fma(x[r][i], half_to_float(plain[static_cast<std::size_t>(o) * I + i]), acc);
      y[r][o] = acc;
    }
  }
}

// shape: index into DENSE_SHAPES (the fixed-size kernel) or -1 (the run-time-size one).
KernelCase dense_case(int shape, int O, int I, std::vector<int> counts, bool special) {
  std::string name = (shape >= 0 ? "dense_fixed_" : "dense_any_") + std::to_string(O) + "x" + std::to_string(I);
  if (special) name += "_special";
  return {name, [=](const Kernels* k) {
            const std::uint64_t seed = 100 + static_cast<std::uint64_t>(O) * 7 + static_cast<std::uint64_t>(I);
            const std::vector<half> plain = halves_with_specials(static_cast<std::size_t>(O) * I, seed, special);
            const std::vector<half> blocked = test::to_blocked32(plain, O, I);
            std::vector<float> all;
            for (const int n : counts) {
              std::vector<std::vector<float>> xs, ys;
              for (int r = 0; r < n; ++r) {
                xs.push_back(floats_with_specials(static_cast<std::size_t>(I), seed + 31 * r + n, -2.0, 2.0, special));
                ys.push_back(floats_with_specials(static_cast<std::size_t>(O + GUARD), seed + 37 * r + n, -4.0, 4.0, special));
              }
              if (k == nullptr) {
                dense_reference(plain, O, I, xs, ys);
              } else {
                std::vector<const float*> x;
                std::vector<float*> y;
                for (int r = 0; r < n; ++r) {
                  x.push_back(xs[r].data());
                  y.push_back(ys[r].data());
                }
                if (shape >= 0) {
                  k->dense[shape](blocked.data(), n, x.data(), y.data());
                } else {
                  k->dense_any(blocked.data(), O, I, n, x.data(), y.data());
                }
              }
              for (const auto& v : ys) all.insert(all.end(), v.begin(), v.end());
            }
            return all;
          }};
}

// --------------------------------------------------------------- depthwise
KernelCase depthwise_case(int shape, int K, int C, bool special) {
  std::string name = (shape >= 0 ? "depthwise_fixed_" : "depthwise_any_") + std::to_string(K) + "x" + std::to_string(C);
  if (special) name += "_special";
  return {name, [=](const Kernels* k) {
            const auto seed = static_cast<std::uint64_t>(40 + K * 3 + C);
            const std::vector<half> w = halves_with_specials(static_cast<std::size_t>(K) * C, seed, special);
            const std::vector<half> bias = halves_with_specials(static_cast<std::size_t>(C), seed + 1, special);
            std::vector<std::vector<float>> frames;
            std::vector<const float*> taps;
            for (int t = 0; t < K; ++t) {
              frames.push_back(floats_with_specials(static_cast<std::size_t>(C), seed + 7 * t, -3.0, 3.0, special));
            }
            for (const auto& f : frames) taps.push_back(f.data());
            std::vector<float> out(static_cast<std::size_t>(C) + GUARD, 7.0f);
            if (k == nullptr) {
              for (int c = 0; c < C; ++c) {
                float acc = half_to_float(bias[c]);
                for (int t = 0; t < K; ++t) {
                  acc = std::fma(half_to_float(w[static_cast<std::size_t>(t) * C + c]), frames[t][c], acc);
                }
                out[c] = acc;
              }
            } else if (shape >= 0) {
              k->depthwise[shape](w.data(), bias.data(), taps.data(), out.data());
            } else {
              k->depthwise_any(w.data(), bias.data(), K, C, taps.data(), out.data());
            }
            return out;
          }};
}

// ------------------------------------------------------------- activations
// The faithful tanh, lane by lane: the steps of the vector form in double.
float tanh_reference(float y) {
  const float ay = std::bit_cast<float>(bits(y) & 0x7FFFFFFFu);
  double z = static_cast<double>(ay) * 2.0;
  z = 20.0 < z ? 20.0 : z;  // the vector minimum: the second operand unless the first is smaller
  const double n = std::nearbyint(z * 1.4426950408889634);
  double r = std::fma(-n, 6.93147180369123816490e-01, z);
  r = std::fma(-n, 1.90821492927058770002e-10, r);
  double p = 1.0 / 39916800.0;
  for (const double c : {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                         1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0}) {
    p = std::fma(p, r, c);
  }
  p = p * r;
  // 2^n through a float's exponent; the processor's conversion of a NaN is INT32_MIN.
  const std::uint32_t ni = std::isnan(n) ? 0x80000000u : static_cast<std::uint32_t>(static_cast<std::int32_t>(n));
  const double two_n = static_cast<double>(std::bit_cast<float>((ni + 127u) << 23));
  const double m = std::fma(two_n, p, two_n - 1.0);
  const auto t = static_cast<float>(m / (m + 2.0));
  return std::bit_cast<float>(bits(t) | (bits(y) & 0x80000000u));
}

float gelu_reference(float x) {
  const float a = 0.5f * x;
  const float cubic = 0.044715f * (x * x);
  const float u = std::fma(cubic, x, x);
  const float t = tanh_reference(0.7978846f * u);
  return std::fma(t, a, a);
}

// Every length 0 ... 140 (each tail, alone and after whole vectors and
// whole groups of vectors run side by side), then a long run of random and
// special values.
std::vector<std::vector<float>> elementwise_inputs() {
  std::vector<std::vector<float>> inputs;
  for (int n = 0; n <= 140; ++n) inputs.push_back(floats_with_specials(static_cast<std::size_t>(n), 50 + n, -8.0, 8.0, n % 2 == 1));
  std::vector<float> sweep = test::random_floats(4096, 43, -12.0, 12.0);
  sweep.insert(sweep.begin(), SPECIAL_FLOATS.begin(), SPECIAL_FLOATS.end());
  for (const float y : {9.1f, 20.0f, 0.5f, 3.0f}) {
    sweep.push_back(y);
    sweep.push_back(-y);
  }
  inputs.push_back(sweep);
  return inputs;
}

KernelCase elementwise_case(const std::string& name, void (*Kernels::*entry)(float*, int) noexcept,
                            float (*reference)(float)) {
  return {name, [=](const Kernels* k) {
            std::vector<float> all;
            for (std::vector<float> v : elementwise_inputs()) {
              v.push_back(5.0f);  // a guard after the n values
              const int n = static_cast<int>(v.size()) - 1;
              if (k == nullptr) {
                for (int c = 0; c < n; ++c) v[c] = reference(v[c]);
              } else {
                (k->*entry)(v.data(), n);
              }
              all.insert(all.end(), v.begin(), v.end());
            }
            return all;
          }};
}

void layer_norm_reference(float* v, int n, const half* gamma, const half* beta) {
  if (n <= 0) return;
  double s1 = 0.0, s2 = 0.0;
  for (int c = 0; c < n; ++c) {
    s1 += static_cast<double>(v[c]);
    s2 += static_cast<double>(v[c] * v[c]);
  }
  const double eps = static_cast<double>(1e-5f);
  const double inv_n = 1.0 / static_cast<double>(n);
  const double mean = s1 * inv_n;
  double var = std::fma(-mean, mean, std::fma(s2, inv_n, eps));
  if (var < eps) var = eps;
  const double rstd = 1.0 / std::sqrt(var);
  const auto rstd_f = static_cast<float>(rstd);
  const auto shift_f = static_cast<float>(-mean * rstd);
  for (int c = 0; c < n; ++c) {
    float y = std::fma(v[c], rstd_f, shift_f);
    if (gamma != nullptr) y = std::fma(half_to_float(gamma[c]), y, half_to_float(beta[c]));
    v[c] = y;
  }
}

// Each size as a batch of 1 to 9 vectors (a whole group of side-by-side sums,
// and a group and a tail), every vector with its own values.
KernelCase layer_norm_case(bool scaled, bool special) {
  std::string name = scaled ? "layer_norm_scaled" : "layer_norm";
  if (special) name += "_special";
  return {name, [=](const Kernels* k) {
            std::vector<float> all;
            for (const int n : {1, 2, 7, 8, 15, 16, 17, 31, 33, 192, 256, 768}) {
              const std::vector<half> gamma = halves_with_specials(static_cast<std::size_t>(n), 61 + n, special);
              const std::vector<half> beta = halves_with_specials(static_cast<std::size_t>(n), 62 + n, special);
              const half* g = scaled ? gamma.data() : nullptr;
              const half* b = scaled ? beta.data() : nullptr;
              for (const int count : {1, 3, 8, 9}) {
                std::vector<std::vector<float>> vectors;
                for (int r = 0; r < count; ++r) {
                  std::vector<float> v = floats_with_specials(static_cast<std::size_t>(n), 60 + n + 100 * r, -3.0, 5.0,
                                                              special && n > 8);
                  if (!special && n == 256 && r % 2 == 0) {
                    for (float& x : v) x = 3.0e4f + x * 1e-3f;  // near-constant and large: the variance floor
                  }
                  v.push_back(5.0f);  // guard
                  vectors.push_back(v);
                }
                std::vector<float*> rows;
                for (std::vector<float>& v : vectors) rows.push_back(v.data());
                if (k == nullptr) {
                  for (float* v : rows) layer_norm_reference(v, n, g, b);
                } else {
                  k->layer_norm(count, rows.data(), n, g, b);
                }
                for (const std::vector<float>& v : vectors) all.insert(all.end(), v.begin(), v.end());
              }
            }
            return all;
          }};
}

// ------------------------------------------------------------------ table
std::vector<KernelCase> all_cases() {
  std::vector<KernelCase> cases;
  for (const bool special : {false, true}) {
    for (std::size_t s = 0; s < DENSE_SHAPE_COUNT; ++s) {
      cases.push_back(dense_case(static_cast<int>(s), DENSE_SHAPES[s].outputs, DENSE_SHAPES[s].inputs,
                                 {1, 2, 3, 8, 16}, special));
    }
    // 1 to 7 and 18 blocks (every way the single-vector kernels group them),
    // inputs from 1 (no row to prefetch within the block) to 33.
    for (const auto& [O, I] : std::vector<std::pair<int, int>>{
             {32, 1}, {32, 3}, {64, 2}, {96, 5}, {128, 33}, {160, 7}, {192, 31}, {224, 9}, {576, 4}}) {
      cases.push_back(dense_case(-1, O, I, {0, 1, 2}, special));
    }
    // Every count of vectors in a batch call, full groups and every tail.
    std::vector<int> counts;
    for (int n = 0; n <= 17; ++n) counts.push_back(n);
    cases.push_back(dense_case(-1, 64, 32, counts, special));
    cases.push_back(dense_case(-1, 96, 7, counts, special));

    for (std::size_t s = 0; s < DEPTHWISE_SHAPE_COUNT; ++s) {
      cases.push_back(depthwise_case(static_cast<int>(s), DEPTHWISE_SHAPES[s].taps, DEPTHWISE_SHAPES[s].channels, special));
    }
    // Channels: part of a register pass, one, more than one (272 = 256 + 16),
    // and counts that leave 8 channels after whole 16-lane vectors.
    for (const int K : {2, 3, 17, 33}) {
      for (const int C : {8, 16, 24, 192, 200, 256, 272}) cases.push_back(depthwise_case(-1, K, C, special));
    }
    cases.push_back(layer_norm_case(false, special));
    cases.push_back(layer_norm_case(true, special));
  }
  cases.push_back(elementwise_case("gelu_tanh", &Kernels::gelu_tanh, &gelu_reference));
  cases.push_back(elementwise_case("tanh_faithful", &Kernels::tanh_faithful, &tanh_reference));
  return cases;
}

const std::vector<KernelCase>& cases() {
  static const std::vector<KernelCase> all = all_cases();
  return all;
}

std::vector<int> case_indices() {
  std::vector<int> v;
  for (std::size_t c = 0; c < cases().size(); ++c) v.push_back(static_cast<int>(c));
  return v;
}

// The reference's bits, any NaN for a NaN.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << "value " << i << ": " << got[i] << ", want NaN";
    } else {
      ASSERT_EQ(bits(got[i]), bits(want[i])) << "value " << i << ": " << got[i] << ", want " << want[i];
    }
  }
}

bool usable(KernelSet set) { return set == KernelSet::avx || avx512_usable(); }

class KernelTable : public testing::TestWithParam<std::tuple<int, KernelSet>> {};

TEST_P(KernelTable, EqualsScalarReferenceBitForBit) {
  const auto [index, set] = GetParam();
  if (!usable(set)) GTEST_SKIP() << "this processor has no AVX-512";
  const KernelCase& c = cases()[index];
  expect_same(c.run(&kernel_table(set)), c.run(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    AllKernels, KernelTable, testing::Combine(testing::ValuesIn(case_indices()), testing::Values(KernelSet::avx, KernelSet::avx512)),
    [](const testing::TestParamInfo<KernelTable::ParamType>& p) {
      return cases()[std::get<0>(p.param)].name + (std::get<1>(p.param) == KernelSet::avx ? "_avx" : "_avx512");
    });

TEST(KernelSets, EachTableNamesItsSet) {
  EXPECT_STREQ(kernel_table(KernelSet::avx).name, "avx");
  EXPECT_STREQ(kernel_table(KernelSet::avx512).name, "avx512");
  EXPECT_EQ(&kernels(), &kernel_table(selected_kernels()));
}

}  // namespace
}  // namespace valtrea
