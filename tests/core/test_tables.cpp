// The process-wide tables built while the library loads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/tables.h"

namespace valtrea {
namespace {

TEST(Hann560, PeriodicHannWindowRoundedFromDouble) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hann560) % 64, 0u);
  EXPECT_EQ(hann560[0], 0.0f);
  EXPECT_EQ(hann560[280], 1.0f);
  EXPECT_EQ(hann560[140], 0.5f);
  for (int i = 0; i < 560; ++i) {
    // sin^2(pi i / 560) equals 0.5 - 0.5 cos(2 pi i / 560); in double the two
    // agree to far below half an ulp of a float, so they round alike except
    // at a rare tie: allow one float ulp.
    const double s = std::sin(std::numbers::pi * i / 560.0);
    const auto expected = static_cast<float>(s * s);
    EXPECT_LE(std::fabs(hann560[i] - expected), std::nextafter(expected, 2.0f) - expected) << "i = " << i;
    if (i > 0) {  // periodic: symmetric about 280
      EXPECT_EQ(hann560[i], hann560[560 - i]) << "i = " << i;
    }
  }
}

}  // namespace
}  // namespace valtrea
