// The table of vector kernels: one per instruction set, each filled by the one
// kernel text (kernels_arch.h) compiled for that set (kernels_avx.cpp: AVX +
// FMA + F16C, 8 lanes; kernels_avx512.cpp: AVX-512F, 16 lanes). The process
// uses the table that kernel_select.h chose once from the processor probe;
// callers go through dense.h, conv_ring.h and activations.h and never see it.
//
// Both tables give every output the same bits: each output is the same chain
// of operations in the same order (a dense output the fused multiply-adds of
// its row in input order, a depthwise channel its taps in ascending order, an
// activation the same steps per lane); lanes never mix. Only the speed differs.
//
// The dense and depthwise kernels come once per shape the models use, with
// the sizes known at compile time (loops and offsets fixed as when the kernels
// were inlined into the models), and once with the sizes given at run time
// for any other shape (tests, new layers), with the same bits.
//
// Nothing here is code: this header is included by both sets' translation
// units and by baseline code.
#pragma once

#include <cstddef>

#include "core/constants.h"

namespace valtrea {

// Dense shapes (outputs, inputs) of the models' layers.
struct DenseShape {
  int outputs;
  int inputs;
};
inline constexpr DenseShape DENSE_SHAPES[] = {
    {64, 32},    // phone feature encoder, layer 1
    {128, 64},         // layer 2
    {256, 128},        // layer 3
    {256, 256},        // layers 4, 5; phone projection, convolution and head; pitch; waveform trunk and branches
    {768, 256},        // phone recurrent gates; 768-channel expansions (phone, waveform)
    {256, 768},        // their contractions
    {256, 4},          // waveform conditioning: pitch features
    {512, 256},        // waveform heads (pulse, filter)
    {192, 192},        // pitch network
    {192, 256},        // pitch lag branch
    {576, 192},        // pitch expansions
    {192, 576},        // pitch contractions
    {384, 192},        // pitch head
};
inline constexpr std::size_t DENSE_SHAPE_COUNT = sizeof(DENSE_SHAPES) / sizeof(DENSE_SHAPES[0]);

// Depthwise shapes (taps, channels) of the residual blocks.
struct DepthwiseShape {
  int taps;
  int channels;
};
inline constexpr DepthwiseShape DEPTHWISE_SHAPES[] = {
    {17, 256},  // phone
    {33, 192},  // pitch
    {33, 256},  // waveform
};
inline constexpr std::size_t DEPTHWISE_SHAPE_COUNT = sizeof(DEPTHWISE_SHAPES) / sizeof(DEPTHWISE_SHAPES[0]);

// Index of a shape in its list, -1 if absent (then the run-time-size kernel
// runs). Evaluated at compile time where the callers ask (constexpr rather
// than consteval: Clang 14 refuses a consteval call on template parameters).
constexpr int dense_shape_index(int outputs, int inputs) {
  for (std::size_t s = 0; s < DENSE_SHAPE_COUNT; ++s) {
    if (DENSE_SHAPES[s].outputs == outputs && DENSE_SHAPES[s].inputs == inputs) return static_cast<int>(s);
  }
  return -1;
}
constexpr int depthwise_shape_index(int taps, int channels) {
  for (std::size_t s = 0; s < DEPTHWISE_SHAPE_COUNT; ++s) {
    if (DEPTHWISE_SHAPES[s].taps == taps && DEPTHWISE_SHAPES[s].channels == channels) return static_cast<int>(s);
  }
  return -1;
}

struct Kernels {
  const char* name;  // "avx" or "avx512"

  // y[r][0..O) += W x[r] for r < n (any n >= 0), W blocked-32 [O][I] (dense.h);
  // one pass over W for all n. No x[r] may overlap any y[s].
  void (*dense[DENSE_SHAPE_COUNT])(const half* W, int n, const float* const* x, float* const* y) noexcept;
  void (*dense_any)(const half* W, int O, int I, int n, const float* const* x, float* const* y) noexcept;

  // out[c] = bias[c] + sum_k w[k * C + c] taps[k][c] for c < C, taps ascending
  // (conv_ring.h); C a multiple of 8.
  void (*depthwise[DEPTHWISE_SHAPE_COUNT])(const half* w, const half* bias, const float* const* taps,
                                           float* out) noexcept;
  void (*depthwise_any)(const half* w, const half* bias, int K, int C, const float* const* taps, float* out) noexcept;

  // In place over n floats (activations.h); layer_norm over v[r][0..n) for
  // r < count (any count >= 0), each vector normalised on its own.
  void (*layer_norm)(int count, float* const* v, int n, const half* gamma, const half* beta) noexcept;
  void (*gelu_tanh)(float* v, int n) noexcept;
  // The faithfully rounded single-precision tanh that gelu_tanh uses.
  void (*tanh_faithful)(float* v, int n) noexcept;
};

namespace avx {
extern const Kernels TABLE;
}
namespace avx512 {
extern const Kernels TABLE;
}

// The table this process uses (kernel_select.h), decided on first use.
const Kernels& kernels() noexcept;

}  // namespace valtrea
