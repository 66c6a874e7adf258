// The processor check run first at import. The numeric code is compiled for
// AVX, FMA and F16C; on a processor without them the first vector instruction
// would kill the interpreter, so import refuses such processors instead.
//
// Include this only from translation units compiled without AVX flags (the
// check must not itself use the instructions it checks for).
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace valtrea::front {

// CPUID leaf 1, ECX bits, tested in this order: XSAVE, OSXSAVE (the operating
// system saves the 256-bit registers), FMA, AVX, F16C.
inline constexpr unsigned REQUIRED_ECX_BITS[] = {26, 27, 12, 28, 29};

// True when every required bit is set in the leaf-1 ECX value.
constexpr bool processor_features_present(std::uint32_t ecx) noexcept {
  for (const unsigned bit : REQUIRED_ECX_BITS) {
    if ((ecx & (std::uint32_t{1} << bit)) == 0) return false;
  }
  return true;
}

// Runs CPUID leaf 1 (sub-leaf 0). A processor without leaf 1 counts as unsupported.
inline bool processor_supported() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return processor_features_present(ecx);
}

}  // namespace valtrea::front
