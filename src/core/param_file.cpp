#include "core/param_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/block_alloc.h"

namespace valtrea {

std::int32_t public_result_code(std::int32_t reader_result) noexcept {
  static constexpr std::int32_t table[5] = {0, 1, 0, 2, 3};
  return reader_result >= 0 && reader_result < 5 ? table[reader_result] : 0;
}

void rearrange_blocked32(half* tensor, int O, int I, int K, half* scratch) noexcept {
  const std::size_t count = static_cast<std::size_t>(O) * I * K;
  for (int o = 0; o < O; ++o) {
    for (int i = 0; i < I; ++i) {
      for (int k = 0; k < K; ++k) {
        const std::size_t from = (static_cast<std::size_t>(o) * I + i) * K + k;
        const std::size_t to =
            ((static_cast<std::size_t>(k) * (O / 32) + o / 32) * I + i) * 32 + static_cast<std::size_t>(o % 32);
        scratch[to] = tensor[from];
      }
    }
  }
  std::memcpy(tensor, scratch, count * sizeof(half));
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

}  // namespace

std::int32_t read_parameter_file(const char* path, const TensorSpec* tensors, std::size_t count) noexcept {
  // On Linux the path bytes are the file name as they are. A directory opens
  // for reading here, so only regular files count as openable.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) return READER_CANNOT_OPEN;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return READER_CANNOT_OPEN;

  std::size_t total = 0, largest = 0;
  for (std::size_t t = 0; t < count; ++t) {
    total += tensor_halves(tensors[t]);
    if (tensors[t].blocked && tensor_halves(tensors[t]) > largest) largest = tensor_halves(tensors[t]);
  }
  std::unique_ptr<half, BlockDeleter> staging(static_cast<half*>(block_alloc((total + largest) * sizeof(half))));
  if (!staging) return READER_CANNOT_OPEN;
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
