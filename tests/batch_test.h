// The batch hop of every model against separate hops: N streams advanced by
// one batch call per hop must give, stream by stream, the bits of the same
// streams advanced by one call each, and leave identical context blocks.
// Streams start at different ages (so their rings sit at different slots) and
// hear different input. Run under both kernel sets (ctest registers the
// batch tests a second time with VALTREA_KERNELS=avx).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace valtrea::batch_test {

template <typename Ctx>
struct Harness {
  std::size_t out_floats;  // per stream and hop
  std::function<Ctx*()> create;
  std::function<void(Ctx*)> destroy;
  // One hop of stream `stream` (its input depends on stream and hop) into out.
  std::function<void(int stream, int hop, Ctx* context, float* out)> single;
  // One hop of streams 0 ... n - 1 in one call, out: n rows.
  std::function<void(int n, int hop, Ctx* const* contexts, float* out)> batch;
};

// Streams r = 0 ... n - 1 first run r % 5 hops alone (hops -5 ... -1), then
// `hops` hops: one set of contexts one call at a time, the other in batches.
template <typename Ctx>
void expect_batch_equals_separate(const Harness<Ctx>& h, int n, int hops) {
  std::vector<Ctx*> separate(n), batched(n);
  for (int r = 0; r < n; ++r) {
    separate[r] = h.create();
    batched[r] = h.create();
    ASSERT_NE(separate[r], nullptr);
    ASSERT_NE(batched[r], nullptr);
  }
  std::vector<float> scratch(h.out_floats);
  for (int r = 0; r < n; ++r) {
    for (int hop = -(r % 5); hop < 0; ++hop) {
      h.single(r, hop, separate[r], scratch.data());
      h.single(r, hop, batched[r], scratch.data());
    }
  }
  std::vector<float> want(h.out_floats * n), got(h.out_floats * n);
  for (int hop = 0; hop < hops; ++hop) {
    for (int r = 0; r < n; ++r) h.single(r, hop, separate[r], want.data() + h.out_floats * r);
    h.batch(n, hop, batched.data(), got.data());
    for (int r = 0; r < n; ++r) {
      ASSERT_EQ(std::memcmp(want.data() + h.out_floats * r, got.data() + h.out_floats * r, h.out_floats * sizeof(float)), 0)
          << "N = " << n << ": stream " << r << " differs at hop " << hop;
    }
  }
  for (int r = 0; r < n; ++r) {
    EXPECT_EQ(std::memcmp(separate[r], batched[r], sizeof(Ctx)), 0) << "N = " << n << ": context " << r << " differs";
    h.destroy(separate[r]);
    h.destroy(batched[r]);
  }
}

// Every N from 1 to 17 (every grouping of streams in both kernel sets, and a
// batch larger than one call's group of BATCH_MAX), then one of 35.
template <typename Ctx>
void expect_all_batch_sizes(const Harness<Ctx>& h) {
  for (int n = 1; n <= 17; ++n) expect_batch_equals_separate(h, n, 3);
  expect_batch_equals_separate(h, 35, 2);
}

}  // namespace valtrea::batch_test
