// The native speaker-file reader, in particular what Python cannot arrange:
// a file that grows or shrinks between the size query and the read step.
#include "engine/speaker_file.h"

#include "core/constants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace valtrea {
namespace {

class SpeakerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("valtrea_speaker_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // `rows` rows; row r holds the value r + 1 in every channel; `extra` more bytes.
  void write(int rows, int extra = 0) {
    std::vector<unsigned char> bytes;
    for (int r = 0; r < rows; ++r) {
      const half h = float_bits(static_cast<float>(r + 1));
      for (int c = 0; c < SPEAKER_EMBEDDING_CHANNELS; ++c) {
        bytes.push_back(static_cast<unsigned char>(h & 0xFF));
        bytes.push_back(static_cast<unsigned char>(h >> 8));
      }
    }
    bytes.resize(bytes.size() + static_cast<std::size_t>(extra), 0x3C);
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }

  // Small integers as binary16 (exact for 1..2048).
  static half float_bits(float v) {
    const int e = static_cast<int>(std::floor(std::log2(v)));
    const auto mantissa = static_cast<unsigned>((v / std::ldexp(1.0f, e) - 1.0f) * 1024.0f);
    return static_cast<half>(((e + 15) << 10) | mantissa);
  }

  std::string path_;
};

TEST_F(SpeakerFileTest, CountsWholeRows) {
  write(3);
  std::int32_t rows = -1;
  EXPECT_EQ(speaker_embeddings_count(path_.c_str(), &rows), VT_OK);
  EXPECT_EQ(rows, 3);
  write(3, 16);
  rows = -1;
  EXPECT_EQ(speaker_embeddings_count(path_.c_str(), &rows), VT_ERROR_INVALID_SIZE);
  EXPECT_EQ(rows, -1);  // written on success only
}

TEST_F(SpeakerFileTest, GrownFileFillsOnlyTheRowsAskedFor) {
  write(3);
  std::vector<float> buffer(4 * SPEAKER_EMBEDDING_CHANNELS, -7.0f);  // room for 2 rows plus a guard row
  ASSERT_EQ(speaker_embeddings_read(path_.c_str(), buffer.data(), 2), VT_OK);
  for (int c = 0; c < SPEAKER_EMBEDDING_CHANNELS; ++c) {
    EXPECT_EQ(buffer[c], 1.0f);
    EXPECT_EQ(buffer[SPEAKER_EMBEDDING_CHANNELS + c], 2.0f);
  }
  for (std::size_t j = 2 * SPEAKER_EMBEDDING_CHANNELS; j < buffer.size(); ++j) ASSERT_EQ(buffer[j], -7.0f) << j;
}

TEST_F(SpeakerFileTest, ShrunkFileIsReportedNotPadded) {
  write(2, 100);  // two rows and part of a third
  std::vector<float> buffer(3 * SPEAKER_EMBEDDING_CHANNELS, -7.0f);
  EXPECT_EQ(speaker_embeddings_read(path_.c_str(), buffer.data(), 3), VT_ERROR_INVALID_SIZE);
}

TEST_F(SpeakerFileTest, ZeroRowsTouchNothing) {
  write(1);
  float guard = -7.0f;
  EXPECT_EQ(speaker_embeddings_read(path_.c_str(), &guard, 0), VT_OK);
  EXPECT_EQ(guard, -7.0f);
}

TEST_F(SpeakerFileTest, MissingFilesAndDirectoriesCannotBeOpened) {
  std::int32_t rows = -1;
  float value = 0.0f;
  const std::string directory = std::filesystem::temp_directory_path().string();
  for (const std::string& p : {path_ + ".missing", directory}) {
    EXPECT_EQ(speaker_embeddings_count(p.c_str(), &rows), VT_ERROR_CANNOT_OPEN) << p;
    EXPECT_EQ(speaker_embeddings_read(p.c_str(), &value, 0), VT_ERROR_CANNOT_OPEN) << p;
  }
  EXPECT_EQ(rows, -1);
}

// A FIFO with no writer would block an ordinary open forever.
TEST_F(SpeakerFileTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::int32_t rows = -1;
  float value = 0.0f;
  EXPECT_EQ(speaker_embeddings_count(fifo.c_str(), &rows), VT_ERROR_CANNOT_OPEN);
  EXPECT_EQ(speaker_embeddings_read(fifo.c_str(), &value, 0), VT_ERROR_CANNOT_OPEN);
  std::filesystem::remove(fifo);
}

// The same table in memory reads to the same floats; short and ragged buffers are refused.
TEST_F(SpeakerFileTest, MemoryTableMatchesTheFile) {
  write(3);
  std::FILE* f = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> bytes(3 * SPEAKER_ROW_BYTES);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  std::int32_t rows = -1;
  ASSERT_EQ(speaker_embeddings_count(bytes.data(), bytes.size(), &rows), VT_OK);
  ASSERT_EQ(rows, 3);
  std::vector<float> from_file(3 * SPEAKER_EMBEDDING_CHANNELS), from_memory(3 * SPEAKER_EMBEDDING_CHANNELS);
  ASSERT_EQ(speaker_embeddings_read(path_.c_str(), from_file.data(), 3), VT_OK);
  ASSERT_EQ(speaker_embeddings_read(bytes.data(), bytes.size(), from_memory.data(), 3), VT_OK);
  EXPECT_EQ(from_file, from_memory);

  EXPECT_EQ(speaker_embeddings_count(bytes.data(), bytes.size() - 1, &rows), VT_ERROR_INVALID_SIZE);
  EXPECT_EQ(speaker_embeddings_read(bytes.data(), 2 * SPEAKER_ROW_BYTES, from_memory.data(), 3), VT_ERROR_INVALID_SIZE);
}

}  // namespace
}  // namespace valtrea
