// The processor check: every one of the five CPUID bits is required, and the
// operating system must save the SSE and AVX register state (XCR0 bits 1, 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/cpu_check.h"

namespace valtrea {
namespace {

constexpr std::uint32_t bit(unsigned n) { return std::uint32_t{1} << n; }
constexpr std::uint32_t ALL = bit(26) | bit(27) | bit(12) | bit(28) | bit(29);
constexpr std::uint64_t X87_SSE_AVX = 0x7;

struct FeatureCase {
  const char* name;
  std::uint32_t ecx;
  std::uint64_t xcr0;
  bool supported;
};

class ProcessorFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(ProcessorFeatures, RequiresEveryFeatureAndTheSavedState) {
  EXPECT_EQ(processor_features_present(GetParam().ecx, GetParam().xcr0), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(
    Leaf1EcxAndXcr0, ProcessorFeatures,
    ::testing::Values(FeatureCase{"all", ALL, X87_SSE_AVX, true},
                      FeatureCase{"all_and_more", 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, true},
                      FeatureCase{"avx512_state_too", ALL, 0xE7, true},  // what AVX-512 machines report
                      FeatureCase{"none", 0, 0, false}, FeatureCase{"no_xsave", ALL & ~bit(26), X87_SSE_AVX, false},
                      FeatureCase{"no_osxsave", ALL & ~bit(27), X87_SSE_AVX, false},
                      FeatureCase{"no_fma", ALL & ~bit(12), X87_SSE_AVX, false},
                      FeatureCase{"no_avx", ALL & ~bit(28), X87_SSE_AVX, false},
                      // AVX and FMA present, F16C missing: still refused.
                      FeatureCase{"no_f16c", ALL & ~bit(29), X87_SSE_AVX, false},
                      FeatureCase{"others_only", 0xFFFFFFFFu & ~ALL, X87_SSE_AVX, false},
                      // Every CPUID bit, but the operating system does not save YMM state.
                      FeatureCase{"os_saves_no_avx_state", ALL, 0x3, false},
                      FeatureCase{"os_saves_no_sse_state", ALL, 0x5, false},
                      FeatureCase{"xcr0_zero", ALL, 0, false}),
    [](const ::testing::TestParamInfo<FeatureCase>& p) { return std::string(p.param.name); });

// This test binary itself runs AVX code, so the processor it runs on passes.
TEST(ProcessorCheck, ThisProcessorIsSupported) { EXPECT_TRUE(processor_supported()); }

}  // namespace
}  // namespace valtrea
