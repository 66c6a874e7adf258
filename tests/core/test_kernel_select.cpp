// The processor probe and the choice of the kernel set. The library's
// processor check needs every one of the five CPUID bits and the operating
// system's saving of the SSE and AVX register state (XCR0 bits 1, 2); the
// AVX-512 set needs that, AVX-512F and the opmask and ZMM state as well; only
// the exact word "avx" in VALTREA_KERNELS forces the 8-lane set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/kernel_select.h"
#include "core/kernels.h"

namespace valtrea {
namespace {

constexpr std::uint32_t bit(unsigned n) { return std::uint32_t{1} << n; }
constexpr std::uint32_t ALL = bit(26) | bit(27) | bit(12) | bit(28) | bit(29);
constexpr std::uint32_t AVX512F = bit(16);
constexpr std::uint64_t X87_SSE_AVX = 0x7;
constexpr std::uint64_t ZMM_STATE = 0xE7;

struct FeatureCase {
  const char* name;
  std::uint32_t ecx;
  std::uint32_t leaf7_ebx;
  std::uint64_t xcr0;
  bool supported;
  bool avx512;
};

class ProcessorFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(ProcessorFeatures, RequiresEveryFeatureAndTheSavedState) {
  const FeatureCase& c = GetParam();
  EXPECT_EQ(processor_features_present(c.ecx, c.xcr0), c.supported);
  EXPECT_EQ(avx512_features_present(ProcessorWords{c.ecx, c.leaf7_ebx, c.xcr0}), c.avx512);
}

INSTANTIATE_TEST_SUITE_P(
    Leaf1Leaf7AndXcr0, ProcessorFeatures,
    ::testing::Values(FeatureCase{"all", ALL, 0, X87_SSE_AVX, true, false},
                      FeatureCase{"all_and_more", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, true, true},
                      FeatureCase{"avx512", ALL, AVX512F, ZMM_STATE, true, true},
                      FeatureCase{"avx512_state_without_avx512f", ALL, ~AVX512F, ZMM_STATE, true, false},
                      // AVX-512F, but the operating system saves no opmask or ZMM state.
                      FeatureCase{"avx512f_without_its_state", ALL, AVX512F, X87_SSE_AVX, true, false},
                      FeatureCase{"avx512f_without_hi16_zmm", ALL, AVX512F, 0x67, true, false},
                      // AVX-512F without the base set is no use: its kernels use FMA and F16C too.
                      FeatureCase{"avx512f_without_f16c", ALL & ~bit(29), AVX512F, ZMM_STATE, false, false},
                      FeatureCase{"none", 0, 0, 0, false, false},
                      FeatureCase{"no_xsave", ALL & ~bit(26), 0, X87_SSE_AVX, false, false},
                      FeatureCase{"no_osxsave", ALL & ~bit(27), 0, X87_SSE_AVX, false, false},
                      FeatureCase{"no_fma", ALL & ~bit(12), 0, X87_SSE_AVX, false, false},
                      FeatureCase{"no_avx", ALL & ~bit(28), 0, X87_SSE_AVX, false, false},
                      // AVX and FMA present, F16C missing: still refused.
                      FeatureCase{"no_f16c", ALL & ~bit(29), 0, X87_SSE_AVX, false, false},
                      FeatureCase{"others_only", 0xFFFFFFFFu & ~ALL, 0, X87_SSE_AVX, false, false},
                      // Every CPUID bit, but the operating system does not save YMM state.
                      FeatureCase{"os_saves_no_avx_state", ALL, AVX512F, 0x3, false, false},
                      FeatureCase{"os_saves_no_sse_state", ALL, AVX512F, 0x5, false, false},
                      FeatureCase{"xcr0_zero", ALL, AVX512F, 0, false, false}),
    [](const ::testing::TestParamInfo<FeatureCase>& p) { return std::string(p.param.name); });

// This test binary itself runs AVX code, so the processor it runs on passes;
// the probe's words give the same answers as the decisions made from them.
TEST(ProcessorCheck, ThisProcessorIsSupported) {
  EXPECT_TRUE(processor_supported());
  const ProcessorWords w = probe_processor();
  EXPECT_TRUE(processor_features_present(w.leaf1_ecx, w.xcr0));
  EXPECT_EQ(avx512_usable(), avx512_features_present(w));
}

TEST(KernelSelection, AvxUnlessAvx512IsUsableAndNotForcedOff) {
  EXPECT_EQ(choose_kernels(false, nullptr), KernelSet::avx);
  EXPECT_EQ(choose_kernels(true, nullptr), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(true, "avx"), KernelSet::avx);
  EXPECT_EQ(choose_kernels(false, "avx"), KernelSet::avx);
  // Only the exact word forces the default; AVX-512 is never forced on.
  EXPECT_EQ(choose_kernels(true, ""), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(true, "avx512"), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(false, "avx512"), KernelSet::avx);
}

// Also run with VALTREA_KERNELS=avx (CMakeLists.txt): the environment forces the set.
TEST(KernelSelection, DecidedOnceFromTheProbeAndTheEnvironment) {
  const char* forced = std::getenv("VALTREA_KERNELS");
  const bool avx_forced = forced != nullptr && std::strcmp(forced, "avx") == 0;
  EXPECT_EQ(selected_kernels(), avx512_usable() && !avx_forced ? KernelSet::avx512 : KernelSet::avx);
  EXPECT_EQ(selected_kernels(), selected_kernels());
  EXPECT_EQ(&kernels(), &kernel_table(selected_kernels()));
}

}  // namespace
}  // namespace valtrea
