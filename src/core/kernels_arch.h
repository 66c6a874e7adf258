// The one text of the vector kernels, written once over vectors of LANES
// floats. Each instruction set's translation unit includes its vector
// operations (vec_avx.h, vec_avx512.h), defines VALTREA_ARCH as their
// namespace and includes this file, which defines that set's Kernels TABLE
// (kernels.h). Include from nowhere else.
//
// The loops over rows are forced inline into their callers, as they were when
// the kernels were templates inlined into the models: a call per group of
// vectors cost several percent of a batch on weights in cache.
//
// Everything here sits in namespace valtrea::VALTREA_ARCH, most of it with
// internal linkage, and uses nothing but intrinsics and the set's own vector
// operations: no function defined here can be shared between the sets, so no
// 512-bit instruction can reach code that a processor without AVX-512 runs.
//
// The arithmetic of every output is fixed by the text, not by the set:
//  - dense: y[o] = fma(x[I-1], W[o][I-1], ... fma(x[0], W[o][0], y[o])), one
//    chain of fused multiply-adds in input order per output;
//  - depthwise: out[c] = fma(w[K-1][c], x_{K-1}[c], ... fma(w[0][c], x_0[c], bias[c]));
//  - activations: the same operations per lane (tanh in double, see below).
// LANES, and the schedule constants of the set (how many blocks, vectors or
// channels run side by side), change only the speed.
#ifndef VALTREA_ARCH
#error "define VALTREA_ARCH and include the instruction set's vector operations first"
#endif

#include <immintrin.h>

#include <cmath>
#include <utility>

#include "core/constants.h"
#include "core/kernels.h"

namespace valtrea::VALTREA_ARCH {
namespace {

// A size fixed at compile time that reads as an int: the kernels below take
// their sizes as a template type, so that one text serves the fixed shapes of
// the models (Fixed<N>: loops and offsets are constants, as when the kernels
// were inlined into the models) and any other shape (int).
template <int N>
struct Fixed {
  constexpr operator int() const noexcept { return N; }
};

// One lane's operations, for tails shorter than a vector; they round as a lane does.
inline float widen_one(half h) noexcept { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h))); }
inline float fma_one(float a, float b, float c) noexcept {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// ------------------------------------------------------------------- dense
// Blocked-32 weights (dense.h): the 32 outputs of a block take 32 / LANES
// vectors, and row i of a block is 64 bytes, one cache line.
constexpr int BLOCK_VECTORS = 32 / LANES;

// How far ahead of the multiply-adds the weights are prefetched, in rows of
// 64 bytes summed over the streams that a kernel reads side by side: a chain
// of models holds more weights than a core's L2, so a hop's weights come from
// the shared last-level cache or from memory, and only many reads in flight
// keep up with the multiply-adds. 256 rows (16 KB) measured best for both
// kernel sets on a Zen 5 core with a loaded L3: on one stream of the chain
// they took 11 % (16 lanes, 4 streams of 64 rows) and 33 % (8 lanes,
// 2 streams of 128) off the old 32 rows per stream, and 12-16 % off a batch
// of 8 (one stream of 256); 128 was slower, 384 no faster on the batch and
// slower alone (24 KB in flight evicts its own lines from a 48 KB L1).
// The distance is a budget in bytes, not per stream, because what bounds it
// is the L1 that the lines land in. 16 KB is half of a 32 KB L1, the
// smallest of the cores these kernels target (Intel's AVX-512 server cores
// before Ice Lake, the 2-core cloud machines included; Haswell onwards and
// Zen 1 to 4 for the 8-lane set; only AMD's Piledriver and Steamroller had
// 16 KB, where the distance costs speed, never results), so no line is
// evicted before its use there either; and at the 20-80 GB/s that one core
// consumes, 16 KB is 200-800 ns of work ahead, more than a read from memory
// takes, so it also covers slower cores and busier memory.
constexpr int PREFETCH_AHEAD_ROWS = 256;

// NB consecutive blocks of 32 outputs (W at the first block's weights, y at
// its outputs): NB * BLOCK_VECTORS independent chains of fused multiply-adds
// hide each other's latency; each block's weights are one sequential stream.
template <int NB, class In>
[[gnu::always_inline]] inline void dense_blocks(const half* W, In I, const float* x, float* y) noexcept {
  Floats a[NB][BLOCK_VECTORS];
  for (int j = 0; j < NB; ++j) {
    for (int q = 0; q < BLOCK_VECTORS; ++q) a[j][q] = load(y + 32 * j + LANES * q);
  }
  const long stride = static_cast<long>(I) * 32;
  constexpr int PREFETCH_ROWS = PREFETCH_AHEAD_ROWS / NB;
  for (int i = 0; i < I; ++i) {
    const Floats xi = broadcast(x + i);
    for (int j = 0; j < NB; ++j) {
      const half* row = W + j * stride + 32 * i;
      // Near the end of its block, stream j runs on into stream j of the
      // next group of NB blocks, so that group starts with its rows at hand.
      const long ahead = 32 * PREFETCH_ROWS + (i + PREFETCH_ROWS < I ? 0 : (NB - 1) * stride);
      _mm_prefetch(reinterpret_cast<const char*>(row + ahead), _MM_HINT_T0);
      for (int q = 0; q < BLOCK_VECTORS; ++q) a[j][q] = fmadd(xi, widen(row + LANES * q), a[j][q]);
    }
  }
  for (int j = 0; j < NB; ++j) {
    for (int q = 0; q < BLOCK_VECTORS; ++q) store(y + 32 * j + LANES * q, a[j][q]);
  }
}

// y += W x for one vector: DENSE_BLOCKS blocks side by side, then fewer.
template <class Out, class In>
inline void dense_one(const half* W, Out O, In I, const float* x, float* y) noexcept {
  static_assert(DENSE_BLOCKS == 2 || DENSE_BLOCKS == 4);
  const int blocks = O / 32;
  const long block_halves = static_cast<long>(I) * 32;
  int b = 0;
  if constexpr (DENSE_BLOCKS == 4) {
    for (; b + 4 <= blocks; b += 4) dense_blocks<4>(W + b * block_halves, I, x, y + 32 * b);
  }
  for (; b + 2 <= blocks; b += 2) dense_blocks<2>(W + b * block_halves, I, x, y + 32 * b);
  if (b < blocks) dense_blocks<1>(W + b * block_halves, I, x, y + 32 * b);
}

// G vectors (inputs x[g], outputs y[g] + offset) through Q * LANES outputs of
// one block (W at the block's row 0, plus the pass's offset within a row).
// Each row's weights are widened once and used for all G vectors.
template <int G, int Q, class In>
[[gnu::always_inline]] inline void batch_group(const half* W, In I, const float* const* x, float* const* y, int offset) noexcept {
  Floats a[G][Q];
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < Q; ++q) a[g][q] = load(y[g] + offset + LANES * q);
  }
  for (int i = 0; i < I; ++i) {
    const half* row = W + 32 * i;
    _mm_prefetch(reinterpret_cast<const char*>(row + 32 * PREFETCH_AHEAD_ROWS), _MM_HINT_T0);
    Floats w[Q];
    for (int q = 0; q < Q; ++q) w[q] = widen(row + LANES * q);
    for (int g = 0; g < G; ++g) {
      const Floats xi = broadcast(x[g] + i);
      for (int q = 0; q < Q; ++q) a[g][q] = fmadd(xi, w[q], a[g][q]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < Q; ++q) store(y[g] + offset + LANES * q, a[g][q]);
  }
}

// A pass of the batch kernel covers 2 vectors of outputs of a block.
constexpr int PASS_VECTORS = 2;
constexpr int PASS = PASS_VECTORS * LANES;
static_assert(32 % PASS == 0);

// batch_group<g, PASS_VECTORS> for g = 1 ... BATCH_GROUP.
template <int G = BATCH_GROUP, class In>
inline void batch_group_of(int g, const half* W, In I, const float* const* x, float* const* y, int offset) noexcept {
  if constexpr (G > 0) {
    if (g == G) {
      batch_group<G, PASS_VECTORS>(W, I, x, y, offset);
    } else {
      batch_group_of<G - 1>(g, W, I, x, y, offset);
    }
  }
}

// The size of group k when n vectors go in as few groups of at most
// BATCH_GROUP as possible, sized evenly: every group then has enough
// independent chains to hide the multiply-add latency (with 6 at most, 8
// vectors are 4 + 4, not 6 + 2).
inline int even_group(int n, int k) noexcept {
  const int groups = (n + BATCH_GROUP - 1) / BATCH_GROUP;
  return n / groups + (k < n % groups ? 1 : 0);
}

// y[r] += W x[r] for r < n: block by block, and within a block pass by pass,
// the vectors in even groups; the first group streams the pass's weights
// from memory, the others find them in the core's caches. One vector takes
// the kernel that runs blocks side by side; two take whole blocks at once.
template <class Out, class In>
inline void dense_batch(const half* W, Out O, In I, int n, const float* const* x, float* const* y) noexcept {
  if (n == 1) {
    dense_one(W, O, I, x[0], y[0]);
    return;
  }
  const int blocks = O / 32;
  if (n == 2) {
    for (int b = 0; b < blocks; ++b) batch_group<2, BLOCK_VECTORS>(W + static_cast<long>(b) * I * 32, I, x, y, 32 * b);
    return;
  }
  for (int b = 0; b < blocks; ++b) {
    for (int h = 0; h < 32 / PASS; ++h) {
      const half* wb = W + static_cast<long>(b) * I * 32 + PASS * h;
      const int offset = 32 * b + PASS * h;
      for (int r = 0, k = 0; r < n; ++k) {
        const int g = even_group(n, k);
        batch_group_of(g, wb, I, x + r, y + r, offset);
        r += g;
      }
    }
  }
}

template <int O, int I>
void dense_fixed(const half* W, int n, const float* const* x, float* const* y) noexcept {
  dense_batch(W, Fixed<O>{}, Fixed<I>{}, n, x, y);
}

void dense_any(const half* W, int O, int I, int n, const float* const* x, float* const* y) noexcept {
  dense_batch(W, O, I, n, x, y);
}

// --------------------------------------------------------------- depthwise
// Channels [c, c + V * LANES) for every tap: V independent chains, each tap's
// row read as one stretch.
template <int V, class Taps, class Channels>
[[gnu::always_inline]] inline void depthwise_rows(const half* w, const half* bias, Taps K, Channels C, const float* const* taps, float* out,
                           int c) noexcept {
  Floats acc[V];
  for (int j = 0; j < V; ++j) acc[j] = widen(bias + c + LANES * j);
  for (int k = 0; k < K; ++k) {
    const half* wk = w + static_cast<long>(k) * C + c;
    const float* xk = taps[k] + c;
    for (int j = 0; j < V; ++j) acc[j] = fmadd(widen(wk + LANES * j), load(xk + LANES * j), acc[j]);
  }
  for (int j = 0; j < V; ++j) store(out + c + LANES * j, acc[j]);
}

// depthwise_rows<v> for v = 1 ... DEPTHWISE_VECTORS.
template <int V = DEPTHWISE_VECTORS, class Taps, class Channels>
inline void depthwise_rows_of(int v, const half* w, const half* bias, Taps K, Channels C, const float* const* taps,
                              float* out, int c) noexcept {
  if constexpr (V > 0) {
    if (v == V) {
      depthwise_rows<V>(w, bias, K, C, taps, out, c);
    } else {
      depthwise_rows_of<V - 1>(v, w, bias, K, C, taps, out, c);
    }
  }
}

template <class Taps, class Channels>
inline void depthwise(const half* w, const half* bias, Taps K, Channels C, const float* const* taps,
                      float* out) noexcept {
  constexpr int most = DEPTHWISE_VECTORS * LANES;
  int c = 0;
  while (C - c >= LANES) {
    const int vectors = (C - c < most ? C - c : most) / LANES;
    depthwise_rows_of(vectors, w, bias, K, C, taps, out, c);
    c += vectors * LANES;
  }
  // Channels short of a whole vector: the same chain, one lane at a time.
  for (; c < C; ++c) {
    float acc = widen_one(bias[c]);
    for (int k = 0; k < K; ++k) acc = fma_one(widen_one(w[static_cast<long>(k) * C + c]), taps[k][c], acc);
    out[c] = acc;
  }
}

template <int K, int C>
void depthwise_fixed(const half* w, const half* bias, const float* const* taps, float* out) noexcept {
  depthwise(w, bias, Fixed<K>{}, Fixed<C>{}, taps, out);
}

void depthwise_any(const half* w, const half* bias, int K, int C, const float* const* taps, float* out) noexcept {
  depthwise(w, bias, K, C, taps, out);
}

// ------------------------------------------------------------- activations
// Runs a step over n floats in place, U vectors at a time (step(x) maps an
// array of U vectors in place), then one at a time. A tail shorter than a
// vector goes through a zero-padded copy, so nothing outside v[0..n) is touched.
template <int U, typename Step>
inline void apply_lanes(float* v, int n, Step step) noexcept {
  int c = 0;
  for (; c + U * LANES <= n; c += U * LANES) {
    Floats x[U];
    for (int u = 0; u < U; ++u) x[u] = load(v + c + LANES * u);
    step.template operator()<U>(x);
    for (int u = 0; u < U; ++u) store(v + c + LANES * u, x[u]);
  }
  for (; c + LANES <= n; c += LANES) {
    Floats x[1] = {load(v + c)};
    step.template operator()<1>(x);
    store(v + c, x[0]);
  }
  if (c < n) {
    alignas(64) float lanes[LANES] = {};
    for (int j = 0; c + j < n; ++j) lanes[j] = v[c + j];
    Floats x[1] = {load(lanes)};
    step.template operator()<1>(x);
    store(lanes, x[0]);
    for (int j = 0; c + j < n; ++j) v[c + j] = lanes[j];
  }
}

// tanh(|y|) for the widened halves of vectors, in double, U of them at once: 2|y|
// (capped at 20, where tanh already rounds to 1 in single precision) = n ln2 + r with
// |r| <= ln2/2; e^r - 1 = p(r), its Taylor series to degree 11 (truncation
// below 1e-14 relative); m = e^(2|y|) - 1 = 2^n p + (2^n - 1) without
// cancellation; tanh = m / (m + 2), within about 1e-13 relative of the true
// value, so that rounding to single gives one of the two floats that bracket
// it (almost always the nearest). A NaN stays NaN (2^n is garbage there, p is NaN).
// Each step runs for all U before the next: one value's steps are a long
// chain of dependent operations, and U chains side by side keep the
// arithmetic units busy where one would leave them waiting.
template <int U>
[[gnu::always_inline]] inline void tanh_abs(Doubles* ay) noexcept {
  Doubles z[U];
  Doubles n[U];
  Doubles r[U];
  Doubles p[U];
  for (int u = 0; u < U; ++u) z[u] = min(set1(20.0), mul(ay[u], set1(2.0)));
  for (int u = 0; u < U; ++u) n[u] = round_nearest(mul(z[u], set1(1.4426950408889634)));
  // ln2 split so that n * ln2_hi is exact for the small n that occur (0 ... 29).
  for (int u = 0; u < U; ++u) r[u] = fnmadd(n[u], set1(6.93147180369123816490e-01), z[u]);
  for (int u = 0; u < U; ++u) r[u] = fnmadd(n[u], set1(1.90821492927058770002e-10), r[u]);
  // p(r) = r (1 + r (1/2 + r (1/6 + ... + r/11!))).
  for (int u = 0; u < U; ++u) p[u] = set1(1.0 / 39916800.0);
  for (const double c : {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                         1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0}) {
    for (int u = 0; u < U; ++u) p[u] = fmadd(p[u], r[u], set1(c));
  }
  for (int u = 0; u < U; ++u) p[u] = mul(p[u], r[u]);
  for (int u = 0; u < U; ++u) {
    const Doubles two_n = two_to(n[u]);
    const Doubles m = fmadd(two_n, p[u], sub(two_n, set1(1.0)));
    ay[u] = div(m, add(m, set1(2.0)));
  }
}

// Faithfully rounded single-precision tanh of U vectors, in place of a library
// tanhf per value; signs, zeros and subnormals come out as tanhf gives them.
template <int U>
[[gnu::always_inline]] inline void tanh_faithful(Floats* y) noexcept {
  Doubles d[2 * U];
  for (int u = 0; u < U; ++u) {
    const Floats ay = abs_bits(y[u]);
    d[2 * u] = lower_doubles(ay);
    d[2 * u + 1] = upper_doubles(ay);
  }
  tanh_abs<2 * U>(d);
  for (int u = 0; u < U; ++u) y[u] = or_sign(join(d[2 * u], d[2 * u + 1]), y[u]);
}

void tanh_in_place(float* v, int n) noexcept {
  apply_lanes<ACTIVATION_VECTORS>(v, n, []<int U>(Floats* y) noexcept { tanh_faithful<U>(y); });
}

void gelu_tanh(float* v, int n) noexcept {
  apply_lanes<ACTIVATION_VECTORS>(v, n, []<int U>(Floats* x) noexcept {
    Floats a[U];
    Floats t[U];
    for (int u = 0; u < U; ++u) {
      a[u] = mul(set1(0.5f), x[u]);                              // 0x3f000000
      const Floats cubic = mul(set1(0.044715f), mul(x[u], x[u]));  // 0x3d372713
      const Floats w = fmadd(cubic, x[u], x[u]);
      t[u] = mul(set1(0.7978846f), w);  // 0x3f4c422a
    }
    tanh_faithful<U>(t);
    for (int u = 0; u < U; ++u) x[u] = fmadd(t[u], a[u], a[u]);
  });
}

// The two sums of a layer norm for G vectors side by side: each vector's sums
// are its own two chains of additions in ascending order, and G of them
// interleaved keep the adders busy where one vector's chains would wait on
// each addition's latency (a norm is short: 192 to 768 values).
template <int G>
[[gnu::always_inline]] inline void layer_norm_sums(const float* const* v, int n, double* s1, double* s2) noexcept {
  double a[G];
  double b[G];
  for (int g = 0; g < G; ++g) a[g] = b[g] = 0.0;
  for (int c = 0; c < n; ++c) {
    for (int g = 0; g < G; ++g) {
      // Each square is rounded to single precision before it is added.
      const float x = v[g][c];
      a[g] += static_cast<double>(x);
      b[g] += static_cast<double>(x * x);
    }
  }
  for (int g = 0; g < G; ++g) {
    s1[g] = a[g];
    s2[g] = b[g];
  }
}

// How many vectors' sums run side by side: 8 vectors are 16 chains.
constexpr int NORM_GROUP = 8;

// layer_norm_sums<g> for g = 1 ... NORM_GROUP.
template <int G = NORM_GROUP>
inline void layer_norm_sums_of(int g, const float* const* v, int n, double* s1, double* s2) noexcept {
  if constexpr (G > 0) {
    if (g == G) {
      layer_norm_sums<G>(v, n, s1, s2);
    } else {
      layer_norm_sums_of<G - 1>(g, v, n, s1, s2);
    }
  }
}

// One vector from its sums.
inline void layer_norm_apply(float* v, int n, double s1, double s2, const half* gamma, const half* beta) noexcept {
  const double eps = static_cast<double>(1e-5f);
  const double inv_n = 1.0 / static_cast<double>(n);
  const double mean = s1 * inv_n;
  double var = std::fma(-mean, mean, std::fma(s2, inv_n, eps));
  // The true value is at least eps; only the single-precision squares can pull
  // it below (a near-constant vector of large values), and a negative variance
  // would turn the whole vector into NaN. A NaN variance stays NaN.
  if (var < eps) var = eps;
  const double rstd = 1.0 / std::sqrt(var);
  const double shift = -mean * rstd;
  const float rstd_f = static_cast<float>(rstd);
  const float shift_f = static_cast<float>(shift);
  const bool scaled = gamma != nullptr && beta != nullptr;
  const Floats rstd_v = set1(rstd_f);
  const Floats shift_v = set1(shift_f);
  int c = 0;
  for (; c + LANES <= n; c += LANES) {
    Floats y = fmadd(load(v + c), rstd_v, shift_v);
    if (scaled) y = fmadd(widen(gamma + c), y, widen(beta + c));
    store(v + c, y);
  }
  for (; c < n; ++c) {
    float y = fma_one(v[c], rstd_f, shift_f);
    if (scaled) y = fma_one(widen_one(gamma[c]), y, widen_one(beta[c]));
    v[c] = y;
  }
}

void layer_norm(int count, float* const* v, int n, const half* gamma, const half* beta) noexcept {
  if (n <= 0) return;
  for (int r = 0; r < count; r += NORM_GROUP) {
    const int g = count - r < NORM_GROUP ? count - r : NORM_GROUP;
    double s1[NORM_GROUP];
    double s2[NORM_GROUP];
    layer_norm_sums_of(g, v + r, n, s1, s2);
    for (int j = 0; j < g; ++j) layer_norm_apply(v[r + j], n, s1[j], s2[j], gamma, beta);
  }
}

#define VALTREA_NAME_OF(arch) VALTREA_NAME_OF_(arch)
#define VALTREA_NAME_OF_(arch) #arch

template <std::size_t... d, std::size_t... w>
consteval Kernels make_table(std::index_sequence<d...>, std::index_sequence<w...>) {
  return Kernels{
      VALTREA_NAME_OF(VALTREA_ARCH),
      {&dense_fixed<DENSE_SHAPES[d].outputs, DENSE_SHAPES[d].inputs>...},
      &dense_any,
      {&depthwise_fixed<DEPTHWISE_SHAPES[w].taps, DEPTHWISE_SHAPES[w].channels>...},
      &depthwise_any,
      &layer_norm,
      &gelu_tanh,
      &tanh_in_place,
  };
}

#undef VALTREA_NAME_OF_
#undef VALTREA_NAME_OF

}  // namespace

constinit const Kernels TABLE =
    make_table(std::make_index_sequence<DENSE_SHAPE_COUNT>{}, std::make_index_sequence<DEPTHWISE_SHAPE_COUNT>{});

}  // namespace valtrea::VALTREA_ARCH
