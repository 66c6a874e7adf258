// Gathering the per-stream addresses that the batch kernels take: a batch is
// n records of one kind (context blocks, or the states inside them), and a
// kernel call needs the address of one field in each of them.
#pragma once

#include <array>

#include "core/constants.h"

namespace valtrea {

// rows[r] = field(*items[r]) for r < n (n <= BATCH_MAX); the rest are null.
template <typename T, typename F>
inline auto batch_rows(T* const* items, int n, F field) noexcept {
  std::array<decltype(field(*items[0])), BATCH_MAX> rows{};
  for (int r = 0; r < n; ++r) rows[r] = field(*items[r]);
  return rows;
}

// Runs f(first, count) over [0, n) in groups of at most BATCH_MAX (first of
// n's type, count an int): the batch entry points, the C API's included,
// accept any n and hand the stages batches they can hold.
template <typename Size, typename F>
inline void for_each_batch(Size n, F f) {
  constexpr Size group = BATCH_MAX;
  for (Size first = 0; first < n; first += group) f(first, static_cast<int>(n - first < group ? n - first : group));
}

}  // namespace valtrea
