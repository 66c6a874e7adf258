#include "front/speaker_file.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "core/half.h"

namespace valtrea::front {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }  // a failed close changes nothing read
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// On Linux a file name is a byte string: the path bytes are opened as they
// are, so every name the file system holds can be reached. Directories open
// for reading there too, so only regular files count as opened.
File open_regular_file(const char* path) noexcept {
  File file(std::fopen(path, "rb"));
  if (!file) return file;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) file.reset();
  return file;
}

constexpr long long MAX_FILE_BYTES = 0x7FFFFFFFLL;  // sizes are signed 32-bit quantities

}  // namespace

std::int32_t speaker_embeddings_count(const char* path, std::int32_t* rows) noexcept {
  const File file = open_regular_file(path);
  if (!file) return SPEAKER_FILE_CANNOT_OPEN;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return SPEAKER_FILE_INVALID_SIZE;
  const long long size = ftello(file.get());  // -1 when the position is unknown
  if (size < 0 || size > MAX_FILE_BYTES || size % SPEAKER_ROW_BYTES != 0) return SPEAKER_FILE_INVALID_SIZE;
  *rows = static_cast<std::int32_t>(size / SPEAKER_ROW_BYTES);
  return SPEAKER_FILE_OK;
}

std::int32_t speaker_embeddings_read(const char* path, float* embeddings, std::int32_t rows) noexcept {
  const File file = open_regular_file(path);
  if (!file) return SPEAKER_FILE_CANNOT_OPEN;
  unsigned char row[SPEAKER_ROW_BYTES];
  for (std::int32_t r = 0; r < rows; ++r) {
    if (std::fread(row, 1, sizeof row, file.get()) != sizeof row) return SPEAKER_FILE_INVALID_SIZE;
    float* out = embeddings + static_cast<std::size_t>(r) * SPEAKER_EMBEDDING_CHANNELS;
    for (int c = 0; c < SPEAKER_EMBEDDING_CHANNELS; ++c) {
      const half value = static_cast<half>(row[2 * c] | (row[2 * c + 1] << 8));  // little-endian
      out[c] = half_to_float(value);
    }
  }
  return SPEAKER_FILE_OK;
}

}  // namespace valtrea::front
