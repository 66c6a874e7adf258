// The residual block every model's network is built of, for n streams:
//   v = u + W2 GELU(W1 N(dwconv_K(u)) + b1) + b2
// with a K-tap depthwise causal convolution over C channels, N the unscaled
// layer normalisation (or the identity where a network has none), an
// expansion to E channels, and the output added to the block input u.
// Include only from AVX translation units.
#pragma once

#include <immintrin.h>

#include "core/activations.h"
#include "core/batch.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/residual_state.h"

namespace valtrea {

// Runs one block of n streams (n <= BATCH_MAX), stream r on the C-float frame
// u[r] (which must not alias any block state) with state s[r]; stream r's
// output is s[r]->out, valid until the block runs again. Params is the
// block's parameter record, in file order: dw_weight (tap-major, k * C + c),
// dw_bias, pw1_weight and pw2_weight (blocked-32) and their biases. Each
// matrix is read once for all n; every stream gets the bits it would get alone.
//
// next, if not null, holds the states of the block that runs next on the
// same streams: stream r's GELU fetches the frames that next[r]'s depthwise
// step will read. A hop's rings (half a megabyte a stream) have left the
// core's caches since the last hop, and the depthwise steps would wait for
// them; GELU keeps the arithmetic units busy and leaves the loads idle.
template <int K, int C, int E, typename Params>
void residual_block_batch(const Params& p, int n, ResidualState<K, C, E>* const* s, const float* const* u,
                          bool normalised, ResidualState<K, C, E>* const* next = nullptr) noexcept {
  using State = ResidualState<K, C, E>;
  const auto d = batch_rows(s, n, [](State& b) { return b.dw_ring.out; });
  const auto hidden = batch_rows(s, n, [](State& b) { return b.hidden; });
  const auto v = batch_rows(s, n, [](State& b) { return b.out; });
  for (int r = 0; r < n; ++r) depthwise_step<K, C>(p.dw_weight, p.dw_bias, u[r], s[r]->dw_ring);
  if (normalised) layer_norm_batch(n, d.data(), C, nullptr, nullptr);
  dense_bias_batch<E, C>(p.pw1_weight, p.pw1_bias, n, d.data(), hidden.data());
  // In pieces of 6 vectors of 16 lanes, each followed by its share of the
  // next ring's lines, so that the loads spread over the GELU's time.
  constexpr int PIECE = 96;
  constexpr int PIECES = (E + PIECE - 1) / PIECE;
  for (int r = 0; r < n; ++r) {
    if (next == nullptr) {
      gelu_tanh(hidden[r], E);
      continue;
    }
    for (int q = 0; q < PIECES; ++q) {
      gelu_tanh(hidden[r] + PIECE * q, E - PIECE * q < PIECE ? E - PIECE * q : PIECE);
      prefetch_frames(next[r]->dw_ring, q, PIECES);
    }
  }
  dense_bias_batch<C, E>(p.pw2_weight, p.pw2_bias, n, hidden.data(), v.data());
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < C; c += 8) {
      _mm256_store_ps(v[r] + c, _mm256_add_ps(_mm256_load_ps(v[r] + c), _mm256_loadu_ps(u[r] + c)));
    }
  }
}

}  // namespace valtrea
