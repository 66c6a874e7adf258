/* Prints a 64-bit fingerprint of this processor's approximate reciprocal
   (the 8-lane VRCPPS the engine's sigmoid and tanh use), so that outputs
   recorded on one processor are compared only on processors whose
   reciprocal gives the same bits. The instruction promises only a relative
   error of 1.5 * 2^-12; makers (and possibly generations) round differently.

   Covered: every mantissa of [1, 2) (the table the hardware indexes), and a
   sample of mantissas at every exponent and both signs (zeros, subnormals,
   tiny and huge results, infinities and NaNs included). The hash is FNV-1a
   over the result bits, 32 bits per step. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint64_t hash = 0xCBF29CE484222325ull;

static void feed(const uint32_t in[8]) {
  __m256 x;
  memcpy(&x, in, sizeof x);
  const __m256 r = _mm256_rcp_ps(x);
  uint32_t out[8];
  memcpy(out, &r, sizeof out);
  for (int k = 0; k < 8; ++k) {
    hash ^= out[k];
    hash *= 0x100000001B3ull;
  }
}

int main(void) {
  uint32_t in[8];
  for (uint32_t m = 0; m < (1u << 23); m += 8) {
    for (int k = 0; k < 8; ++k) in[k] = 0x3F800000u | (m + (uint32_t)k);
    feed(in);
  }
  for (uint32_t sign_exponent = 0; sign_exponent < 512; ++sign_exponent) {
    for (uint32_t m = 0; m < (1u << 23); m += 8 * 4099) {
      for (int k = 0; k < 8; ++k) in[k] = (sign_exponent << 23) | (m + (uint32_t)k * 511u);
      feed(in);
    }
  }
  printf("%016llx\n", (unsigned long long)hash);
  return 0;
}
