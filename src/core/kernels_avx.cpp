// The kernel set for AVX + FMA + F16C (8 lanes), the default on every
// processor the library runs on.
#include "core/vec_avx.h"

#define VALTREA_ARCH avx
#include "core/kernels_arch.h"
