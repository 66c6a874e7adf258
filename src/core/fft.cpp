// RealFft: plan construction (factorisation, twiddle tables) and execution,
// plus the conversions between half-complex order and interleaved bins.
#include "core/fft.h"

#include <immintrin.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/fft_passes.h"
#include "core/fft_sincos.h"

namespace valtrea {

// An FftFactor is three 8-byte members, which holds only with 64-bit pointers. A 32-bit build
// stops here.
static_assert(sizeof(FftFactor) == 24);
// Demands a RealFft without padding: 8 + 3072 + 8 + 192 + 8 = 3288 bytes. A new or resized member
// has to be reflected in this sum.
static_assert(sizeof(RealFft) == 8 + FFT_CAPACITY * sizeof(float) + 8 + FFT_MAX_FACTORS * sizeof(FftFactor) + 8);

namespace {

void append_factor(RealFft& plan, std::uint64_t radix) {
  // Tested before the write, so a ninth factor throws instead of running past the array. Both
  // pointers start null and stay so unless fill_twiddles sets them.
  if (plan.factor_count == FFT_MAX_FACTORS) throw std::exception();
  plan.factors[plan.factor_count++] = FftFactor{radix, nullptr, nullptr};
}

// Radix 4 first (as many as divide), then a single 2 moved to the front of
// the list, then odd divisors in increasing order, then what remains.
void factorise(RealFft& plan, std::uint64_t n) {
  // n must not be 0 here, since 0 stays divisible by 4 for good; init rejects it first. Example:
  // 480 gives 4, 4, leaving 30; then 2, moved to the front, leaving 15; then 3 and 5, so the list
  // is 2, 4, 4, 3, 5. All even radices thus precede the odd ones, which the odd-radix backward
  // passes depend on.
  while (n % 4 == 0) {
    append_factor(plan, 4);
    n /= 4;
  }
  if (n % 2 == 0) {
    n /= 2;
    append_factor(plan, 2);
    std::uint64_t& last = plan.factors[plan.factor_count - 1].radix;
    const std::uint64_t first = plan.factors[0].radix;
    plan.factors[0].radix = last;
    last = first;
  }
  // Composite d never divide n, because their prime factors have already been taken out.
  for (std::uint64_t d = 3; d * d <= n; d += 2) {
    while (n % d == 0) {
      append_factor(plan, d);
      n /= d;
    }
  }
  if (n > 1) append_factor(plan, n);
}

// Floats of twiddle storage the factor list needs: (radix-1)*(ido-1) per
// factor, plus a 2*radix table of roots for each general odd radix.
std::uint64_t twiddle_floats(const RealFft& plan) {
  std::uint64_t total = 0;
  std::uint64_t l1 = 1;
  for (std::uint64_t k = 0; k < plan.factor_count; ++k) {
    const std::uint64_t radix = plan.factors[k].radix;
    // l1 is the product of the earlier radices and ido that of the later ones. The last factor has
    // ido = 1 and adds no twiddles. For 480 the sum is 239 + 177 + 42 + 8 + 0 = 466 floats.
    const std::uint64_t ido = plan.length / (l1 * radix);
    total += (radix - 1) * (ido - 1);
    if (radix > 5) total += 2 * radix;
    l1 *= radix;
  }
  return total;
}

void fill_twiddles(RealFft& plan) {
  fft_detail::SinCosTable roots;
  roots.init(plan.length);
  const std::uint64_t n = plan.length;
  float* position = plan.twiddles;
  std::uint64_t l1 = 1;
  for (std::uint64_t k = 0; k < plan.factor_count; ++k) {
    FftFactor& factor = plan.factors[k];
    const std::uint64_t radix = factor.radix;
    const std::uint64_t ido = n / (l1 * radix);
    // The last factor keeps a null twiddle pointer; with ido = 1 there is nothing to multiply.
    if (k + 1 < plan.factor_count) {
      factor.twiddle = position;
      position += (radix - 1) * (ido - 1);
      for (std::uint64_t j = 1; j < radix; ++j) {
        for (std::uint64_t i = 1; i <= (ido - 1) / 2; ++i) {
          // Leg j owns a block of ido - 1 floats holding (re, im) pairs. For even ido the block's
          // last float stays unset, and the passes do not read it.
          float* w = factor.twiddle + (j - 1) * (ido - 1) + 2 * i - 2;
          roots.lookup(j * l1 * i, w[0], w[1]);
        }
      }
    }
    if (radix > 5) {
      factor.extra_twiddle = position;
      position += 2 * radix;
      float* r = factor.extra_twiddle;
      r[0] = 1.0f;
      r[1] = 0.0f;
      // Fills from both ends, as root radix - m is the conjugate of root m. For radix 7, (i, ic)
      // runs (2, 12), (4, 10), (6, 8).
      for (std::uint64_t i = 2, ic = 2 * radix - 2; i <= ic; i += 2, ic -= 2) {
        float re, im;
        roots.lookup((i / 2) * (n / radix), re, im);
        r[i] = re;
        r[i + 1] = im;
        r[ic] = re;
        r[ic + 1] = -im;
      }
    }
    l1 *= radix;
  }
}

}  // namespace

void RealFft::init(std::size_t n) {
  length = n;
  twiddle_count = 0;
  factor_count = 0;
  for (FftFactor& f : factors) f = FftFactor{0, nullptr, nullptr};
  if (n == 1) return;
  if (n == 0) throw std::runtime_error("zero-length FFT requested");
  factorise(*this, n);
  const std::uint64_t count = twiddle_floats(*this);
  // Must come before fill_twiddles, which writes to the table without checking bounds.
  if (count > FFT_CAPACITY) throw std::exception();
  twiddle_count = count;
  fill_twiddles(*this);
}

namespace {

// The passes of one transform (T = float) or of FFT_LANES in lanes.
template <typename T>
void execute_passes(const RealFft& plan, T* data, bool forward) {
  const std::size_t n = plan.length;
  if (n == 1) return;
  if (n > FFT_CAPACITY) throw std::exception();
  alignas(64) T scratch[FFT_CAPACITY];
  T* source = data;
  T* destination = scratch;
  auto exchange = [&] {
    T* t = source;
    source = destination;
    destination = t;
  };

  using namespace fft_detail;
  if (forward) {
    std::size_t l1 = n;
    for (std::size_t k = plan.factor_count; k-- > 0;) {
      const FftFactor& f = plan.factors[k];
      const std::size_t radix = f.radix;
      const std::size_t ido = n / l1;
      l1 /= radix;
      switch (radix) {
        case 4: forward_pass_4(ido, l1, source, destination, f.twiddle); break;
        case 2: forward_pass_2(ido, l1, source, destination, f.twiddle); break;
        case 3: forward_pass_3(ido, l1, source, destination, f.twiddle); break;
        case 5: forward_pass_5(ido, l1, source, destination, f.twiddle); break;
        default:
          // Leaves its result in its source buffer: the roles stay as they are.
          forward_pass_general(ido, radix, l1, source, destination, f.twiddle, f.extra_twiddle);
          continue;
      }
      exchange();
    }
  } else {
    std::size_t l1 = 1;
    for (std::size_t k = 0; k < plan.factor_count; ++k) {
      const FftFactor& f = plan.factors[k];
      const std::size_t radix = f.radix;
      const std::size_t ido = n / (l1 * radix);
      switch (radix) {
        case 4: backward_pass_4(ido, l1, source, destination, f.twiddle); break;
        case 2: backward_pass_2(ido, l1, source, destination, f.twiddle); break;
        case 3: backward_pass_3(ido, l1, source, destination, f.twiddle); break;
        case 5: backward_pass_5(ido, l1, source, destination, f.twiddle); break;
        default: backward_pass_general(ido, radix, l1, source, destination, f.twiddle, f.extra_twiddle); break;
      }
      exchange();
      l1 *= radix;
    }
  }
  if (source != data) std::memcpy(data, source, n * sizeof(T));
}

}  // namespace

void RealFft::execute(float* data, bool forward) const { execute_passes(*this, data, forward); }

void RealFft::execute_lanes(float* data, bool forward) const {
  execute_passes(*this, reinterpret_cast<fft_detail::FftLanes*>(data), forward);
}

namespace {

// The 8 x 8 transpose of rows[0..8) (8 floats each) into out[0..8).
inline void transpose8(const __m256 (&rows)[8], __m256 (&out)[8]) noexcept {
  __m256 t[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_ps(rows[j], rows[j + 1]);
    t[j + 1] = _mm256_unpackhi_ps(rows[j], rows[j + 1]);
  }
  __m256 u[8];
  for (int j = 0; j < 8; j += 4) {
    u[j] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int j = 0; j < 4; ++j) {
    out[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
    out[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
  }
}

// Lanes of a group of `group` transforms of n values (the other lanes zero),
// and back: data movement only, eight values of eight transforms at a time.
void to_lanes(float* const* data, int group, std::size_t n, float* lanes) noexcept {
  static_assert(FFT_LANES == 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 rows[8];
    for (int l = 0; l < 8; ++l) rows[l] = l < group ? _mm256_loadu_ps(data[l] + i) : _mm256_setzero_ps();
    __m256 columns[8];
    transpose8(rows, columns);
    for (int j = 0; j < 8; ++j) _mm256_store_ps(lanes + 8 * (i + j), columns[j]);
  }
  for (; i < n; ++i) {
    for (int l = 0; l < 8; ++l) lanes[8 * i + l] = l < group ? data[l][i] : 0.0f;
  }
}

void from_lanes(const float* lanes, int group, std::size_t n, float* const* data) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 columns[8];
    for (int j = 0; j < 8; ++j) columns[j] = _mm256_load_ps(lanes + 8 * (i + j));
    __m256 rows[8];
    transpose8(columns, rows);
    for (int l = 0; l < group; ++l) _mm256_storeu_ps(data[l] + i, rows[l]);
  }
  for (; i < n; ++i) {
    for (int l = 0; l < group; ++l) data[l][i] = lanes[8 * i + l];
  }
}

// Apart from execute_each, so that a call with one transform (a plugin's
// real-time thread) never reserves the stack of the lanes.
[[gnu::noinline]] void execute_in_lanes(const RealFft& plan, float* const* data, int count, bool forward) {
  alignas(64) float lanes[FFT_CAPACITY * FFT_LANES];
  for (int first = 0; first < count; first += FFT_LANES) {
    const int group = count - first < FFT_LANES ? count - first : FFT_LANES;
    to_lanes(data + first, group, plan.length, lanes);
    plan.execute_lanes(lanes, forward);
    from_lanes(lanes, group, plan.length, data + first);
  }
}

}  // namespace

void RealFft::execute_each(float* const* data, int count, bool forward) const {
  if (length == 1) return;
  if (length > FFT_CAPACITY) throw std::exception();
  if (count == 1) {
    execute(data[0], forward);
  } else if (count > 1) {
    execute_in_lanes(*this, data, count, forward);
  }
}

// For n = 4, {Re0, Re1, Im1, Re2} becomes {Re0, 0, Re1, Im1, Re2, 0}. The buffers must not
// overlap, because memcpy is used.
void unpack_half_complex(const float* c, float* bins, int n) noexcept {
  if (n <= 0) return;
  bins[0] = c[0];
  bins[1] = 0.0f;
  if (n > 1) std::memcpy(bins + 2, c + 1, static_cast<std::size_t>(n - 1) * sizeof(float));
  // For even n the last bin is the lone Nyquist value; its imaginary part is 0.
  // (Odd n ends on a full pair and has n/2 + 1 bins = n + 1 floats.)
  if (n % 2 == 0) bins[n + 1] = 0.0f;
}

void pack_half_complex(const float* bins, float* c, int n) noexcept {
  if (n <= 0) return;
  c[0] = bins[0];
  if (n > 1) std::memcpy(c + 1, bins + 2, static_cast<std::size_t>(n - 1) * sizeof(float));
}

}  // namespace valtrea
