#include "core/param_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/block_alloc.h"

namespace valtrea {

std::int32_t public_result_code(std::int32_t reader_result) noexcept {
  static constexpr std::int32_t table[6] = {PUBLIC_SUCCESS,   PUBLIC_CANNOT_OPEN, PUBLIC_SUCCESS,
                                            PUBLIC_TOO_SMALL, PUBLIC_TOO_LARGE,   PUBLIC_OUT_OF_MEMORY};
  return reader_result >= 0 && reader_result < 6 ? table[reader_result] : PUBLIC_SUCCESS;
}

void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept {
  const std::size_t outputs = static_cast<std::size_t>(O), inputs = static_cast<std::size_t>(I),
                    taps = static_cast<std::size_t>(K);
  const std::size_t blocks = outputs / 32;
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t i = 0; i < inputs; ++i) {
      for (std::size_t k = 0; k < taps; ++k) {
        const std::size_t from = (o * inputs + i) * taps + k;
        const std::size_t to = ((k * blocks + o / 32) * inputs + i) * 32 + o % 32;
        scratch[to] = tensor[from];
      }
    }
  }
  std::memcpy(tensor, scratch, outputs * inputs * taps * sizeof(half));
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }  // a failed close is ignored
};
struct BlockDeleter {
  void operator()(half* p) const noexcept { block_free(p); }
};

std::size_t tensor_halves(const TensorSpec& t) noexcept {
  return static_cast<std::size_t>(t.O) * static_cast<std::size_t>(t.I) * static_cast<std::size_t>(t.K);
}

bool tensor_spec_valid(const TensorSpec& t) noexcept {
  return t.dest != nullptr && t.O > 0 && t.I > 0 && t.K > 0 && (!t.blocked || t.O % 32 == 0);
}

}  // namespace

std::int32_t read_parameter_file(const char* path, const TensorSpec* tensors, std::size_t count) noexcept {
  std::size_t total = 0, largest = 0;
  for (std::size_t t = 0; t < count; ++t) {
    if (!tensor_spec_valid(tensors[t])) return READER_CANNOT_OPEN;
    total += tensor_halves(tensors[t]);
    if (tensors[t].blocked && tensor_halves(tensors[t]) > largest) largest = tensor_halves(tensors[t]);
  }

  // On Linux the path bytes are the file name as they are. A directory opens
  // for reading here, so only regular files count as openable.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) return READER_CANNOT_OPEN;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return READER_CANNOT_OPEN;

  // The staging area holds every tensor in its final layout, followed by the
  // scratch space for rearranging the largest blocked tensor.
  std::unique_ptr<half, BlockDeleter> staging(static_cast<half*>(block_alloc((total + largest) * sizeof(half))));
  if (!staging) return READER_OUT_OF_MEMORY;
  half* scratch = staging.get() + total;

  half* cursor = staging.get();
  for (std::size_t t = 0; t < count; ++t) {
    const TensorSpec& spec = tensors[t];
    const std::size_t n = tensor_halves(spec);
    if (std::fread(cursor, sizeof(half), n, file.get()) != n) return READER_TOO_SMALL;
    if (spec.blocked) rearrange_blocked32(cursor, spec.O, spec.I, spec.K, scratch);
    cursor += n;
  }
  if (std::fgetc(file.get()) != EOF) return READER_TOO_LARGE;

  // Commit: only now is the model block written.
  cursor = staging.get();
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t n = tensor_halves(tensors[t]);
    std::memcpy(tensors[t].dest, cursor, n * sizeof(half));
    cursor += n;
  }
  return READER_SUCCESS;
}

}  // namespace valtrea
