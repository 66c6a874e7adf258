// The kernel set for AVX-512F (16 lanes), compiled with -mavx512f and used
// only where the processor probe found it (kernel_select.h).
#include "core/vec_avx512.h"

// GCC 12 builds the unmasked 512-bit intrinsics on an "undefined" pass-through
// value and then warns that it may be used uninitialized; nothing here is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define VALTREA_ARCH avx512
#include "core/kernels_arch.h"
