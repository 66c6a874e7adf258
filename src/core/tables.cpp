// Process-wide tables, filled by static initialisers while the module loads.
// This file is compiled without AVX: it runs before the processor check.
#include "core/tables.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace valtrea {
namespace {

struct alignas(64) Exp2MantissaTable {
  std::uint32_t entries[1024];
  Exp2MantissaTable() noexcept {
    for (int i = 0; i < 1024; ++i) {
      const float value = std::exp2(static_cast<float>(i) / 1024.0f);
      entries[i] = std::bit_cast<std::uint32_t>(value) & 0x007FFFFFu;
    }
  }
};

struct alignas(64) Hann560 {
  float entries[560];
  Hann560() noexcept {
    const double two_pi = 6.283185307179586;
    for (int i = 0; i < 560; ++i) {
      entries[i] = static_cast<float>(0.5 - 0.5 * std::cos(two_pi * i / 560.0));
    }
  }
};

const Exp2MantissaTable exp2_mantissa_storage;
const Hann560 hann560_storage;

}  // namespace

const std::uint32_t* const exp2_mantissa_table = exp2_mantissa_storage.entries;
const float* const hann560 = hann560_storage.entries;

}  // namespace valtrea
