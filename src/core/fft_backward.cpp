// Backward (half-complex to real) radix passes: FFTPACK's radb2, radb3,
// radb4, radb5 and radbg. Single precision throughout; every expression is
// evaluated left to right as written (no contraction into fused operations).
// Where a half-complex input stands for a conjugate pair, the pass doubles it
// (2*x, x + x, or a doubled constant such as 2*sin(2pi/3)), as FFTPACK does.
#include <cstddef>

#include "core/fft_passes.h"

namespace valtrea::fft_detail {
namespace {

// Input of a backward pass: x(i, j, k) = p[i + ido*(j + radix*k)].
template <typename T>
struct BackwardIn {
  const T* p;
  std::size_t ido, radix;
  // Each k owns radix consecutive blocks of ido values. With ido = 3 and radix = 4, x(2, 1, 1) is
  // p[2 + 3 * (1 + 4)] = p[17].
  T operator()(std::size_t i, std::size_t j, std::size_t k) const { return p[i + ido * (j + radix * k)]; }
};

// Output of a backward pass: y(i, k, j) = p[i + ido*(k + l1*j)].
template <typename T>
struct BackwardOut {
  T* p;
  std::size_t ido, l1;
  // Here k and j trade places against the input. The next pass has l1 * radix as its l1, so it
  // reads k + l1*j as its own k and splits each block of ido values into its own radix blocks; no
  // separate reordering step is needed.
  T& operator()(std::size_t i, std::size_t k, std::size_t j) const { return p[i + ido * (k + l1 * j)]; }
};

// re + i im = w * (xr + i xi), the twiddle step of every backward pass.
template <typename T>
inline void mul(float wr, float wi, T xr, T xi, T& re, T& im) {
  // xr and xi are copies, so storing re first cannot disturb the value used for im.
  re = wr * xr - wi * xi;
  im = wr * xi + wi * xr;
}

}  // namespace

// Turns each pair of half-complex blocks into two blocks of half the transform length, in three
// parts: the first element (purely real), the middle element that exists only for even ido, and
// the (re, im) pairs between them. `in` and `out` must not overlap. With ido = 1, input 3, -1
// gives 2, 4, which is twice the sequence 1, 2, since nothing is scaled.
template <typename T>
void backward_pass_2(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                     const float* __restrict twiddle) {
  const BackwardIn<T> x{in, ido, 2};
  const BackwardOut<T> y{out, ido, l1};
  for (std::size_t k = 0; k < l1; ++k) {
    // Block 1 is stored back to front, so its real value for this step sits at the end, ido - 1.
    // With ido = 1 that is simply its only element.
    y(0, k, 0) = x(0, 0, k) + x(ido - 1, 1, k);
    y(0, k, 1) = x(0, 0, k) - x(ido - 1, 1, k);
  }
  // For even ido the pair loop below stops at index ido - 2 and leaves the last element over. Its
  // twiddle is a fixed quarter turn, so the conjugate pair reduces to twice the real part for row
  // 0 and minus twice the imaginary part for row 1.
  if (ido % 2 == 0) {
    for (std::size_t k = 0; k < l1; ++k) {
      y(ido - 1, k, 0) = 2.0f * x(ido - 1, 0, k);
      y(ido - 1, k, 1) = -2.0f * x(0, 1, k);
    }
  }
  // With ido of 1 or 2 there are no pairs. This also keeps the twiddle pointer unread for the
  // plan's last factor, where ido is 1 and the pointer is null.
  if (ido <= 2) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      // Mirrored index into the reversed block: i - 1 and i hold a real and an imaginary part, and
      // so do ic - 1 and ic. For ido = 5, i = 2 pairs elements 1, 2 with 2, 3, and i = 4 pairs 3,
      // 4 with 0, 1.
      const std::size_t ic = ido - i;
      y(i - 1, k, 0) = x(i - 1, 0, k) + x(ic - 1, 1, k);
      const T tr2 = x(i - 1, 0, k) - x(ic - 1, 1, k);
      // The mirrored value is a conjugate, so its imaginary part enters with the opposite sign:
      // the difference of the two numbers adds the stored imaginary parts, and their sum subtracts
      // them.
      const T ti2 = x(i, 0, k) + x(ic, 1, k);
      y(i, k, 0) = x(i, 0, k) - x(ic, 1, k);
      mul(twiddle[i - 2], twiddle[i - 1], tr2, ti2, y(i - 1, k, 1), y(i, k, 1));
    }
  }
}

// Has no branch for even ido: the plan puts its factors 4 and 2 before the odd ones, and ido is
// the product of the factors still to come, so it is odd here. The radix 5 and general passes rely
// on the same order.
template <typename T>
void backward_pass_3(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                     const float* __restrict twiddle) {
  const BackwardIn<T> x{in, ido, 3};
  const BackwardOut<T> y{out, ido, l1};
  const float* w1 = twiddle;
  // Each output row after row 0 has its own run of ido - 1 twiddle floats. When ido is 1 the
  // offset is 0 and neither pointer is read.
  const float* w2 = twiddle + (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    const T tr2 = 2.0f * x(ido - 1, 1, k);
    // Worked case with ido = l1 = 1 and input 6, -1.5, 0.866: tr2 = -3, cr2 = 7.5 and ci3 = 1.5,
    // so the rows become 3, 6, 9, three times the sequence 1, 2, 3.
    const T cr2 = x(0, 0, k) + kCos2Pi3 * tr2;
    y(0, k, 0) = x(0, 0, k) + tr2;
    const T ci3 = 2.0f * kSin2Pi3 * x(0, 2, k);
    y(0, k, 2) = cr2 + ci3;
    y(0, k, 1) = cr2 - ci3;
  }
  if (ido == 1) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      const T tr2 = x(i - 1, 2, k) + x(ic - 1, 1, k);
      const T ti2 = x(i, 2, k) - x(ic, 1, k);
      const T cr2 = x(i - 1, 0, k) + kCos2Pi3 * tr2;
      const T ci2 = x(i, 0, k) + kCos2Pi3 * ti2;
      y(i - 1, k, 0) = x(i - 1, 0, k) + tr2;
      y(i, k, 0) = x(i, 0, k) + ti2;
      // cr3 and ci3 are the sine parts. Multiplying them by i swaps real and imaginary, which is
      // why the real results below combine cr2 with ci3 and the imaginary ones ci2 with cr3.
      const T cr3 = kSin2Pi3 * (x(i - 1, 2, k) - x(ic - 1, 1, k));
      const T ci3 = kSin2Pi3 * (x(i, 2, k) + x(ic, 1, k));
      const T dr3 = cr2 + ci3;
      const T dr2 = cr2 - ci3;
      const T di2 = ci2 + cr3;
      const T di3 = ci2 - cr3;
      mul(w1[i - 2], w1[i - 1], dr2, di2, y(i - 1, k, 1), y(i, k, 1));
      mul(w2[i - 2], w2[i - 1], dr3, di3, y(i - 1, k, 2), y(i, k, 2));
    }
  }
}

// Does two layers of sums and differences, so the butterfly itself needs no multiplication beyond
// the doubling; only the middle element and the twiddles do.
template <typename T>
void backward_pass_4(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                     const float* __restrict twiddle) {
  const BackwardIn<T> x{in, ido, 4};
  const BackwardOut<T> y{out, ido, l1};
  const float* w1 = twiddle;
  const float* w2 = twiddle + (ido - 1);
  const float* w3 = twiddle + 2 * (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    // With ido = l1 = 1, input 10, -2, 2, -2 gives tr2 = 8, tr1 = 12, tr3 = -4, tr4 = 4, and so
    // rows 4, 8, 12, 16: four times 1, 2, 3, 4.
    const T tr2 = x(0, 0, k) + x(ido - 1, 3, k);
    const T tr1 = x(0, 0, k) - x(ido - 1, 3, k);
    const T tr3 = 2.0f * x(ido - 1, 1, k);
    const T tr4 = 2.0f * x(0, 2, k);
    y(0, k, 0) = tr2 + tr3;
    y(0, k, 2) = tr2 - tr3;
    y(0, k, 3) = tr1 + tr4;
    y(0, k, 1) = tr1 - tr4;
  }
  if (ido % 2 == 0) {
    for (std::size_t k = 0; k < l1; ++k) {
      const T ti1 = x(0, 3, k) + x(0, 1, k);
      const T ti2 = x(0, 3, k) - x(0, 1, k);
      const T tr2 = x(ido - 1, 0, k) + x(ido - 1, 2, k);
      const T tr1 = x(ido - 1, 0, k) - x(ido - 1, 2, k);
      y(ido - 1, k, 0) = tr2 + tr2;
      // The middle element's twiddles are multiples of an eighth turn; doubling for the conjugate
      // pair gives 2*cos(pi/4) = sqrt(2). Row 2 falls on a quarter turn, hence the plain doubling
      // there.
      y(ido - 1, k, 1) = kSqrt2 * (tr1 - ti1);
      y(ido - 1, k, 2) = ti2 + ti2;
      y(ido - 1, k, 3) = -kSqrt2 * (tr1 + ti1);
    }
  }
  if (ido <= 2) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      const T tr2 = x(i - 1, 0, k) + x(ic - 1, 3, k);
      const T tr1 = x(i - 1, 0, k) - x(ic - 1, 3, k);
      const T ti1 = x(i, 0, k) + x(ic, 3, k);
      const T ti2 = x(i, 0, k) - x(ic, 3, k);
      // Block 2 runs forward and block 1 is its mirrored partner, just as block 3 is for block 0
      // above.
      const T tr4 = x(i, 2, k) + x(ic, 1, k);
      const T ti3 = x(i, 2, k) - x(ic, 1, k);
      const T tr3 = x(i - 1, 2, k) + x(ic - 1, 1, k);
      // Despite its ti prefix this is a difference of real parts: the quarter turn of the
      // butterfly moves it into the imaginary results.
      const T ti4 = x(i - 1, 2, k) - x(ic - 1, 1, k);
      y(i - 1, k, 0) = tr2 + tr3;
      const T cr3 = tr2 - tr3;
      y(i, k, 0) = ti2 + ti3;
      const T ci3 = ti2 - ti3;
      const T cr4 = tr1 + tr4;
      const T cr2 = tr1 - tr4;
      const T ci2 = ti1 + ti4;
      const T ci4 = ti1 - ti4;
      mul(w1[i - 2], w1[i - 1], cr2, ci2, y(i - 1, k, 1), y(i, k, 1));
      mul(w2[i - 2], w2[i - 1], cr3, ci3, y(i - 1, k, 2), y(i, k, 2));
      mul(w3[i - 2], w3[i - 1], cr4, ci4, y(i - 1, k, 3), y(i, k, 3));
    }
  }
}

template <typename T>
void backward_pass_5(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                     const float* __restrict twiddle) {
  const BackwardIn<T> x{in, ido, 5};
  const BackwardOut<T> y{out, ido, l1};
  const float* w1 = twiddle;
  const float* w2 = twiddle + (ido - 1);
  const float* w3 = twiddle + 2 * (ido - 1);
  const float* w4 = twiddle + 3 * (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    const T ti5 = x(0, 2, k) + x(0, 2, k);
    const T ti4 = x(0, 4, k) + x(0, 4, k);
    const T tr2 = x(ido - 1, 1, k) + x(ido - 1, 1, k);
    const T tr3 = x(ido - 1, 3, k) + x(ido - 1, 3, k);
    y(0, k, 0) = x(0, 0, k) + tr2 + tr3;
    // Rows 1 and 4 share cr2, rows 2 and 3 share cr3; the rows of a pair differ only in the sign
    // of the sine part.
    const T cr2 = x(0, 0, k) + kCos2Pi5 * tr2 + kCos4Pi5 * tr3;
    // For row 2 the second pair's angle is 8pi/5, whose cosine equals that of 2pi/5 and whose sine
    // is its negative. Hence the swapped constants here and the minus sign in ci4.
    const T cr3 = x(0, 0, k) + kCos4Pi5 * tr2 + kCos2Pi5 * tr3;
    const T ci5 = ti5 * kSin2Pi5 + ti4 * kSin4Pi5;
    const T ci4 = ti5 * kSin4Pi5 - ti4 * kSin2Pi5;
    y(0, k, 4) = cr2 + ci5;
    y(0, k, 1) = cr2 - ci5;
    y(0, k, 3) = cr3 + ci4;
    y(0, k, 2) = cr3 - ci4;
  }
  if (ido == 1) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      // Blocks 2 and 4 run forward, with blocks 1 and 3 as their mirrored partners; the sums feed
      // the cosine terms and the differences the sine terms.
      const T tr2 = x(i - 1, 2, k) + x(ic - 1, 1, k);
      const T tr5 = x(i - 1, 2, k) - x(ic - 1, 1, k);
      const T ti5 = x(i, 2, k) + x(ic, 1, k);
      const T ti2 = x(i, 2, k) - x(ic, 1, k);
      const T tr3 = x(i - 1, 4, k) + x(ic - 1, 3, k);
      const T tr4 = x(i - 1, 4, k) - x(ic - 1, 3, k);
      const T ti4 = x(i, 4, k) + x(ic, 3, k);
      const T ti3 = x(i, 4, k) - x(ic, 3, k);
      y(i - 1, k, 0) = x(i - 1, 0, k) + tr2 + tr3;
      y(i, k, 0) = x(i, 0, k) + ti2 + ti3;
      const T cr2 = x(i - 1, 0, k) + kCos2Pi5 * tr2 + kCos4Pi5 * tr3;
      const T ci2 = x(i, 0, k) + kCos2Pi5 * ti2 + kCos4Pi5 * ti3;
      const T cr3 = x(i - 1, 0, k) + kCos4Pi5 * tr2 + kCos2Pi5 * tr3;
      const T ci3 = x(i, 0, k) + kCos4Pi5 * ti2 + kCos2Pi5 * ti3;
      const T cr5 = tr5 * kSin2Pi5 + tr4 * kSin4Pi5;
      const T cr4 = tr5 * kSin4Pi5 - tr4 * kSin2Pi5;
      const T ci5 = ti5 * kSin2Pi5 + ti4 * kSin4Pi5;
      const T ci4 = ti5 * kSin4Pi5 - ti4 * kSin2Pi5;
      const T dr4 = cr3 + ci4;
      const T dr3 = cr3 - ci4;
      const T di3 = ci3 + cr4;
      const T di4 = ci3 - cr4;
      const T dr5 = cr2 + ci5;
      const T dr2 = cr2 - ci5;
      const T di2 = ci2 + cr5;
      const T di5 = ci2 - cr5;
      mul(w1[i - 2], w1[i - 1], dr2, di2, y(i - 1, k, 1), y(i, k, 1));
      mul(w2[i - 2], w2[i - 1], dr3, di3, y(i - 1, k, 2), y(i, k, 2));
      mul(w3[i - 2], w3[i - 1], dr4, di4, y(i - 1, k, 3), y(i, k, 3));
      mul(w4[i - 2], w4[i - 1], dr5, di5, y(i - 1, k, 4), y(i, k, 4));
    }
  }
}

// General odd radix p (used for 7). Unfolds the half-complex blocks into
// `out`, accumulates the p-point DFT sums into `in` (overwriting it), folds
// them back into `out` and applies the twiddles there.
template <typename T>
void backward_pass_general(std::size_t ido, std::size_t radix, std::size_t l1, T* __restrict in,
                           T* __restrict out, const float* __restrict twiddle, const float* __restrict roots) {
  // Rows 1 to half - 1 pair with rows radix - 1 down to half. For radix 7, half is 4 and the pairs
  // are 1-6, 2-5 and 3-4.
  const std::size_t half = (radix + 1) / 2;
  const std::size_t idl1 = ido * l1;
  // Views: cc = `in` in input (half-complex) layout, ch = `out` in output
  // layout, c1 = `in` in output layout, c2/ch2 = `in`/`out` as rows of idl1.
  auto cc = [=](std::size_t i, std::size_t j, std::size_t k) -> T { return in[i + ido * (j + radix * k)]; };
  auto ch = [=](std::size_t i, std::size_t k, std::size_t j) -> T& { return out[i + ido * (k + l1 * j)]; };
  auto c1 = [=](std::size_t i, std::size_t k, std::size_t j) -> T { return in[i + ido * (k + l1 * j)]; };
  auto c2 = [=](std::size_t ik, std::size_t j) -> T& { return in[ik + idl1 * j]; };
  auto ch2 = [=](std::size_t ik, std::size_t j) -> T& { return out[ik + idl1 * j]; };

  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 0; i < ido; ++i) ch(i, k, 0) = cc(i, 0, k);
  }
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    const std::size_t j2 = 2 * j - 1;
    for (std::size_t k = 0; k < l1; ++k) {
      ch(0, k, j) = 2.0f * cc(ido - 1, j2, k);
      ch(0, k, jc) = 2.0f * cc(0, j2 + 1, k);
    }
  }
  if (ido != 1) {
    for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
      const std::size_t j2 = 2 * j - 1;
      for (std::size_t k = 0; k < l1; ++k) {
        for (std::size_t i = 1; i + 1 < ido; i += 2) {
          // i is odd and at most ido - 2 because ido is odd, so this unsigned index goes down to 0
          // and does not wrap.
          const std::size_t ic = ido - i - 2;
          ch(i, k, j) = cc(i, j2 + 1, k) + cc(ic, j2, k);
          ch(i, k, jc) = cc(i, j2 + 1, k) - cc(ic, j2, k);
          ch(i + 1, k, j) = cc(i + 1, j2 + 1, k) - cc(ic + 1, j2, k);
          ch(i + 1, k, jc) = cc(i + 1, j2 + 1, k) + cc(ic + 1, j2, k);
        }
      }
    }
  }

  // p-point DFT sums: row l gets the cosine sums, row lc the sine sums.
  for (std::size_t l = 1, lc = radix - 1; l < half; ++l, --lc) {
    for (std::size_t ik = 0; ik < idl1; ++ik) {
      // Plain assignment starts both sums and discards the old input. The index 4*l needs no
      // wrapping: l is at most (radix - 1)/2, so 4*l + 1 stays within the 2*radix floats of the
      // table.
      c2(ik, l) = ch2(ik, 0) + roots[2 * l] * ch2(ik, 1) + roots[4 * l] * ch2(ik, 2);
      c2(ik, lc) = roots[2 * l + 1] * ch2(ik, radix - 1) + roots[4 * l + 1] * ch2(ik, radix - 2);
    }
    std::size_t angle = 2 * l;
    for (std::size_t j = 3, jc = radix - 3; j < half; ++j, --jc) {
      angle += l;
      // Keeps angle equal to j*l modulo radix. One subtraction is enough since both terms are
      // below radix: for radix 7 and l = 3, angle starts at 6, and j = 3 gives 9, then 2.
      if (angle >= radix) angle -= radix;
      const float ar = roots[2 * angle], ai = roots[2 * angle + 1];
      for (std::size_t ik = 0; ik < idl1; ++ik) {
        c2(ik, l) += ar * ch2(ik, j);
        c2(ik, lc) += ai * ch2(ik, jc);
      }
    }
  }
  // Must follow the sums above, which need the original row 0, and precede the folding below,
  // which overwrites rows 1 and up.
  for (std::size_t j = 1; j < half; ++j) {
    for (std::size_t ik = 0; ik < idl1; ++ik) ch2(ik, 0) += ch2(ik, j);
  }
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    for (std::size_t k = 0; k < l1; ++k) {
      ch(0, k, j) = c1(0, k, j) - c1(0, k, jc);
      ch(0, k, jc) = c1(0, k, j) + c1(0, k, jc);
    }
  }
  if (ido == 1) return;
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    for (std::size_t k = 0; k < l1; ++k) {
      for (std::size_t i = 1; i + 1 < ido; i += 2) {
        // Subtracts i times row jc from one partner's sign and adds it for the other, so real
        // parts take the imaginary element i + 1 and imaginary parts take i.
        ch(i, k, j) = c1(i, k, j) - c1(i + 1, k, jc);
        ch(i, k, jc) = c1(i, k, j) + c1(i + 1, k, jc);
        ch(i + 1, k, j) = c1(i + 1, k, j) + c1(i, k, jc);
        ch(i + 1, k, jc) = c1(i + 1, k, j) - c1(i, k, jc);
      }
    }
  }
  for (std::size_t j = 1; j < radix; ++j) {
    const float* w = twiddle + (j - 1) * (ido - 1);
    for (std::size_t k = 0; k < l1; ++k) {
      for (std::size_t i = 1, t = 0; i + 1 < ido; i += 2, t += 2) {
        // The rotation is done in place, so both old values are read before either is replaced.
        // Row 0 has no twiddle and is already final; the result stays in `out`, as execute_passes
        // expects when it swaps its buffers.
        const T t1 = ch(i, k, j), t2 = ch(i + 1, k, j);
        ch(i, k, j) = w[t] * t1 - w[t + 1] * t2;
        ch(i + 1, k, j) = w[t] * t2 + w[t + 1] * t1;
      }
    }
  }
}


// The passes for one transform and for FFT_LANES transforms in lanes.
template void backward_pass_2<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void backward_pass_3<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void backward_pass_4<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void backward_pass_5<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void backward_pass_general<float>(std::size_t, std::size_t, std::size_t, float*, float*, const float*, const float*);
// The template bodies are visible only in this source file, so each element type that
// execute_passes uses must be instantiated here to link. The twiddles remain single floats, shared
// by all lanes.
template void backward_pass_2<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void backward_pass_3<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void backward_pass_4<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void backward_pass_5<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void backward_pass_general<FftLanes>(std::size_t, std::size_t, std::size_t, FftLanes*, FftLanes*, const float*, const float*);

}  // namespace valtrea::fft_detail
