/*
 * Turns CPUID and XCR0 words into one kernel table through function-local statics that cache the
 * probe, the choice and the table in turn. Each is initialised once, thread-safely, on first use,
 * so later changes to the environment have no effect. The choice falls back to the 8-lane set
 * without testing for AVX, so processor_supported() must be checked first.
 */
#include "core/kernel_select.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "core/kernels.h"

namespace valtrea {

ProcessorWords probe_processor() noexcept {
  ProcessorWords w{0, 0, 0};
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // All-zero words fail the first required bit, so this processor counts as unsupported.
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return w;
  w.leaf1_ecx = ecx;
  constexpr unsigned OSXSAVE = 1u << 27;
  if ((ecx & OSXSAVE) != 0) {  // otherwise XGETBV itself would fault
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    w.xcr0 = (std::uint64_t{xcr0_high} << 32) | xcr0_low;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) w.leaf7_ebx = ebx;
  return w;
}

namespace {

const ProcessorWords& processor() noexcept {
  static const ProcessorWords words = probe_processor();
  return words;
}

}  // namespace

bool processor_supported() noexcept {
  return processor_features_present(processor().leaf1_ecx, processor().xcr0);
}

bool avx512_usable() noexcept { return avx512_features_present(processor()); }

KernelSet choose_kernels(bool avx512, const char* forced) noexcept {
  // Any other value, "avx512" included, leaves the decision to the probe.
  if (forced != nullptr && std::strcmp(forced, "avx") == 0) return KernelSet::avx;
  return avx512 ? KernelSet::avx512 : KernelSet::avx;
}

KernelSet selected_kernels() noexcept {
  // A function-local static: decided on the first hop, never at library load.
  static const KernelSet selected = choose_kernels(avx512_usable(), std::getenv("VALTREA_KERNELS"));
  return selected;
}

const Kernels& kernel_table(KernelSet set) noexcept { return set == KernelSet::avx512 ? avx512::TABLE : avx::TABLE; }

const Kernels& kernels() noexcept {
  static const Kernels& table = kernel_table(selected_kernels());
  return table;
}

}  // namespace valtrea
