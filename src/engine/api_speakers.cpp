// The C API of speaker tables, from files and from memory.
#include "engine/speaker_file.h"

using namespace valtrea;

extern "C" {

// Both pointers are checked here because speaker_embeddings_count writes through rows without a
// check of its own.
vt_status vt_speaker_file_count(const char* path, int32_t* rows) {
  if (path == nullptr || rows == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  return speaker_embeddings_count(path, rows);
}

// Null embeddings are accepted when rows is 0, as nothing is then written; the file is still
// opened, so a bad path fails even then.
vt_status vt_speaker_file_read(const char* path, float* embeddings, int32_t rows) {
  if (path == nullptr || rows < 0 || (embeddings == nullptr && rows > 0)) return VT_ERROR_INVALID_ARGUMENT;
  return speaker_embeddings_read(path, embeddings, rows);
}

// Null data of size 0 counts as an empty table: VT_OK with 0 rows.
vt_status vt_speaker_memory_count(const void* data, size_t size, int32_t* rows) {
  if ((data == nullptr && size > 0) || rows == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  return speaker_embeddings_count(data, size, rows);
}

// Null data of size 0 with rows = 1 passes this check, and the reader then returns
// VT_ERROR_INVALID_SIZE.
vt_status vt_speaker_memory_read(const void* data, size_t size, float* embeddings, int32_t rows) {
  if ((data == nullptr && size > 0) || rows < 0 || (embeddings == nullptr && rows > 0)) return VT_ERROR_INVALID_ARGUMENT;
  return speaker_embeddings_read(data, size, embeddings, rows);
}

}  // extern "C"
