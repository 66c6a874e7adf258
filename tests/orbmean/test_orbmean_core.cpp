// The native averaging core: null handles, state bookkeeping, degenerate
// input, the guarded angle and sinc, and the iteration's stop rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "orbmean/orbmean_core.h"
#include "orbmean/orbmean_state.h"

namespace {

// These tests drive the averaging core through its C functions and read the state struct directly
// to check what each call left behind. Rows go in first and are kept at unit length, the weights
// then prepare a first estimate from them, and update is repeated until it returns true. Applying
// combines rows with the linear weights into one output row. Weights must follow the rows, because
// the estimate is built from the stored unit rows. The handles own their state, so references into
// it last only as long as the handle.
struct HandleDeleter {
    void operator()(orbmean_handle* h) const { orbmean_destroy(h); }
};
using Handle = std::unique_ptr<orbmean_handle, HandleDeleter>;

// Expects n * d floats, row after row. The checks are EXPECT, since gtest's ASSERT macros cannot
// be used in a function that returns a value. No weights are set here; a test does that itself
// before it iterates.
Handle make(std::uint64_t n, std::uint64_t d, const std::vector<float>& rows) {
    Handle h{orbmean_create()};
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(orbmean_set_vectors(h.get(), n, d, rows.data()));
    return h;
}

// Gives a live view, not a snapshot: later calls on the handle show through the reference. A test
// that wants to compare before and after has to copy the struct.
const orbmean_state& state(const Handle& h) { return *h->state; }

// The row count comes from the handle, so `rows` must hold at least count * dim floats, though
// they need not be the rows that were set. The -99 fill makes an element that was not written
// stand out.
std::vector<float> applied(const Handle& h, const std::vector<float>& rows) {
    const std::uint64_t d = orbmean_dim(h.get());
    std::vector<float> out(d, -99.0f);
    orbmean_apply_weights(h.get(), orbmean_count(h.get()), d, rows.data(), out.data());
    return out;
}

TEST(OrbMeanCore, NullHandleAndNullStateAreIgnored) {
    const float data[4] = {1, 0, 0, 1};
    float out[2] = {-5, -5};
    // A handle that exists but has no state, so the loop covers both ways of having nothing to
    // work on.
    orbmean_handle empty{nullptr};
    for (orbmean_handle* h : {static_cast<orbmean_handle*>(nullptr), &empty}) {
        EXPECT_FALSE(orbmean_set_vectors(h, 2, 2, data));
        orbmean_set_weights(h, 2, data);
        EXPECT_FALSE(orbmean_update(h));
        orbmean_apply_weights(h, 2, 2, data, out);
        // With no usable state the output keeps its old values. This differs from a shape mismatch
        // on a working handle, which zeroes the output.
        EXPECT_EQ(out[0], -5.0f);
        EXPECT_EQ(out[1], -5.0f);
        EXPECT_EQ(orbmean_count(h), 0u);
        EXPECT_EQ(orbmean_dim(h), 0u);
    }
    orbmean_destroy(nullptr);
}

TEST(OrbMeanCore, NewStateIsEmpty) {
    Handle h{orbmean_create()};
    ASSERT_NE(h, nullptr);
    const orbmean_state& s = state(h);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.dim, 0u);
    EXPECT_FALSE(s.done);
    EXPECT_TRUE(s.weights.empty() && s.vectors.empty() && s.mean.empty() && s.linear_weights.empty() &&
                s.tangents.empty() && s.step.empty() && s.scales.empty());
}

TEST(OrbMeanCore, SetVectorsScalesNonZeroRowsToUnitLength) {
    // The first row has length 5 and becomes (0.6, 0.8). The second has no direction and must stay
    // zero instead of turning into NaN from 0 / 0. The third shows that the sign survives: -2.5 /
    // 2.5 = -1.
    Handle h = make(3, 2, {3, 4, 0, 0, 0, -2.5f});
    const orbmean_state& s = state(h);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.dim, 2u);
    const std::vector<float> expected = {0.6f, 0.8f, 0, 0, 0, -1};
    for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_FLOAT_EQ(s.vectors[j], expected[j]) << j;
}

TEST(OrbMeanCore, ResizingKeepsSurvivingElementsAndTheDoneFlag) {
    Handle h = make(3, 2, {1, 0, 0.6f, 0.8f, 0, 1});
    const float w[3] = {1, 2, 3};
    orbmean_set_weights(h.get(), 3, w);
    const orbmean_state& s = state(h);
    const std::vector<float> lw = s.linear_weights;
    // Without non-zero weights here, kept elements could not be told apart from freshly zeroed
    // ones further down.
    ASSERT_NE(lw[0], 0.0f);
    while (!orbmean_update(h.get())) {
    }
    ASSERT_TRUE(s.done);

    // Shrinks from three rows to two. The new rows are still scaled, so (0, 2) is stored as (0,
    // 1), while the linear weights are only cut to the new count.
    const std::vector<float> small = {0, 2, 2, 0};
    ASSERT_TRUE(orbmean_set_vectors(h.get(), 2, 2, small.data()));
    EXPECT_TRUE(s.done);
    ASSERT_EQ(s.linear_weights.size(), 2u);
    EXPECT_EQ(s.vectors[0], 0.0f);
    EXPECT_EQ(s.vectors[1], 1.0f);

    // Grows from 2 x 2 to 4 x 3. The two surviving linear weights stay at the front and the two
    // new ones start at zero.
    const std::vector<float> wide = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<float> kept = s.linear_weights;
    ASSERT_TRUE(orbmean_set_vectors(h.get(), 4, 3, wide.data()));
    EXPECT_TRUE(s.done);
    ASSERT_EQ(s.linear_weights.size(), 4u);
    EXPECT_EQ(s.linear_weights[0], kept[0]);
    EXPECT_EQ(s.linear_weights[1], kept[1]);
    EXPECT_EQ(s.linear_weights[2], 0.0f);
    EXPECT_EQ(s.linear_weights[3], 0.0f);
    // The mean has one element per column, the tangents one per matrix element (4 * 3 = 12) and
    // the scales one per row.
    EXPECT_EQ(s.mean.size(), 3u);
    EXPECT_EQ(s.tangents.size(), 12u);
    EXPECT_EQ(s.scales.size(), 4u);
    EXPECT_TRUE(orbmean_update(h.get()));  // still finished until new weights
}

TEST(OrbMeanCore, ImpossibleSizesFailWithoutReading) {
    Handle h = make(2, 2, {1, 0, 0, 1});
    // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits, so an unchecked product would pass for an
    // empty matrix. The null data pointer would expose any attempt to read.
    const std::uint64_t big = std::uint64_t{1} << 40;
    // n * d overflows; then n * d fits but is beyond any array.
    EXPECT_FALSE(orbmean_set_vectors(h.get(), big, big, nullptr));
    EXPECT_EQ(orbmean_count(h.get()), 0u);
    EXPECT_EQ(orbmean_dim(h.get()), 0u);
    // After a failed resize the state is empty and counts as finished, so a loop that waits for
    // update to return true still ends.
    EXPECT_TRUE(orbmean_update(h.get()));
    // 2^62 elements fit in 64 bits, but at four bytes each they need 2^64 bytes.
    EXPECT_FALSE(orbmean_set_vectors(h.get(), std::uint64_t{1} << 62, 1, nullptr));
    EXPECT_EQ(orbmean_count(h.get()), 0u);
    // The state is usable again afterwards.
    const std::vector<float> rows = {1, 0, 0, 1};
    ASSERT_TRUE(orbmean_set_vectors(h.get(), 2, 2, rows.data()));
    const float w[2] = {1, 1};
    orbmean_set_weights(h.get(), 2, w);
    EXPECT_TRUE(orbmean_update(h.get()));
    EXPECT_NEAR(applied(h, rows)[0], 0.7071068f, 1e-6f);
}

// --- degenerate input ---------------------------------------------------------

struct Degenerate {
    // Used as the suffix of the generated test's name, so gtest needs it to be unique and free of
    // spaces and punctuation.
    const char* name;
    std::uint64_t n, d;
    std::vector<float> rows;
    // Its length is passed as the weight count and may differ from n, as in TooFewWeights with one
    // weight for two rows.
    std::vector<float> weights;
};

class DegenerateInput : public testing::TestWithParam<Degenerate> {};

TEST_P(DegenerateInput, FinishesAtOnceWithZeroWeights) {
    const Degenerate& c = GetParam();
    Handle h = make(c.n, c.d, c.rows);
    // Previous results must not survive degenerate weights.
    if (c.rows == std::vector<float>{1, 0, 0, 1}) {
        // Usable weights first leave non-zero linear weights behind, so the zeros checked below
        // must come from the degenerate call and not from a fresh state.
        const float good[2] = {1, 3};
        orbmean_set_weights(h.get(), 2, good);
        ASSERT_NE(state(h).linear_weights[0], 0.0f);
    }
    orbmean_set_weights(h.get(), c.weights.size(), c.weights.data());
    // Setting the weights already decides that there is nothing to iterate; no update has run yet.
    EXPECT_TRUE(state(h).done);
    EXPECT_TRUE(orbmean_update(h.get()));
    for (float lw : state(h).linear_weights) EXPECT_EQ(lw, 0.0f);
    // With no rows this is empty, yet the output still has four elements that must become zero.
    // With no columns the output is empty and only the three linear weights are checked.
    const std::vector<float> ones(c.n * c.d, 1.0f);
    for (float x : applied(h, ones)) EXPECT_EQ(x, 0.0f);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Several cases fail only once combined: weights 1 and -1 add up to 0, and (1, 0) with (-3, 0)
// become opposite unit rows whose equally weighted sum has no direction.
INSTANTIATE_TEST_SUITE_P(
    OrbMeanCore, DegenerateInput,
    testing::Values(Degenerate{"ZeroWeights", 2, 2, {1, 0, 0, 1}, {0, 0}},
                    Degenerate{"CancellingWeights", 2, 2, {1, 0, 0, 1}, {1, -1}},
                    Degenerate{"NegativeTotal", 2, 2, {1, 0, 0, 1}, {-1, -1}},
                    Degenerate{"NaNWeight", 2, 2, {1, 0, 0, 1}, {1, kNaN}},
                    Degenerate{"TooFewWeights", 2, 2, {1, 0, 0, 1}, {1}},
                    Degenerate{"OppositeVectors", 2, 2, {1, 0, -3, 0}, {1, 1}},
                    Degenerate{"ZeroVectors", 2, 2, {0, 0, 0, 0}, {1, 1}},
                    Degenerate{"NaNVector", 2, 2, {1, kNaN, 0, 1}, {1, 1}},
                    Degenerate{"NoColumns", 3, 0, {}, {1, 1, 1}},
                    Degenerate{"NoRows", 0, 4, {}, {}}),
    [](const testing::TestParamInfo<Degenerate>& p) { return std::string{p.param.name}; });

TEST(OrbMeanCore, MismatchedApplyIsNotReadAndZeroesItsOutput) {
    Handle h = make(2, 2, {1, 0, 0, 1});
    const float w[2] = {1, 1};
    orbmean_set_weights(h.get(), 2, w);
    struct Shape {
        std::uint64_t rows, columns;
    };
    // One row is too few for the two that were set, and widths 1 and 3 miss the stored width of 2
    // from either side.
    for (Shape shape : {Shape{1, 2}, Shape{2, 1}, Shape{2, 3}, Shape{0, 0}}) {
        // Sized by the caller's column count, so zeroing must follow that count: writing the
        // stored two floats would overrun the one-column output.
        std::vector<float> out(shape.columns, 7.0f);
        // A null data pointer: any read would crash.
        orbmean_apply_weights(h.get(), shape.rows, shape.columns, nullptr, out.data());
        for (float x : out) EXPECT_EQ(x, 0.0f);
    }
    // Extra rows beyond n are allowed and ignored.
    const std::vector<float> rows = {1, 0, 0, 1, 100, 100};
    // If the third row (100, 100) were counted it would swamp the result, which must stay at (1,
    // 1) / sqrt(2).
    float out[2];
    orbmean_apply_weights(h.get(), 3, 2, rows.data(), out);
    EXPECT_NEAR(out[0], 0.7071068f, 1e-6f);
    EXPECT_NEAR(out[1], 0.7071068f, 1e-6f);
}

// --- angle and sinc -------------------------------------------------------------

TEST(OrbMeanCore, AngleClampsCosinesOutsideTheUnitRange) {
    // The nearest floats outside [-1, 1], where std::acos itself would return NaN.
    const float above = std::nextafter(1.0f, 2.0f);
    const float below = std::nextafter(-1.0f, -2.0f);
    EXPECT_EQ(orbmean_angle(above), 0.0f);
    EXPECT_EQ(orbmean_angle(1.5f), 0.0f);
    EXPECT_EQ(orbmean_angle(1.0f), 0.0f);
    EXPECT_EQ(orbmean_angle(below), std::numbers::pi_v<float>);
    EXPECT_EQ(orbmean_angle(-1.0f), std::numbers::pi_v<float>);
    EXPECT_EQ(orbmean_angle(0.5f), std::acos(0.5f));
    EXPECT_EQ(orbmean_angle(-0.25f), std::acos(-0.25f));
    // NaN must pass through the clamp; turned into 0 or pi it would look like a valid angle.
    EXPECT_TRUE(std::isnan(orbmean_angle(std::numeric_limits<float>::quiet_NaN())));
}

// A dot product accumulated in the same order as the core accumulates it.
float dot_like_core(const float* a, const float* b, std::size_t len) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < len; ++j) acc = std::fma(a[j], b[j], acc);
    return acc;
}

TEST(OrbMeanCore, SingleVectorWithRoundedCosineAboveOneStaysFinite) {
    // A lone vector is its own mean, but the rounded cosine of the unit row
    // with the re-normalised estimate is often 1 + 2^-23, outside the arc
    // cosine's domain. Its weight must still come out as ~1.
    std::mt19937 gen(11);
    std::normal_distribution<float> normal;
    int above_one = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> row(37);
        for (float& x : row) x = normal(gen);
        Handle h = make(1, row.size(), row);
        // A single weight is normalised away, so 0.5 still has to give a linear weight of 1.
        const float w[1] = {0.5f};
        orbmean_set_weights(h.get(), 1, w);
        const orbmean_state& s = state(h);
        if (dot_like_core(s.mean.data(), s.vectors.data(), row.size()) > 1.0f) ++above_one;
        ASSERT_TRUE(std::isfinite(s.scales[0])) << trial;
        EXPECT_NEAR(s.linear_weights[0], 1.0f, 1e-6f) << trial;
        // Rounding alone can leave a step just above epsilon here; every
        // step must keep the weight intact all the same.
        for (int i = 0; i < 5 && !orbmean_update(h.get()); ++i) {
            ASSERT_TRUE(std::isfinite(s.scales[0])) << trial;
            EXPECT_NEAR(s.linear_weights[0], 1.0f, 1e-6f) << trial;
        }
    }
    EXPECT_GT(above_one, 0) << "no case exercised a cosine above one";
}

TEST(OrbMeanCore, SincMatchesSinOverXInDoublePrecision) {
    EXPECT_EQ(orbmean_sinc(0.0f), 1.0f);
    EXPECT_EQ(orbmean_sinc(1e-30f), 1.0f);
    // Log-spaced arguments across the series bands and beyond pi.
    for (double e = -12.0; e <= 2.0; e += 0.01) {
        const float x = static_cast<float>(std::pow(10.0, e));
        // Uses the already rounded x, so the difference measures the error of the function and not
        // that of the argument.
        const double exact = std::sin(static_cast<double>(x)) / static_cast<double>(x);
        // A few rounding steps of single precision on a value at most 1.
        EXPECT_NEAR(orbmean_sinc(x), exact, 3e-7) << x;
        EXPECT_EQ(orbmean_sinc(-x), orbmean_sinc(x)) << x;
    }
}

// --- iteration ------------------------------------------------------------------

TEST(OrbMeanCore, TwoOrthogonalVectorsNeedNoStep) {
    // The first estimate is (1, 1) / sqrt(2), equally far from both rows. Their pulls cancel, so
    // the first update already finds no step worth taking.
    const std::vector<float> rows = {1, 0, 0, 1};
    Handle h = make(2, 2, rows);
    const float w[2] = {1, 1};
    orbmean_set_weights(h.get(), 2, w);
    EXPECT_TRUE(orbmean_update(h.get()));
    const std::vector<float> out = applied(h, rows);
    EXPECT_NEAR(out[0], 0.7071068f, 1e-6f);
    EXPECT_NEAR(out[1], 0.7071068f, 1e-6f);
}

TEST(OrbMeanCore, OppositeInputWithUnequalWeightsKeepsTheEstimate) {
    // The lighter input is antipodal to the first estimate: its scale is
    // large but finite and its tangent is zero.
    const std::vector<float> rows = {1, 0, -1, 0};
    Handle h = make(2, 2, rows);
    // The weighted sum is 2 * (1, 0) + 1 * (-1, 0) = (1, 0), so a direction remains, unlike with
    // equal weights.
    const float w[2] = {2, 1};
    orbmean_set_weights(h.get(), 2, w);
    const orbmean_state& s = state(h);
    EXPECT_TRUE(std::isfinite(s.scales[1]));
    EXPECT_GT(s.scales[1], 1e6f);
    EXPECT_TRUE(orbmean_update(h.get()));
    const std::vector<float> out = applied(h, rows);
    EXPECT_NEAR(out[0], 1.0f, 1e-6f);
    EXPECT_NEAR(out[1], 0.0f, 1e-6f);
}

TEST(OrbMeanCore, IteratesUntilTheStepIsBelowEpsilonThenStaysDone) {
    const std::vector<float> rows = {1, 0, 0, 0.6f, 0.8f, 0, 0, 0.6f, 0.8f};
    Handle h = make(3, 3, rows);
    const float w[3] = {1, 2, 3};
    orbmean_set_weights(h.get(), 3, w);
    const orbmean_state& s = state(h);

    int steps = 0;
    float last_step = 0.0f;
    while (!orbmean_update(h.get())) {
        // After an update that returned false, the state still holds the step just taken, which
        // must not be below the threshold.
        last_step = std::sqrt(dot_like_core(s.step.data(), s.step.data(), 3));
        EXPECT_GE(last_step, orbmean_epsilon);
        ASSERT_LT(++steps, 100);
    }
    EXPECT_GT(steps, 1);
    EXPECT_TRUE(s.done);
    // The step that ended the loop stays in the state and is the first one below the threshold.
    EXPECT_LT(std::sqrt(dot_like_core(s.step.data(), s.step.data(), 3)), orbmean_epsilon);

    // Finished: further calls change nothing at all.
    const orbmean_state before = s;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(orbmean_update(h.get()));
    EXPECT_EQ(s.mean, before.mean);
    EXPECT_EQ(s.linear_weights, before.linear_weights);
    EXPECT_EQ(s.tangents, before.tangents);
    EXPECT_EQ(s.step, before.step);
    EXPECT_EQ(s.scales, before.scales);

    // The linear weights rebuild the estimate from the unit rows, and the
    // estimate has kept unit length.
    const std::vector<float> out = applied(h, s.vectors);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(out[j], s.mean[j], 1e-6f) << j;
    EXPECT_NEAR(dot_like_core(s.mean.data(), s.mean.data(), 3), 1.0f, 1e-6f);

    // New weights start over from the weighted mean of the unit rows.
    orbmean_set_weights(h.get(), 3, w);
    EXPECT_FALSE(s.done);
    // Had the converged estimate been kept, this first update would find a tiny step and return
    // true.
    EXPECT_FALSE(orbmean_update(h.get()));
}

}  // namespace
