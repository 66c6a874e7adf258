// Fixed-point iteration for the weighted Fréchet mean on the unit sphere.
//
// Each step averages the inputs' logarithm maps at the current estimate (the
// scaled tangents) and follows the great circle in that direction by that
// length (the exponential map). Alongside the estimate the core keeps the
// linear weights that rebuild it from the unit inputs, which is what callers
// apply to their own rows. Everything is single precision; sums of products
// are accumulated with fused multiply-adds.
#include "orbmean/orbmean_core.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <numbers>
#include <type_traits>

#include <boost/math/special_functions/sinc.hpp>

#include "orbmean/orbmean_state.h"

static_assert(std::is_same_v<decltype(boost::math::sinc_pi(0.0f)), float>,
              "the sinc must be evaluated in single precision");

float orbmean_sinc(float x) { return boost::math::sinc_pi(x); }

float orbmean_angle(float c) {
    if (c >= 1.0f) return 0.0f;
    if (c <= -1.0f) return std::numbers::pi_v<float>;
    return std::acos(c);
}

namespace {

using std::size_t;

float dot(const float* a, const float* b, size_t len) {
    float acc = 0.0f;
    for (size_t j = 0; j < len; ++j) acc = std::fma(a[j], b[j], acc);
    return acc;
}

float length(const float* a, size_t len) { return std::sqrt(dot(a, a, len)); }

// out[j] += w * row[j]
void add_scaled(float w, const float* row, float* out, size_t len) {
    for (size_t j = 0; j < len; ++j) out[j] = std::fma(w, row[j], out[j]);
}

void scale(float* a, float factor, size_t len) {
    for (size_t j = 0; j < len; ++j) a[j] *= factor;
}

// Marks the state finished with no usable result: applying the weights then
// gives zeros.
void give_up(orbmean_state& s) {
    s.done = true;
    std::fill_n(s.linear_weights.begin(), s.count, 0.0f);
}

// Tangents, scales and linear weights for the current estimate.
void recompute(orbmean_state& s) {
    const size_t n = s.count;
    const size_t d = s.dim;
    if (n == 0) return;
    const float* mean = s.mean.data();
    float b = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float* v = s.vectors.data() + i * d;
        const float c = dot(mean, v, d);
        // k ~ theta / sin(theta); epsilon keeps it finite when an input is
        // antipodal to the estimate (sinc(pi) ~ 0).
        const float k = 1.0f / (orbmean_epsilon + orbmean_sinc(orbmean_angle(c)));
        s.scales[i] = k;
        const float kc = k * c;
        b = std::fma(kc, s.weights[i], b);
        float* t = s.tangents.data() + i * d;
        for (size_t j = 0; j < d; ++j) t[j] = std::fma(k, v[j], -kc * mean[j]);
    }
    // Sum of weights[i] * k_i * vectors[i] is step + b * mean, so dividing by
    // b rebuilds the estimate from the unit inputs once the step vanishes.
    const float total = b + orbmean_epsilon;
    for (size_t i = 0; i < n; ++i) s.linear_weights[i] = s.scales[i] * s.weights[i] / total;
}

orbmean_state* state_of(orbmean_handle* handle) { return handle ? handle->state : nullptr; }

}  // namespace

extern "C" {

orbmean_handle* orbmean_create(void) {
    auto* handle = new (std::nothrow) orbmean_handle{nullptr};
    if (!handle) return nullptr;
    handle->state = new (std::nothrow) orbmean_state{};
    if (!handle->state) {
        delete handle;
        return nullptr;
    }
    return handle;
}

void orbmean_destroy(orbmean_handle* handle) {
    if (!handle) return;
    delete handle->state;
    delete handle;
}

bool orbmean_set_vectors(orbmean_handle* handle, std::uint64_t n, std::uint64_t d, const float* data) {
    orbmean_state* s = state_of(handle);
    if (!s) return false;
    try {
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d) throw std::bad_array_new_length{};
        const size_t nd = n * d;
        s->weights.resize(n);
        s->vectors.resize(nd);
        s->mean.resize(d);
        s->linear_weights.resize(n);
        s->tangents.resize(nd);
        s->step.resize(d);
        s->scales.resize(n);
        s->count = n;
        s->dim = d;
        if (nd != 0) std::copy_n(data, nd, s->vectors.begin());
    } catch (...) {
        // Out of memory: leave a state with nothing to average rather than
        // sizes that disagree with the arrays.
        s->count = 0;
        s->dim = 0;
        s->done = true;
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        float* row = s->vectors.data() + i * d;
        const float len = length(row, d);
        if (len > 0.0f) scale(row, 1.0f / len, d);
    }
    return true;
}

void orbmean_set_weights(orbmean_handle* handle, std::uint64_t len, const float* data) {
    orbmean_state* s = state_of(handle);
    if (!s) return;
    const size_t n = s->count;
    const size_t d = s->dim;
    s->done = false;
    if (n == 0) {
        s->done = true;
        return;
    }
    if (len < n) {  // too few weights to read: nothing sensible to average
        give_up(*s);
        return;
    }
    std::copy_n(data, n, s->weights.begin());

    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) total += s->weights[i];
    if (!(total > 0.0f)) {  // zero, negative or NaN
        give_up(*s);
        return;
    }
    // A positive total whose reciprocal overflows (denormal weights) would turn
    // the weights into infinities and the estimate into NaN, and finite weights
    // whose sum overflows would all become 0. Such weights are first scaled by
    // an exact power of two; every other total is used as it is.
    if (std::isinf(1.0f / total) || std::isinf(total)) {
        scale(s->weights.data(), std::isinf(total) ? 0x1p-64f : 0x1p64f, n);
        total = 0.0f;
        for (size_t i = 0; i < n; ++i) total += s->weights[i];
        if (!(total > 0.0f)) {
            give_up(*s);
            return;
        }
    }
    scale(s->weights.data(), 1.0f / total, n);
    if (d == 0) {
        give_up(*s);
        return;
    }

    float* mean = s->mean.data();
    std::fill_n(mean, d, 0.0f);
    for (size_t i = 0; i < n; ++i) add_scaled(s->weights[i], s->vectors.data() + i * d, mean, d);
    const float r = length(mean, d);
    if (!(r > 0.0f)) {  // e.g. opposite inputs with equal weights
        give_up(*s);
        return;
    }
    scale(mean, 1.0f / r, d);
    recompute(*s);
}

bool orbmean_update(orbmean_handle* handle) {
    orbmean_state* s = state_of(handle);
    if (!s) return false;
    if (s->done) return true;
    const size_t n = s->count;
    const size_t d = s->dim;

    float* step = s->step.data();
    std::fill_n(step, d, 0.0f);
    for (size_t i = 0; i < n; ++i) add_scaled(s->weights[i], s->tangents.data() + i * d, step, d);
    const float r = length(step, d);
    if (!(r >= orbmean_epsilon)) {  // converged, or NaN
        s->done = true;
        return true;
    }

    // Exponential map. The estimate is not re-normalised: with the step
    // orthogonal to it, its length stays 1 to within rounding. That rounding
    // is also why, for tightly clustered inputs, the step can settle a few
    // times above epsilon instead of falling below it; callers cap their
    // loops.
    const float c = std::cos(r);
    const float sn = orbmean_sinc(r);
    float* mean = s->mean.data();
    for (size_t j = 0; j < d; ++j) mean[j] = std::fma(sn, step[j], c * mean[j]);
    recompute(*s);
    return false;
}

void orbmean_apply_weights(orbmean_handle* handle, std::uint64_t rows, std::uint64_t columns, const float* data,
                           float* out) {
    orbmean_state* s = state_of(handle);
    if (!s) return;
    const size_t n = s->count;
    const size_t d = s->dim;
    if (rows < n || columns != d) {
        std::fill_n(out, columns, 0.0f);
        return;
    }
    std::fill_n(out, d, 0.0f);
    for (size_t i = 0; i < n; ++i) add_scaled(s->linear_weights[i], data + i * d, out, d);
}

std::uint64_t orbmean_count(const orbmean_handle* handle) {
    return handle && handle->state ? handle->state->count : 0;
}

std::uint64_t orbmean_dim(const orbmean_handle* handle) { return handle && handle->state ? handle->state->dim : 0; }

}  // extern "C"
