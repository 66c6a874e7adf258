// Speaker embedding tables: headerless rows of 256 little-endian binary16
// values (512 bytes per row, one row per speaker), widened to float32. The
// same format from a file or from memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "valtrea/valtrea.h"

namespace valtrea {

inline constexpr int SPEAKER_EMBEDDING_CHANNELS = VT_SPEAKER_EMBEDDING_CHANNELS;
inline constexpr int SPEAKER_ROW_BYTES = VT_SPEAKER_ROW_BYTES;
static_assert(SPEAKER_ROW_BYTES == SPEAKER_EMBEDDING_CHANNELS * 2);

// Table sizes are signed 32-bit quantities: 2^31 bytes or more is refused.
inline constexpr long long SPEAKER_TABLE_MAX_BYTES = 0x7FFFFFFFLL;

// Validates the table and, on success only, writes its row count. Results:
// VT_OK; VT_ERROR_CANNOT_OPEN when the file is missing, unreadable or not a
// regular file; VT_ERROR_INVALID_SIZE when the size is not a whole number of
// rows or is 2^31 bytes or more.
vt_status speaker_embeddings_count(const char* path, std::int32_t* rows) noexcept;
vt_status speaker_embeddings_count(const void* data, std::size_t size, std::int32_t* rows) noexcept;

// Fills `embeddings` (room for rows x 256 floats) with the first `rows` rows,
// widened exactly. Never writes more than `rows` rows, even if the file has
// grown since it was counted. Results: VT_OK; VT_ERROR_CANNOT_OPEN;
// VT_ERROR_INVALID_SIZE when fewer than `rows` rows are there (a file that
// shrank in between), so a caller never gets rows that were not read.
vt_status speaker_embeddings_read(const char* path, float* embeddings, std::int32_t rows) noexcept;
vt_status speaker_embeddings_read(const void* data, std::size_t size, float* embeddings, std::int32_t rows) noexcept;

}  // namespace valtrea
