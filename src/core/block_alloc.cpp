/*
 * Hands out zeroed, aligned blocks from the C heap, which is why plain std::free can release them.
 */
#include "core/block_alloc.h"

#include <cstdlib>
#include <cstring>

#include "core/constants.h"

namespace valtrea {

void* block_alloc(std::size_t bytes) noexcept {
  // Rounds up to whole alignment units for aligned_alloc: 65 bytes become 128, while 0 stays 0 and
  // is raised to 64 below.
  const std::size_t rounded = (bytes + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT;
  void* p = std::aligned_alloc(BLOCK_ALIGNMENT, rounded == 0 ? BLOCK_ALIGNMENT : rounded);
  if (p != nullptr) std::memset(p, 0, rounded == 0 ? BLOCK_ALIGNMENT : rounded);
  return p;
}

void block_free(void* block) noexcept { std::free(block); }

}  // namespace valtrea
