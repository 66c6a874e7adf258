// What the C API's batch calls share: the check that no context or stream is
// listed twice. They walk a batch in groups with core/batch.h's for_each_batch.
#pragma once

#include <cstddef>

#include "core/batch.h"
#include "core/constants.h"
#include "valtrea/valtrea.h"

namespace valtrea {

static_assert(BATCH_MAX == VT_BATCH_MAX, "one batch size for the engine and its C API");

// True when the n pointers are non-null and pairwise different. Quadratic,
// but a comparison costs less than a nanosecond and batches hold tens of
// streams; nothing is allocated, so this may run on an audio thread.
template <typename T>
bool distinct_and_present(T* const* items, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i] == nullptr) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (items[j] == items[i]) return false;
    }
  }
  return true;
}

}  // namespace valtrea
