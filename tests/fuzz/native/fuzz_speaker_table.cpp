// Native fuzz target: speaker tables from memory and from a file through the
// public C API. Every input is a table; the count must agree with its size
// (whole 512-byte rows, else VT_ERROR_INVALID_SIZE), the read must fill
// exactly the rows counted (each value the exact widening of its binary16,
// which a scalar reference here recomputes), never write past them, and
// asking for one row more must be refused. The file path must agree with
// memory bit for bit.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "valtrea/valtrea.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

float widen(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 0x1F) return mantissa == 0 ? sign * INFINITY : NAN;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  return sign * std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
}

bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

const std::string& table_path() {
  static const std::string path = "/tmp/valtrea_fuzz_speaker_table_" + std::to_string(::getpid()) + ".bin";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const unsigned char nothing = 0;
  const void* bytes = size > 0 ? data : &nothing;
  std::int32_t rows = -1;
  const vt_status counted = vt_speaker_memory_count(bytes, size, &rows);
  if (size % VT_SPEAKER_ROW_BYTES != 0) {
    require(counted == VT_ERROR_INVALID_SIZE && rows == -1);
    return 0;
  }
  require(counted == VT_OK && rows == static_cast<std::int32_t>(size / VT_SPEAKER_ROW_BYTES));

  // Exactly `rows` rows of room: a read past them is a heap overflow.
  std::vector<float> table(static_cast<std::size_t>(rows) * VT_SPEAKER_EMBEDDING_CHANNELS);
  require(vt_speaker_memory_read(bytes, size, table.data(), rows) == VT_OK);
  for (std::size_t i = 0; i < table.size(); ++i) {
    require(same(table[i], widen(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)))));
  }
  std::vector<float> more((static_cast<std::size_t>(rows) + 1) * VT_SPEAKER_EMBEDDING_CHANNELS);
  require(vt_speaker_memory_read(bytes, size, more.data(), rows + 1) == VT_ERROR_INVALID_SIZE);

  // The same table as a file.
  std::FILE* f = std::fopen(table_path().c_str(), "wb");
  require(f != nullptr);
  require(size == 0 || std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  std::int32_t file_rows = -1;
  require(vt_speaker_file_count(table_path().c_str(), &file_rows) == VT_OK && file_rows == rows);
  std::vector<float> from_file(table.size());
  require(vt_speaker_file_read(table_path().c_str(), from_file.data(), rows) == VT_OK);
  require(table.empty() || std::memcmp(from_file.data(), table.data(), table.size() * sizeof(float)) == 0);
  std::remove(table_path().c_str());
  return 0;
}
