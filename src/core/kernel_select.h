// Run-time choice between the two sets of vector kernels.
//
// The AVX/FMA/F16C kernels are the default and run on every processor the
// modules import on. Where CPUID reports AVX-512F and the operating system
// saves the 512-bit register state, the weight-streaming kernels use 16-lane
// versions instead (dense_avx512.cpp). Those keep each output's chain of
// fused multiply-adds, in input order, exactly as the 8-lane kernels form it
// (lanes never mix), so both sets give bit-identical results; only the speed
// differs. Setting VALTREA_KERNELS=avx in the environment before the first
// hop forces the default set, so that tests and benchmarks can compare the two.
#pragma once

namespace valtrea {

enum class KernelSet : int { avx = 0, avx512 = 1 };

// The processor and the operating system support AVX-512F (CPUID leaf 7 EBX
// bit 16; XCR0 enables the SSE, AVX, opmask and both ZMM state components).
bool avx512_usable() noexcept;

// The choice for a processor with or without AVX-512 and the value of
// VALTREA_KERNELS (nullptr when unset): AVX-512 only when usable and not
// forced to "avx".
KernelSet choose_kernels(bool avx512, const char* forced) noexcept;

// The set this process uses, decided once on first use.
KernelSet selected_kernels() noexcept;

}  // namespace valtrea
