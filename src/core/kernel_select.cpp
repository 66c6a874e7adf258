/*
 * Probes CPUID and XCR0, combines the answer with an environment override and caches the choice
 * for the process.
 */
#include "core/kernel_select.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

namespace valtrea {

bool avx512_usable() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned OSXSAVE = 1u << 27;
  // xgetbv faults as an invalid opcode unless the operating system has set this bit, so the test
  // has to precede the XCR0 read.
  if ((ecx & OSXSAVE) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned AVX512F = 1u << 16;
  if ((ebx & AVX512F) == 0) return false;
  // XCR0: x87 | SSE | AVX | opmask | ZMM_Hi256 | Hi16_ZMM.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned ZMM_STATE = 0xE7u;
  return (xcr0_low & ZMM_STATE) == ZMM_STATE;
}

KernelSet choose_kernels(bool avx512, const char* forced) noexcept {
  // Any other value, even "avx512", is ignored, so the variable cannot switch on kernels that the
  // probe ruled out.
  if (forced != nullptr && std::strcmp(forced, "avx") == 0) return KernelSet::avx;
  return avx512 ? KernelSet::avx512 : KernelSet::avx;
}

KernelSet selected_kernels() noexcept {
  // A function-local static: decided on the first hop, never at library load.
  static const KernelSet selected = choose_kernels(avx512_usable(), std::getenv("VALTREA_KERNELS"));
  return selected;
}

}  // namespace valtrea
