// The per-stream state of a residual block (core/residual_block.h), apart
// from the block's AVX code so that context layouts can be read anywhere.
#pragma once

#include "core/conv_ring.h"

namespace valtrea {

// Per-stream state of one block. Only the ring's frames and index carry over
// between hops (the ring remembers the block input u, not the normalised
// frame); hidden, the ring output and out are rewritten every hop.
template <int K, int C, int E>
struct alignas(64) ResidualState {
  ConvRing<K, C> dw_ring;
  alignas(64) float hidden[E];
  alignas(64) float out[C];  // the block's output frame
};

}  // namespace valtrea
