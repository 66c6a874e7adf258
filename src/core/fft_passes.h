// The radix passes of the real FFT (FFTPACK's radf*/radb* family), used only
// by RealFft::execute.
//
// Each pass works on a sequence viewed as l1 transforms of `radix` blocks of
// `ido` floats. The forward passes read in[i + ido*(k + l1*j)] and write the
// half-complex butterflies to out[i + ido*(j + radix*k)]; the backward passes
// do the reverse. `twiddle` holds (radix-1) rows of (ido-1) floats, row j-1
// holding the (cos, sin) pairs of the angles 2*pi*j*l1*i/n, i = 1 ..
// (ido-1)/2 (it is not read when ido = 1). `in` and `out` never overlap.
//
// The general odd-radix passes also use `roots`: 2*radix floats, the (cos,
// sin) pairs of 2*pi*m/radix, m = 0 .. radix-1. They work partly in place:
// the forward one leaves its result in `in` (using `out` as scratch), the
// backward one leaves it in `out` (overwriting `in` on the way).
#pragma once

#include <cstddef>

#include "core/fft.h"

namespace valtrea::fft_detail {

// FFT_LANES transforms side by side, one per lane (fft.h): each lane's values
// go through exactly the operations of one transform's.
typedef float FftLanes __attribute__((vector_size(4 * FFT_LANES)));

// T is float (one transform) or FftLanes; the twiddles and roots are shared.
template <typename T>
void forward_pass_2(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void forward_pass_3(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void forward_pass_4(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void forward_pass_5(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void forward_pass_general(std::size_t ido, std::size_t radix, std::size_t l1, T* in, T* out, const float* twiddle,
                          const float* roots);

template <typename T>
void backward_pass_2(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void backward_pass_3(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void backward_pass_4(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void backward_pass_5(std::size_t ido, std::size_t l1, const T* in, T* out, const float* twiddle);
template <typename T>
void backward_pass_general(std::size_t ido, std::size_t radix, std::size_t l1, T* in, T* out, const float* twiddle,
                           const float* roots);

// Butterfly constants, single precision.
inline constexpr float kSqrtHalf = 0.707106781186547524400844362104849f;   // cos(pi/4)
inline constexpr float kSqrt2 = 1.414213562373095048801688724209698f;      // 2 cos(pi/4)
inline constexpr float kCos2Pi3 = -0.5f;                                      // cos(2pi/3)
inline constexpr float kSin2Pi3 = 0.8660254037844386467637231707529362f;    // sin(2pi/3)
inline constexpr float kCos2Pi5 = 0.3090169943749474241022934171828191f;    // cos(2pi/5)
inline constexpr float kSin2Pi5 = 0.9510565162951535721164393333793821f;    // sin(2pi/5)
inline constexpr float kCos4Pi5 = -0.8090169943749474241022934171828191f;   // cos(4pi/5)
inline constexpr float kSin4Pi5 = 0.5877852522924731291687059546390728f;    // sin(4pi/5)

}  // namespace valtrea::fft_detail
