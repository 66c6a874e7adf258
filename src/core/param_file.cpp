/*
 * Loads a model's tensors from a file or a memory buffer through one template, stage_and_commit,
 * which needs just read and more from its source. read_parameters checks the tensor list, picks
 * the source and hands both over. Each tensor is then read in list order, rearranged in staging if
 * blocked, and copied to its destination in a second pass.
 */
#include "core/param_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/block_alloc.h"
#include "core/regular_file.h"

namespace valtrea {

void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept {
  const std::size_t outputs = static_cast<std::size_t>(O), inputs = static_cast<std::size_t>(I),
                    taps = static_cast<std::size_t>(K);
  const std::size_t blocks = outputs / 32;
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t i = 0; i < inputs; ++i) {
      for (std::size_t k = 0; k < taps; ++k) {
        const std::size_t from = (o * inputs + i) * taps + k;
        // With O = 64, I = 2, K = 3 there are 2 blocks; o = 33, i = 1, k = 2 moves from (33 * 2 +
        // 1) * 3 + 2 = 203 to ((2 * 2 + 1) * 2 + 1) * 32 + 1 = 353.
        const std::size_t to = ((k * blocks + o / 32) * inputs + i) * 32 + o % 32;
        scratch[to] = tensor[from];
      }
    }
  }
  std::memcpy(tensor, scratch, outputs * inputs * taps * sizeof(half));
}

namespace {

// Each factor is widened before multiplying, so the product is not limited to int; a negative
// dimension would turn huge here, hence the check in specs_valid beforehand.
std::size_t tensor_halves(const TensorSpec& t) noexcept {
  return static_cast<std::size_t>(t.O) * static_cast<std::size_t>(t.I) * static_cast<std::size_t>(t.K);
}

bool tensor_spec_valid(const TensorSpec& t) noexcept {
  return t.dest != nullptr && t.O > 0 && t.I > 0 && t.K > 0 && (!t.blocked || t.O % 32 == 0);
}

// Where the bytes come from: an open file read front to back, or a buffer.
class FileSource {
 public:
  explicit FileSource(std::FILE* file) noexcept : file_(file) {}
  bool read(half* dest, std::size_t halves) noexcept {
    return std::fread(dest, sizeof(half), halves, file_) == halves;
  }
  // Consumes a byte when there is one, so it may be asked only after the last tensor.
  bool more() noexcept { return std::fgetc(file_) != EOF; }

 private:
  std::FILE* file_;
};

class MemorySource {
 public:
  MemorySource(const void* data, std::size_t size) noexcept
      : data_(static_cast<const unsigned char*>(data)), left_(size) {}
  bool read(half* dest, std::size_t halves) noexcept {
    const std::size_t bytes = halves * sizeof(half);
    // Checked before copying, so a refused read moves neither the pointer nor the remaining count.
    if (bytes > left_) return false;
    std::memcpy(dest, data_, bytes);
    data_ += bytes;
    left_ -= bytes;
    return true;
  }
  bool more() const noexcept { return left_ != 0; }

 private:
  const unsigned char* data_;
  std::size_t left_;
};

// The staging area holds every tensor in its final layout, followed by the
// scratch space for rearranging the largest blocked tensor. Nothing in the
// model block is written unless the whole source passed.
template <typename Source>
vt_status stage_and_commit(Source& source, const TensorSpec* tensors, std::size_t count) noexcept {
  std::size_t total = 0, largest = 0;
  for (std::size_t t = 0; t < count; ++t) {
    total += tensor_halves(tensors[t]);
    if (tensors[t].blocked && tensor_halves(tensors[t]) > largest) largest = tensor_halves(tensors[t]);
  }
  // A blocked tensor of 384 halves and a plain one of 100 need 484 + 384 = 868 halves; with no
  // blocked tensor the scratch part is empty and unused.
  BlockPtr<half> staging(static_cast<half*>(block_alloc((total + largest) * sizeof(half))));
  if (!staging) return VT_ERROR_OUT_OF_MEMORY;
  half* scratch = staging.get() + total;

  half* cursor = staging.get();
  for (std::size_t t = 0; t < count; ++t) {
    const TensorSpec& spec = tensors[t];
    const std::size_t n = tensor_halves(spec);
    if (!source.read(cursor, n)) return VT_ERROR_TOO_SMALL;
    if (spec.blocked) rearrange_blocked32(cursor, spec.O, spec.I, spec.K, scratch);
    cursor += n;
  }
  // Even a single odd byte after the last tensor counts as too much.
  if (source.more()) return VT_ERROR_TOO_LARGE;

  // No step from here on can fail, so the destinations are written either all or not at all.
  cursor = staging.get();
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t n = tensor_halves(tensors[t]);
    std::memcpy(tensors[t].dest, cursor, n * sizeof(half));
    cursor += n;
  }
  return VT_OK;
}

bool specs_valid(const TensorSpec* tensors, std::size_t count) noexcept {
  for (std::size_t t = 0; t < count; ++t) {
    if (!tensor_spec_valid(tensors[t])) return false;
  }
  return true;
}

}  // namespace

vt_status read_parameters(const ParameterSource& source, const TensorSpec* tensors, std::size_t count) noexcept {
  if (!specs_valid(tensors, count)) return VT_ERROR_INTERNAL;
  if (source.path != nullptr) {
    const File file = open_regular_file(source.path);
    if (!file) return VT_ERROR_CANNOT_OPEN;
    // Borrows the handle; file outlives it and closes on return.
    FileSource bytes(file.get());
    return stage_and_commit(bytes, tensors, count);
  }
  if (source.data == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  // A buffer's size is known up front: a wrong one is refused before the
  // staging area is made (the same result the tensor-by-tensor read gives).
  std::size_t total = 0;
  for (std::size_t t = 0; t < count; ++t) total += tensor_halves(tensors[t]);
  // Compared in bytes, so half a value missing or left over is caught too.
  if (source.size < total * sizeof(half)) return VT_ERROR_TOO_SMALL;
  if (source.size > total * sizeof(half)) return VT_ERROR_TOO_LARGE;
  MemorySource bytes(source.data, source.size);
  return stage_and_commit(bytes, tensors, count);
}

}  // namespace valtrea
