// The import-time processor check: every one of the five CPUID bits is required.
#include <gtest/gtest.h>

#include <cstdint>

#include "front/cpu_check.h"

namespace valtrea::front {
namespace {

constexpr std::uint32_t bit(unsigned n) { return std::uint32_t{1} << n; }
constexpr std::uint32_t ALL = bit(26) | bit(27) | bit(12) | bit(28) | bit(29);

struct FeatureCase {
  const char* name;
  std::uint32_t ecx;
  bool supported;
};

class ProcessorFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(ProcessorFeatures, RequiresEveryFeature) {
  EXPECT_EQ(processor_features_present(GetParam().ecx), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(
    Leaf1Ecx, ProcessorFeatures,
    ::testing::Values(FeatureCase{"all", ALL, true}, FeatureCase{"all_and_more", 0xFFFFFFFFu, true},
                      FeatureCase{"none", 0, false}, FeatureCase{"no_xsave", ALL & ~bit(26), false},
                      FeatureCase{"no_osxsave", ALL & ~bit(27), false}, FeatureCase{"no_fma", ALL & ~bit(12), false},
                      FeatureCase{"no_avx", ALL & ~bit(28), false},
                      // AVX and FMA present, F16C missing: still refused.
                      FeatureCase{"no_f16c", ALL & ~bit(29), false},
                      FeatureCase{"others_only", 0xFFFFFFFFu & ~ALL, false}),
    [](const ::testing::TestParamInfo<FeatureCase>& p) { return std::string(p.param.name); });

// This test binary itself runs AVX code, so the processor it runs on passes.
TEST(ProcessorCheck, ThisProcessorIsSupported) { EXPECT_TRUE(processor_supported()); }

}  // namespace
}  // namespace valtrea::front
