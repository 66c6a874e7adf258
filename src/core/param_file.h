// Reading headerless binary16 parameter files into model blocks.
//
// A file is the concatenation of a model's tensors in a fixed order. Each
// tensor is read whole, rearranged into the layout its kernel consumes, and
// the file must end exactly after the last one. The whole file is staged in a
// temporary buffer first and copied into the model block only when every
// check has passed, so a failed read leaves a loaded model exactly as it was
// (a model that is in use is never left half-overwritten by a bad file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"

namespace valtrea {

// Reader results. 2 is reserved and produced by no reader.
inline constexpr std::int32_t READER_SUCCESS = 0;
inline constexpr std::int32_t READER_CANNOT_OPEN = 1;
inline constexpr std::int32_t READER_TOO_SMALL = 3;
inline constexpr std::int32_t READER_TOO_LARGE = 4;
// The staging buffer could not be allocated; the file itself may be fine.
inline constexpr std::int32_t READER_OUT_OF_MEMORY = 5;

// Public codes seen by the front-end: 0 success, 1 cannot open, 2 too small,
// 3 too large, 4 out of memory. Results outside the table (and the reserved 2) map to 0.
inline constexpr std::int32_t PUBLIC_SUCCESS = 0;
inline constexpr std::int32_t PUBLIC_CANNOT_OPEN = 1;
inline constexpr std::int32_t PUBLIC_TOO_SMALL = 2;
inline constexpr std::int32_t PUBLIC_TOO_LARGE = 3;
inline constexpr std::int32_t PUBLIC_OUT_OF_MEMORY = 4;
std::int32_t public_result_code(std::int32_t reader_result) noexcept;

// One tensor in file order. File shape [O][I][K] (last index fastest): dense
// weights have K = 1, depthwise weights [C][1][K] have I = 1. With
// blocked = true it is stored at ((k*(O/32) + o/32)*I + i)*32 + o%32
// (O a multiple of 32; for I = 1 this is the tap-major k*O + o); otherwise as
// in the file. A list with a non-positive dimension, or a blocked tensor whose
// O is not a multiple of 32, is a programming fault: it is refused as
// READER_CANNOT_OPEN before anything is read, never rearranged out of bounds.
struct TensorSpec {
  half* dest;
  int O, I, K;
  bool blocked;
};

// Reads the file at `path` (the bytes as given) into the tensors; returns a
// reader result. Only regular files open (a directory is READER_CANNOT_OPEN).
std::int32_t read_parameter_file(const char* path, const TensorSpec* tensors, std::size_t count) noexcept;

// The blocked-32 rearrangement of one tensor, in place. `scratch` holds
// O*I*K halves; O must be a multiple of 32. The halves move as bit patterns.
void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept;

}  // namespace valtrea
