// The processor check. The numeric code is compiled for AVX, FMA and F16C; on
// a processor without them, or under an operating system that does not save
// the 256-bit register state across context switches, the first vector
// instruction would kill the process, so the library refuses to make any
// model there instead.
//
// Include this only from translation units compiled without AVX flags (the
// check must not itself use the instructions it checks for).
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace valtrea {

// CPUID leaf 1, ECX bits, tested in this order: XSAVE, OSXSAVE (the operating
// system manages the extended state with XSAVE, so XCR0 can be read), FMA,
// AVX, F16C.
inline constexpr unsigned REQUIRED_ECX_BITS[] = {26, 27, 12, 28, 29};
// XCR0 bits the operating system must have enabled: SSE (1) and AVX (2) state.
inline constexpr std::uint64_t REQUIRED_XCR0 = 0x6;

// The decision, from the leaf-1 ECX value and XCR0 (meaningful only when
// OSXSAVE is set; pass 0 otherwise).
constexpr bool processor_features_present(std::uint32_t ecx, std::uint64_t xcr0) noexcept {
  for (const unsigned bit : REQUIRED_ECX_BITS) {
    if ((ecx & (std::uint32_t{1} << bit)) == 0) return false;
  }
  return (xcr0 & REQUIRED_XCR0) == REQUIRED_XCR0;
}

// Runs CPUID leaf 1 (sub-leaf 0) and, where the operating system allows it,
// XGETBV. A processor without leaf 1 counts as unsupported.
inline bool processor_supported() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned OSXSAVE = 1u << 27;
  if ((ecx & OSXSAVE) == 0) return false;  // XGETBV itself would fault
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const std::uint64_t xcr0 = (std::uint64_t{xcr0_high} << 32) | xcr0_low;
  return processor_features_present(ecx, xcr0);
}

}  // namespace valtrea
