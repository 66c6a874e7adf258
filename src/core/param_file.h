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
#include "valtrea/valtrea.h"

namespace valtrea {

// One tensor in file order. File shape [O][I][K] (last index fastest): dense
// weights have K = 1, depthwise weights [C][1][K] have I = 1. With
// blocked = true it is stored at ((k*(O/32) + o/32)*I + i)*32 + o%32
// (O a multiple of 32; for I = 1 this is the tap-major k*O + o); otherwise as
// in the file. A list with a non-positive dimension, or a blocked tensor whose
// O is not a multiple of 32, is a programming fault: it is refused as
// VT_ERROR_INTERNAL before anything is read, never rearranged out of bounds.
struct TensorSpec {
  half* dest;
  int O, I, K;
  bool blocked;
};

// Where a model's parameters come from: a file (its path's bytes) or the
// file's bytes in memory. A path converts implicitly, so a reader called with
// a file name reads that file.
struct ParameterSource {
  const char* path = nullptr;
  const void* data = nullptr;
  std::size_t size = 0;

  ParameterSource(const char* file_path) noexcept : path(file_path) {}  // NOLINT: implicit by design
  ParameterSource(const void* bytes, std::size_t byte_count) noexcept : data(bytes), size(byte_count) {}
};

// Reads the source into the tensors; returns VT_OK, VT_ERROR_CANNOT_OPEN (a
// file that is missing, unreadable or not a regular file),
// VT_ERROR_INVALID_ARGUMENT (neither a path nor data), VT_ERROR_TOO_SMALL,
// VT_ERROR_TOO_LARGE or VT_ERROR_OUT_OF_MEMORY (no room for the staging area;
// the file itself may be fine).
vt_status read_parameters(const ParameterSource& source, const TensorSpec* tensors, std::size_t count) noexcept;

// The blocked-32 rearrangement of one tensor, in place. `scratch` holds
// O*I*K halves; O must be a multiple of 32. The halves move as bit patterns.
void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept;

}  // namespace valtrea
