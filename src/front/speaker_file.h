// Speaker embedding files: headerless rows of 256 little-endian binary16
// values (512 bytes per row, one row per speaker), read into float32.
#pragma once

#include <cstdint>

namespace valtrea::front {

inline constexpr int SPEAKER_EMBEDDING_CHANNELS = 256;
inline constexpr int SPEAKER_ROW_BYTES = SPEAKER_EMBEDDING_CHANNELS * 2;

// Result codes (the same values as the parameter readers' results).
inline constexpr std::int32_t SPEAKER_FILE_OK = 0;
inline constexpr std::int32_t SPEAKER_FILE_CANNOT_OPEN = 1;
inline constexpr std::int32_t SPEAKER_FILE_INVALID_SIZE = 4;

// Validates the file at `path` (the bytes as given) and, on success only,
// writes its row count. Results: OK; CANNOT_OPEN when it is missing,
// unreadable or not a regular file; INVALID_SIZE when its size is not a whole
// number of rows or is 2^31 bytes or more (the row count is a 32-bit quantity).
std::int32_t speaker_embeddings_count(const char* path, std::int32_t* rows) noexcept;

// Fills `embeddings` (room for rows × 256 floats) with the first `rows` rows of
// the file, widened exactly. Never writes more than `rows` rows, even if the
// file has grown since it was counted. Results: OK; CANNOT_OPEN; INVALID_SIZE
// when the file now holds fewer than `rows` rows (it shrank in between), so a
// caller never gets rows that were not read.
std::int32_t speaker_embeddings_read(const char* path, float* embeddings, std::int32_t rows) noexcept;

}  // namespace valtrea::front
