// Reading headerless binary16 parameter files into model blocks.
//
// A file is the concatenation of a model's tensors in a fixed order. Each
// tensor is read whole, rearranged into the layout its kernel consumes, and
// the file must end exactly after the last one. The whole file is staged in a
// temporary buffer first and copied into the model block only when every
// check has passed, so a failed read leaves a loaded model exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"

namespace valtrea {

// Reader results.
inline constexpr std::int32_t READER_SUCCESS = 0;
inline constexpr std::int32_t READER_CANNOT_OPEN = 1;
inline constexpr std::int32_t READER_TOO_SMALL = 3;
inline constexpr std::int32_t READER_TOO_LARGE = 4;

// Public codes seen by the front-end: 0 success, 1 cannot open, 2 too small, 3 too large.
std::int32_t public_result_code(std::int32_t reader_result) noexcept;

// One tensor in file order. File shape [O][I][K] (last index fastest): dense
// weights have K = 1, depthwise weights [C][1][K] have I = 1. With
// blocked = true it is stored at ((k*(O/32) + o/32)*I + i)*32 + o%32
// (O a multiple of 32); otherwise as in the file.
struct TensorSpec {
  half* dest;
  int O, I, K;
  bool blocked;
};

// Reads the file at `path` (the bytes as given) into the tensors; returns a reader result.
std::int32_t read_parameter_file(const char* path, const TensorSpec* tensors, std::size_t count) noexcept;

// The blocked-32 rearrangement of one tensor, in place (exposed for tests).
void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept;

}  // namespace valtrea
