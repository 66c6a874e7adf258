// The processor probe and the choice of the kernel set, made once.
//
// The numeric code is compiled for AVX, FMA and F16C; on a processor without
// them, or under an operating system that does not save the 256-bit register
// state across context switches, the first vector instruction would kill the
// process, so the library refuses to make any model there instead
// (processor_supported). Where CPUID also reports AVX-512F and the operating
// system saves the 512-bit register state, the process uses the 16-lane
// kernel table instead of the 8-lane one (kernels.h); both give the same
// bits. Setting VALTREA_KERNELS=avx in the environment before the first hop
// forces the 8-lane table, so that tests and benchmarks can compare the two.
//
// Compiled without AVX flags (the probe must not itself use the instructions
// it checks for); include from any translation unit.
#pragma once

#include <cstdint>

namespace valtrea {

struct Kernels;

// CPUID leaf 1, ECX bits, tested in this order: XSAVE, OSXSAVE (the operating
// system manages the extended state with XSAVE, so XCR0 can be read), FMA,
// AVX, F16C.
inline constexpr unsigned REQUIRED_ECX_BITS[] = {26, 27, 12, 28, 29};
// XCR0 bits the operating system must have enabled: SSE (1) and AVX (2) state.
inline constexpr std::uint64_t REQUIRED_XCR0 = 0x6;
// CPUID leaf 7 (sub-leaf 0), EBX bit of AVX-512F.
inline constexpr unsigned AVX512F_EBX_BIT = 16;
// XCR0 bits for AVX-512 as well: SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM (and x87).
inline constexpr std::uint64_t AVX512_XCR0 = 0xE7;

// What the probe reads: leaf-1 ECX, leaf-7 EBX and XCR0 (0 where the
// processor or the operating system does not provide them).
struct ProcessorWords {
  std::uint32_t leaf1_ecx;
  std::uint32_t leaf7_ebx;
  std::uint64_t xcr0;
};

// The decisions from those words.
constexpr bool processor_features_present(std::uint32_t ecx, std::uint64_t xcr0) noexcept {
  for (const unsigned bit : REQUIRED_ECX_BITS) {
    if ((ecx & (std::uint32_t{1} << bit)) == 0) return false;
  }
  return (xcr0 & REQUIRED_XCR0) == REQUIRED_XCR0;
}
constexpr bool avx512_features_present(const ProcessorWords& w) noexcept {
  return processor_features_present(w.leaf1_ecx, w.xcr0) && (w.leaf7_ebx & (std::uint32_t{1} << AVX512F_EBX_BIT)) != 0 &&
         (w.xcr0 & AVX512_XCR0) == AVX512_XCR0;
}

// Runs CPUID leaves 1 and 7 and, where the operating system allows it (OSXSAVE),
// XGETBV. A processor without a leaf reports zeros for it.
ProcessorWords probe_processor() noexcept;

// This processor, probed once: AVX, FMA and F16C with their register state saved.
bool processor_supported() noexcept;
// ... and AVX-512F with the 512-bit state saved.
bool avx512_usable() noexcept;

enum class KernelSet : int { avx = 0, avx512 = 1 };

// The choice for a processor with or without AVX-512 and the value of
// VALTREA_KERNELS (nullptr when unset): AVX-512 only when usable and not
// forced to "avx".
KernelSet choose_kernels(bool avx512, const char* forced) noexcept;

// The set this process uses, decided once on first use.
KernelSet selected_kernels() noexcept;

// The table of a set (whether or not this processor can run it).
const Kernels& kernel_table(KernelSet set) noexcept;

}  // namespace valtrea
