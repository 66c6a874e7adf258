// What every C API entry point that creates or loads something shares: the
// exception barrier and the processor check.
//
// Include only from translation units compiled without AVX flags: the entry
// points run the check before any vector code can run.
#pragma once

#include <new>

#include "valtrea/valtrea.h"

namespace valtrea {

// 1 when the processor and the operating system can run the vector code;
// decided once.
bool cpu_supported() noexcept;

// Runs f (returning vt_status) so that no exception crosses the C boundary:
// a failed allocation is VT_ERROR_OUT_OF_MEMORY, anything else (an FFT plan
// that cannot be set up) VT_ERROR_INTERNAL.
template <typename F>
vt_status guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return VT_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return VT_ERROR_INTERNAL;
  }
}

// Creates a block with a family's create function behind the barrier; *out
// is written only on success.
template <typename Block>
vt_status create_block(Block* (*create)(), Block** out) noexcept {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!cpu_supported()) return VT_ERROR_UNSUPPORTED_PROCESSOR;
  return guarded([&] {
    Block* block = create();
    if (block == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    *out = block;
    return VT_OK;
  });
}

}  // namespace valtrea
