// Double-precision roots of unity for the FFT twiddle tables.
#include "core/fft_sincos.h"

#include <cmath>
#include <exception>

namespace valtrea::fft_detail {
namespace {

// exp(+2*pi*i*m/n) = exp(i * 8m * (pi/4)/n). With x = 8m the angle is
// x * step; the octant of x (compared with n, 2n, 4n, 8n) picks which of
// cos/sin of the reduced angle gives each part.
void root(std::size_t m, std::size_t n, double step, double& re, double& im) {
  std::size_t x = 8 * m;
  if (x < 4 * n) {      // upper half plane
    if (x < 2 * n) {    // first quadrant
      if (x < n) {
        re = std::cos(static_cast<double>(x) * step);
        im = std::sin(static_cast<double>(x) * step);
      } else {
        re = std::sin(static_cast<double>(2 * n - x) * step);
        im = std::cos(static_cast<double>(2 * n - x) * step);
      }
    } else {            // second quadrant: angle = pi/2 + x'
      x -= 2 * n;
      if (x < n) {
        re = -std::sin(static_cast<double>(x) * step);
        im = std::cos(static_cast<double>(x) * step);
      } else {
        re = -std::cos(static_cast<double>(2 * n - x) * step);
        im = std::sin(static_cast<double>(2 * n - x) * step);
      }
    }
  } else {              // lower half plane: angle = 2*pi - x', conjugate
    x = 8 * n - x;
    if (x < 2 * n) {    // fourth quadrant
      if (x < n) {
        re = std::cos(static_cast<double>(x) * step);
        im = -std::sin(static_cast<double>(x) * step);
      } else {
        re = std::sin(static_cast<double>(2 * n - x) * step);
        im = -std::cos(static_cast<double>(2 * n - x) * step);
      }
    } else {            // third quadrant: angle = 2*pi - (pi/2 + x')
      x -= 2 * n;
      if (x < n) {
        re = -std::sin(static_cast<double>(x) * step);
        im = -std::cos(static_cast<double>(x) * step);
      } else {
        re = -std::cos(static_cast<double>(2 * n - x) * step);
        im = -std::sin(static_cast<double>(2 * n - x) * step);
      }
    }
  }
}

}  // namespace

void SinCosTable::init(std::size_t length) {
  if (length == 0) throw std::exception();
  n = length;
  // pi/4 / n, rounded once to double from extended precision.
  constexpr long double kQuarterPi = 0.785398163397448309615660845819875721L;
  const double step = static_cast<double>(kQuarterPi / static_cast<long double>(n));
  const std::size_t half = (n + 2) / 2;
  shift = 1;
  while ((std::size_t{1} << shift) * (std::size_t{1} << shift) < half) ++shift;
  mask = (std::size_t{1} << shift) - 1;
  const std::size_t fine_count = mask + 1;
  const std::size_t coarse_count = (half + mask) / (mask + 1);
  if (fine_count > kCapacity || coarse_count > kCapacity) throw std::exception();

  fine[0] = 1.0;
  fine[1] = 0.0;
  for (std::size_t i = 1; i < fine_count; ++i) root(i, n, step, fine[2 * i], fine[2 * i + 1]);
  coarse[0] = 1.0;
  coarse[1] = 0.0;
  for (std::size_t i = 1; i < coarse_count; ++i) root(i * fine_count, n, step, coarse[2 * i], coarse[2 * i + 1]);
}

void SinCosTable::lookup(std::size_t m, float& re, float& im) const {
  const bool upper = 2 * m <= n;
  if (!upper) m = n - m;
  const double ar = fine[2 * (m & mask)], ai = fine[2 * (m & mask) + 1];
  const double br = coarse[2 * (m >> shift)], bi = coarse[2 * (m >> shift) + 1];
  re = static_cast<float>(ar * br - ai * bi);
  const float s = static_cast<float>(ar * bi + ai * br);
  im = upper ? s : -s;
}

}  // namespace valtrea::fft_detail
