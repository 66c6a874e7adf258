// Forward (real to half-complex) radix passes: FFTPACK's radf2, radf3,
// radf4, radf5 and radfg. Single precision throughout; every expression is
// evaluated left to right as written (no contraction into fused operations),
// so the rounding is that of the classic formulation.
#include <cstddef>

#include "core/fft_passes.h"

namespace valtrea::fft_detail {
namespace {

// Input of a forward pass: l1 rows of `radix` blocks of ido floats, viewed as
// x(i, k, j) = p[i + ido*(k + l1*j)].
template <typename T>
struct ForwardIn {
  const T* p;
  std::size_t ido, l1;
  // With ido = 3 and l1 = 2, element (1, 0, 1) sits at 1 + 3*(0 + 2*1) = 7. A step in j skips
  // ido*l1 elements, so the inputs of one butterfly lie far apart.
  T operator()(std::size_t i, std::size_t k, std::size_t j) const { return p[i + ido * (k + l1 * j)]; }
};

// Output of a forward pass: y(i, j, k) = p[i + ido*(j + radix*k)].
template <typename T>
struct ForwardOut {
  T* p;
  std::size_t ido, radix;
  // With ido = 3, element (1, 1, 0) sits at 1 + 3*1 = 4. Here j steps by just ido, so the radix
  // blocks of one k are adjacent and together form one spectrum of ido*radix values.
  T& operator()(std::size_t i, std::size_t j, std::size_t k) const { return p[i + ido * (j + radix * k)]; }
};

// (re, im) = conj(w) * (xr + i xi), the twiddle step of every forward pass.
template <typename T>
inline void conj_mul(float wr, float wi, T xr, T xi, T& re, T& im) {
  // The signs are those of the conjugate: w = (0, 1) and x = (1, 0) give (0, -1), that is -i. The
  // tables hold positive angles, so this is where the forward direction comes from.
  re = wr * xr + wi * xi;
  im = wr * xi - wi * xr;
}

}  // namespace

// Joins, for each k, two half-complex spectra of length ido into one of length 2*ido. In such a
// spectrum index 0 is the real constant term, indices (2m-1, 2m) are the real and imaginary parts
// of harmonic m, and an even length ends with a purely real middle harmonic. The three loops
// handle these three kinds of input.
template <typename T>
void forward_pass_2(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                    const float* __restrict twiddle) {
  const ForwardIn<T> x{in, ido, l1};
  const ForwardOut<T> y{out, ido, 2};
  for (std::size_t k = 0; k < l1; ++k) {
    // Constant terms need no twiddle. Their sum is harmonic 0 and their difference harmonic ido,
    // the last slot of the doubled spectrum; with ido = 1, inputs 5 and 3 give 8 and 2.
    y(0, 0, k) = x(0, k, 0) + x(0, k, 1);
    y(ido - 1, 1, k) = x(0, k, 0) - x(0, k, 1);
  }
  if (ido % 2 == 0) {
    for (std::size_t k = 0; k < l1; ++k) {
      // At the middle harmonic the twiddle is exactly -i, so a - i*b has real part a and imaginary
      // part -b, and no table entry is read. With ido = 2 one output row is [a0+b0, a1, -b1,
      // a0-b0].
      y(0, 1, k) = -x(ido - 1, k, 1);
      y(ido - 1, 0, k) = x(ido - 1, k, 0);
    }
  }
  if (ido <= 2) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      // The mirrored index fills the odd block from its far end. With ido = 5, i = 2 and 4 write
      // the pairs (2, 3) and (0, 1) there, leaving slot 4 to the value stored by the first loop.
      const std::size_t ic = ido - i;
      T tr2, ti2;
      conj_mul(twiddle[i - 2], twiddle[i - 1], x(i - 1, k, 1), x(i, k, 1), tr2, ti2);
      y(i - 1, 0, k) = x(i - 1, k, 0) + tr2;
      y(ic - 1, 1, k) = x(i - 1, k, 0) - tr2;
      y(i, 0, k) = ti2 + x(i, k, 0);
      // The difference belongs to harmonic ido + i/2, but the slot is that of ido - i/2. For real
      // input those two are conjugates, hence the reversed sign of the imaginary part.
      y(ic, 1, k) = ti2 - x(i, k, 0);
    }
  }
}

template <typename T>
void forward_pass_3(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                    const float* __restrict twiddle) {
  const ForwardIn<T> x{in, ido, l1};
  const ForwardOut<T> y{out, ido, 3};
  const float* w1 = twiddle;
  // Twiddle rows are ido - 1 floats apart, one row for each input block after block 0. With ido =
  // 1 both pointers coincide and neither is read.
  const float* w2 = twiddle + (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    const T cr2 = x(0, k, 1) + x(0, k, 2);
    y(0, 0, k) = x(0, k, 0) + cr2;
    // Together with the next line this gives harmonic ido, whose real part ends block 1 and whose
    // imaginary part starts block 2. Inputs 1, 2, 4 with ido = 1 give 7, -2 and about 1.732.
    y(0, 2, k) = kSin2Pi3 * (x(0, k, 2) - x(0, k, 1));
    y(ido - 1, 1, k) = x(0, k, 0) + kCos2Pi3 * cr2;
  }
  // This pass needs an odd ido: the pairs below then cover indices 1 to ido - 1. There is no
  // branch for the lone last element an even ido would have, unlike in the radix 2 and 4 passes.
  if (ido == 1) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      T dr2, di2, dr3, di3;
      conj_mul(w1[i - 2], w1[i - 1], x(i - 1, k, 1), x(i, k, 1), dr2, di2);
      conj_mul(w2[i - 2], w2[i - 1], x(i - 1, k, 2), x(i, k, 2), dr3, di3);
      const T cr2 = dr2 + dr3;
      const T ci2 = di2 + di3;
      y(i - 1, 0, k) = x(i - 1, k, 0) + cr2;
      y(i, 0, k) = x(i, k, 0) + ci2;
      const T tr2 = x(i - 1, k, 0) + kCos2Pi3 * cr2;
      const T ti2 = x(i, k, 0) + kCos2Pi3 * ci2;
      // Multiplying a difference by -i swaps its parts, so the real term uses the imaginary
      // difference and the imaginary term the real difference with its sign reversed.
      const T tr3 = kSin2Pi3 * (di2 - di3);
      const T ti3 = kSin2Pi3 * (dr3 - dr2);
      y(i - 1, 2, k) = tr2 + tr3;
      y(ic - 1, 1, k) = tr2 - tr3;
      y(i, 2, k) = ti3 + ti2;
      y(ic, 1, k) = ti3 - ti2;
    }
  }
}

template <typename T>
void forward_pass_4(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                    const float* __restrict twiddle) {
  const ForwardIn<T> x{in, ido, l1};
  const ForwardOut<T> y{out, ido, 4};
  const float* w1 = twiddle;
  const float* w2 = twiddle + (ido - 1);
  const float* w3 = twiddle + 2 * (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    const T tr1 = x(0, k, 3) + x(0, k, 1);
    // This is the imaginary part of harmonic ido; its real part goes to the end of block 1. With
    // ido = 1, inputs 1, 2, 3, 4 give the output 10, -2, 2, -2.
    y(0, 2, k) = x(0, k, 3) - x(0, k, 1);
    const T tr2 = x(0, k, 0) + x(0, k, 2);
    y(ido - 1, 1, k) = x(0, k, 0) - x(0, k, 2);
    y(0, 0, k) = tr2 + tr1;
    y(ido - 1, 3, k) = tr2 - tr1;
  }
  if (ido % 2 == 0) {
    for (std::size_t k = 0; k < l1; ++k) {
      // For even ido the last inputs have twiddles at multiples of 45 degrees, so one constant
      // replaces the table. The results are harmonics ido/2 and 3*ido/2, each split across a block
      // boundary. The column loop below stops short of these slots.
      const T ti1 = -kSqrtHalf * (x(ido - 1, k, 1) + x(ido - 1, k, 3));
      const T tr1 = kSqrtHalf * (x(ido - 1, k, 1) - x(ido - 1, k, 3));
      y(ido - 1, 0, k) = x(ido - 1, k, 0) + tr1;
      y(ido - 1, 2, k) = x(ido - 1, k, 0) - tr1;
      y(0, 3, k) = ti1 + x(ido - 1, k, 2);
      y(0, 1, k) = ti1 - x(ido - 1, k, 2);
    }
  }
  if (ido <= 2) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      T cr2, ci2, cr3, ci3, cr4, ci4;
      conj_mul(w1[i - 2], w1[i - 1], x(i - 1, k, 1), x(i, k, 1), cr2, ci2);
      conj_mul(w2[i - 2], w2[i - 1], x(i - 1, k, 2), x(i, k, 2), cr3, ci3);
      conj_mul(w3[i - 2], w3[i - 1], x(i - 1, k, 3), x(i, k, 3), cr4, ci4);
      const T tr1 = cr4 + cr2;
      const T tr4 = cr4 - cr2;
      const T ti1 = ci2 + ci4;
      const T ti4 = ci2 - ci4;
      const T tr2 = x(i - 1, k, 0) + cr3;
      const T tr3 = x(i - 1, k, 0) - cr3;
      const T ti2 = x(i, k, 0) + ci3;
      const T ti3 = x(i, k, 0) - ci3;
      y(i - 1, 0, k) = tr2 + tr1;
      // Sums without the -i factor feed harmonics i/2 and, mirrored, 2*ido - i/2. The cross terms
      // tr4 and ti4 feed ido + i/2 and ido - i/2. Swapping blocks 1 and 3 would misplace the
      // frequencies while the values stayed plausible.
      y(ic - 1, 3, k) = tr2 - tr1;
      y(i, 0, k) = ti1 + ti2;
      y(ic, 3, k) = ti1 - ti2;
      y(i - 1, 2, k) = tr3 + ti4;
      y(ic - 1, 1, k) = tr3 - ti4;
      y(i, 2, k) = tr4 + ti3;
      y(ic, 1, k) = tr4 - ti3;
    }
  }
}

// Folds inputs 1 with 4 and 2 with 3, so that sums meet only cosines and differences only sines.
// As in the radix 3 pass, ido must be odd, because a lone last element is not handled.
template <typename T>
void forward_pass_5(std::size_t ido, std::size_t l1, const T* __restrict in, T* __restrict out,
                    const float* __restrict twiddle) {
  const ForwardIn<T> x{in, ido, l1};
  const ForwardOut<T> y{out, ido, 5};
  const float* w1 = twiddle;
  const float* w2 = twiddle + (ido - 1);
  const float* w3 = twiddle + 2 * (ido - 1);
  const float* w4 = twiddle + 3 * (ido - 1);
  for (std::size_t k = 0; k < l1; ++k) {
    const T cr2 = x(0, k, 4) + x(0, k, 1);
    const T ci5 = x(0, k, 4) - x(0, k, 1);
    const T cr3 = x(0, k, 3) + x(0, k, 2);
    const T ci4 = x(0, k, 3) - x(0, k, 2);
    y(0, 0, k) = x(0, k, 0) + cr2 + cr3;
    y(ido - 1, 1, k) = x(0, k, 0) + kCos2Pi5 * cr2 + kCos4Pi5 * cr3;
    y(0, 2, k) = kSin2Pi5 * ci5 + kSin4Pi5 * ci4;
    y(ido - 1, 3, k) = x(0, k, 0) + kCos4Pi5 * cr2 + kCos2Pi5 * cr3;
    // The minus sign comes from harmonic 2*ido, where the second pair has the angle 8*pi/5: its
    // sine is -sin(2*pi/5), while its cosine equals cos(2*pi/5), as used in the line above.
    y(0, 4, k) = kSin4Pi5 * ci5 - kSin2Pi5 * ci4;
  }
  if (ido == 1) return;
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 2; i < ido; i += 2) {
      const std::size_t ic = ido - i;
      T dr2, di2, dr3, di3, dr4, di4, dr5, di5;
      conj_mul(w1[i - 2], w1[i - 1], x(i - 1, k, 1), x(i, k, 1), dr2, di2);
      conj_mul(w2[i - 2], w2[i - 1], x(i - 1, k, 2), x(i, k, 2), dr3, di3);
      conj_mul(w3[i - 2], w3[i - 1], x(i - 1, k, 3), x(i, k, 3), dr4, di4);
      conj_mul(w4[i - 2], w4[i - 1], x(i - 1, k, 4), x(i, k, 4), dr5, di5);
      const T cr2 = dr2 + dr5;
      // The names cross over: ci5 and ci4 hold differences of real parts and cr5 and cr4
      // differences of imaginary parts, because the later factor -i exchanges them.
      const T ci5 = dr5 - dr2;
      const T ci2 = di2 + di5;
      const T cr5 = di2 - di5;
      const T cr3 = dr3 + dr4;
      const T ci4 = dr4 - dr3;
      const T ci3 = di3 + di4;
      const T cr4 = di3 - di4;
      y(i - 1, 0, k) = x(i - 1, k, 0) + cr2 + cr3;
      y(i, 0, k) = x(i, k, 0) + ci2 + ci3;
      const T tr2 = x(i - 1, k, 0) + kCos2Pi5 * cr2 + kCos4Pi5 * cr3;
      const T ti2 = x(i, k, 0) + kCos2Pi5 * ci2 + kCos4Pi5 * ci3;
      const T tr3 = x(i - 1, k, 0) + kCos4Pi5 * cr2 + kCos2Pi5 * cr3;
      const T ti3 = x(i, k, 0) + kCos4Pi5 * ci2 + kCos2Pi5 * ci3;
      const T tr5 = kSin2Pi5 * cr5 + kSin4Pi5 * cr4;
      const T ti5 = kSin2Pi5 * ci5 + kSin4Pi5 * ci4;
      const T tr4 = kSin4Pi5 * cr5 - kSin2Pi5 * cr4;
      const T ti4 = kSin4Pi5 * ci5 - kSin2Pi5 * ci4;
      y(i - 1, 2, k) = tr2 + tr5;
      y(ic - 1, 1, k) = tr2 - tr5;
      y(i, 2, k) = ti5 + ti2;
      y(ic, 1, k) = ti5 - ti2;
      y(i - 1, 4, k) = tr3 + tr4;
      y(ic - 1, 3, k) = tr3 - tr4;
      y(i, 4, k) = ti4 + ti3;
      y(ic, 3, k) = ti4 - ti3;
    }
  }
}

// General odd radix p (used for 7). Works in place on `in` as far as it can:
// the twiddled and symmetrised inputs are formed in `in`, the p-point real DFT
// sums are accumulated into `out`, and the half-complex result is written back
// to `in`, in output layout.
template <typename T>
void forward_pass_general(std::size_t ido, std::size_t radix, std::size_t l1, T* __restrict in,
                          T* __restrict out, const float* __restrict twiddle, const float* __restrict roots) {
  // For radix 7 half is 4 and the pairs are (1, 6), (2, 5) and (3, 4). The radix must be odd and
  // at least 5, since the DFT loop below uses pairs 1 and 2 unconditionally; ido must be odd too.
  const std::size_t half = (radix + 1) / 2;  // j = 1 .. half-1 pairs with jc = radix - j
  const std::size_t idl1 = ido * l1;
  // Views: c1 = `in` in input layout, c2/ch2 = `in`/`out` as rows of idl1,
  // ch = `out` in input layout, cc = `in` in output layout.
  auto c1 = [=](std::size_t i, std::size_t k, std::size_t j) -> T& { return in[i + ido * (k + l1 * j)]; };
  auto c2 = [=](std::size_t ik, std::size_t j) -> T& { return in[ik + idl1 * j]; };
  auto ch2 = [=](std::size_t ik, std::size_t j) -> T& { return out[ik + idl1 * j]; };
  auto ch = [=](std::size_t i, std::size_t k, std::size_t j) -> T { return out[i + ido * (k + l1 * j)]; };
  auto cc = [=](std::size_t i, std::size_t j, std::size_t k) -> T& { return in[i + ido * (j + radix * k)]; };

  // Twiddle the inputs of blocks j and jc and fold them into their sum and
  // difference (a = x_j, b = x_jc, both multiplied by conj(w)).
  if (ido > 1) {
    for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
      const float* wj = twiddle + (j - 1) * (ido - 1);
      const float* wjc = twiddle + (jc - 1) * (ido - 1);
      for (std::size_t k = 0; k < l1; ++k) {
        for (std::size_t i = 1, t = 0; i + 1 < ido; i += 2, t += 2) {
          const T t1 = c1(i, k, j), t2 = c1(i + 1, k, j);
          const T t3 = c1(i, k, jc), t4 = c1(i + 1, k, jc);
          const T x1 = wj[t] * t1 + wj[t + 1] * t2;
          const T x2 = wj[t] * t2 - wj[t + 1] * t1;
          const T x3 = wjc[t] * t3 + wjc[t + 1] * t4;
          const T x4 = wjc[t] * t4 - wjc[t + 1] * t3;
          // Row j receives a + b and row jc receives -i*(a - b), with real part x2 - x4 and
          // imaginary part x3 - x1. With the factor -i already applied, the DFT below needs only
          // real multiplications. All four inputs were copied first because the results overwrite
          // them.
          c1(i, k, j) = x1 + x3;
          c1(i, k, jc) = x2 - x4;
          c1(i + 1, k, j) = x2 + x4;
          c1(i + 1, k, jc) = x3 - x1;
        }
      }
    }
  }
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    for (std::size_t k = 0; k < l1; ++k) {
      const T t1 = c1(0, k, j), t2 = c1(0, k, jc);
      // Index 0 is purely real and has no twiddle, so it is folded separately, also when ido = 1.
      // The stored t2 - t1 is the imaginary part of -i*(t1 - t2).
      c1(0, k, j) = t1 + t2;
      c1(0, k, jc) = t2 - t1;
    }
  }

  // Real DFT of length p over the folded blocks: row l gets the cosine sums,
  // row lc the sine sums. The root index l*j is reduced mod p as it goes.
  for (std::size_t l = 1, lc = radix - 1; l < half; ++l, --lc) {
    // Real and imaginary slots get the same real factors, so each block can be treated as one flat
    // row of idl1 elements. The index 2*l is at most radix - 1 and needs no reduction yet.
    for (std::size_t ik = 0; ik < idl1; ++ik) {
      ch2(ik, l) = c2(ik, 0) + roots[2 * l] * c2(ik, 1) + roots[4 * l] * c2(ik, 2);
      ch2(ik, lc) = roots[2 * l + 1] * c2(ik, radix - 1) + roots[4 * l + 1] * c2(ik, radix - 2);
    }
    std::size_t angle = 2 * l;
    for (std::size_t j = 3, jc = radix - 3; j < half; ++j, --jc) {
      // Both terms are below radix, so one subtraction suffices. For radix 7 and l = 3, angle
      // starts at 6, and j = 3 gives 9 - 7 = 2, which is 3*3 mod 7.
      angle += l;
      if (angle >= radix) angle -= radix;
      const float ar = roots[2 * angle], ai = roots[2 * angle + 1];
      for (std::size_t ik = 0; ik < idl1; ++ik) {
        ch2(ik, l) += ar * c2(ik, j);
        ch2(ik, lc) += ai * c2(ik, jc);
      }
    }
  }
  // Row 0 is the plain sum of block 0 and the folded sums. It has to be finished before the
  // scatter starts, because that overwrites `in`, which c2 still reads here.
  for (std::size_t ik = 0; ik < idl1; ++ik) ch2(ik, 0) = c2(ik, 0);
  for (std::size_t j = 1; j < half; ++j) {
    for (std::size_t ik = 0; ik < idl1; ++ik) ch2(ik, 0) += c2(ik, j);
  }

  // Scatter into half-complex output order, back in `in`.
  for (std::size_t k = 0; k < l1; ++k) {
    for (std::size_t i = 0; i < ido; ++i) cc(i, 0, k) = ch(i, k, 0);
  }
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    const std::size_t j2 = 2 * j - 1;
    for (std::size_t k = 0; k < l1; ++k) {
      // Harmonic j*ido straddles two blocks: its real part ends block 2j-1 and its imaginary part
      // starts block 2j. For radix 7 the block pairs are (1, 2), (3, 4) and (5, 6).
      cc(ido - 1, j2, k) = ch(0, k, j);
      cc(0, j2 + 1, k) = ch(0, k, jc);
    }
  }
  if (ido == 1) return;
  for (std::size_t j = 1, jc = radix - 1; j < half; ++j, --jc) {
    const std::size_t j2 = 2 * j - 1;
    for (std::size_t k = 0; k < l1; ++k) {
      for (std::size_t i = 1; i + 1 < ido; i += 2) {
        // Here i points at the real part of a pair, not the imaginary part as in the fixed-radix
        // passes, hence the extra 2. With ido = 5, i = 1 and 3 give ic = 2 and 0, leaving slot 4
        // to the loop above.
        const std::size_t ic = ido - i - 2;
        cc(i, j2 + 1, k) = ch(i, k, j) + ch(i, k, jc);
        cc(ic, j2, k) = ch(i, k, j) - ch(i, k, jc);
        cc(i + 1, j2 + 1, k) = ch(i + 1, k, j) + ch(i + 1, k, jc);
        // Block 2j-1 holds harmonic j*ido - (i+1)/2 as a conjugate, so this imaginary part is sine
        // row minus cosine row, while block 2j takes their sum.
        cc(ic + 1, j2, k) = ch(i + 1, k, jc) - ch(i + 1, k, j);
      }
    }
  }
}


// The passes for one transform and for FFT_LANES transforms in lanes.
template void forward_pass_2<float>(std::size_t, std::size_t, const float*, float*, const float*);
// The header only declares the templates, so other translation units can link only to the types
// instantiated here. A further element type needs its own five lines.
template void forward_pass_3<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void forward_pass_4<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void forward_pass_5<float>(std::size_t, std::size_t, const float*, float*, const float*);
template void forward_pass_general<float>(std::size_t, std::size_t, std::size_t, float*, float*, const float*, const float*);
// With a vector type, arithmetic works lane by lane and a float factor applies to every lane, so
// the same pass bodies serve with one shared twiddle table.
template void forward_pass_2<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void forward_pass_3<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void forward_pass_4<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void forward_pass_5<FftLanes>(std::size_t, std::size_t, const FftLanes*, FftLanes*, const float*);
template void forward_pass_general<FftLanes>(std::size_t, std::size_t, std::size_t, FftLanes*, FftLanes*, const float*, const float*);

}  // namespace valtrea::fft_detail
