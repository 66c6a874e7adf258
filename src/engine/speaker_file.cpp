/*
 * Counts the rows of a speaker table and widens them to float32, from a path or from memory. Both
 * counts end in rows_of and both reads in widen_row, so the two sources share one size rule and
 * one decoding. Callers count first, make room, then read; each path call opens the file anew, so
 * the read checks again that the requested rows are there.
 */
#include "engine/speaker_file.h"

#include <sys/types.h>

#include <cstdio>

#include "core/half.h"
#include "core/regular_file.h"

namespace valtrea {
namespace {

// Size 0 gives 0 rows, and the largest accepted size, 2147483136 bytes, gives 4194303, so the cast
// cannot overflow. On failure *rows is left untouched.
vt_status rows_of(long long size, std::int32_t* rows) noexcept {
  if (size < 0 || size > SPEAKER_TABLE_MAX_BYTES || size % SPEAKER_ROW_BYTES != 0) return VT_ERROR_INVALID_SIZE;
  *rows = static_cast<std::int32_t>(size / SPEAKER_ROW_BYTES);
  return VT_OK;
}

void widen_row(const unsigned char* row, float* out) noexcept {
  for (int c = 0; c < SPEAKER_EMBEDDING_CHANNELS; ++c) {
    // Bytes 00 3C combine to 0x3C00, which is 1.0.
    const half value = static_cast<half>(row[2 * c] | (row[2 * c + 1] << 8));  // little-endian
    out[c] = half_to_float(value);
  }
}

float* row_out(float* embeddings, std::int32_t r) noexcept {
  // Widened before multiplying: from r = 8388608 on, r * 256 would overflow 32 bits.
  return embeddings + static_cast<std::size_t>(r) * SPEAKER_EMBEDDING_CHANNELS;
}

}  // namespace

vt_status speaker_embeddings_count(const char* path, std::int32_t* rows) noexcept {
  const File file = open_regular_file(path);
  if (!file) return VT_ERROR_CANNOT_OPEN;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return VT_ERROR_INVALID_SIZE;
  return rows_of(ftello(file.get()), rows);  // -1 when the position is unknown
}

vt_status speaker_embeddings_count(const void*, std::size_t size, std::int32_t* rows) noexcept {
  if (size > static_cast<std::size_t>(SPEAKER_TABLE_MAX_BYTES)) return VT_ERROR_INVALID_SIZE;
  return rows_of(static_cast<long long>(size), rows);
}

vt_status speaker_embeddings_read(const char* path, float* embeddings, std::int32_t rows) noexcept {
  const File file = open_regular_file(path);
  if (!file) return VT_ERROR_CANNOT_OPEN;
  unsigned char row[SPEAKER_ROW_BYTES];
  for (std::int32_t r = 0; r < rows; ++r) {
    // Rows read before a short read stay in embeddings.
    if (std::fread(row, 1, sizeof row, file.get()) != sizeof row) return VT_ERROR_INVALID_SIZE;
    widen_row(row, row_out(embeddings, r));
  }
  return VT_OK;
}

vt_status speaker_embeddings_read(const void* data, std::size_t size, float* embeddings, std::int32_t rows) noexcept {
  // Dividing avoids an overflowing product; 1300 bytes hold 2 whole rows, and the rest is ignored.
  if (rows < 0 || size / SPEAKER_ROW_BYTES < static_cast<std::size_t>(rows)) return VT_ERROR_INVALID_SIZE;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::int32_t r = 0; r < rows; ++r) widen_row(bytes + static_cast<std::size_t>(r) * SPEAKER_ROW_BYTES, row_out(embeddings, r));
  return VT_OK;
}

}  // namespace valtrea
