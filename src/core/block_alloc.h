// Model and context blocks: one zero-filled, 64-byte-aligned allocation each.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace valtrea {

// Returns nullptr when the memory cannot be had (VT_ERROR_OUT_OF_MEMORY at the C API).
void* block_alloc(std::size_t bytes) noexcept;
void block_free(void* block) noexcept;  // nullptr is allowed

// Allocates a zeroed T and begins its lifetime in place. T must be an
// implicit-lifetime type (trivially default-constructible): the zero bytes are its state.
template <typename T>
T* block_new() noexcept {
  static_assert(alignof(T) <= 64, "block types are at most 64-byte aligned");
  void* p = block_alloc(sizeof(T));
  return static_cast<T*>(p);
}

// Owns a block while it is being set up, so that a step that throws (an FFT
// plan) releases the half-built block on the way out.
struct BlockDeleter {
  void operator()(void* block) const noexcept { block_free(block); }
};
template <typename T>
using BlockPtr = std::unique_ptr<T, BlockDeleter>;

}  // namespace valtrea
