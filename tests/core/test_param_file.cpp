// The shared parameter-file reader: exact-size rule, result codes, the
// blocked-32 / tap-major layouts, and that a failed read leaves the model as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/param_file.h"

namespace valtrea {
namespace {

class ParamFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("valtrea_param_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<half>& halves, int extra_bytes = 0) {
    const std::string path = (dir_ / name).string();
    std::vector<unsigned char> bytes;
    for (half h : halves) {
      bytes.push_back(static_cast<unsigned char>(h & 0xFF));  // little-endian
      bytes.push_back(static_cast<unsigned char>(h >> 8));
    }
    if (extra_bytes < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-extra_bytes));
    for (int b = 0; b < extra_bytes; ++b) bytes.push_back(0xAB);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return path;
  }

  std::filesystem::path dir_;
};

std::vector<half> counting(std::size_t n, half first) {
  std::vector<half> v(n);
  for (std::size_t j = 0; j < n; ++j) v[j] = static_cast<half>(first + j);
  return v;
}

// A small model: a blocked [64][2] dense weight, its plain bias, a depthwise
// [32][1][3] weight (tap-major) and a [64][2][2] convolution (two blocks, two
// taps, so the order of taps and blocks shows).
struct SmallModel {
  half dense[64 * 2];
  half bias[64];
  half depthwise[32 * 3];
  half conv[64 * 2 * 2];
};
constexpr std::size_t SMALL_HALVES = 64 * 2 + 64 + 32 * 3 + 64 * 2 * 2;
static_assert(sizeof(SmallModel) == SMALL_HALVES * sizeof(half));

std::int32_t read_small(SmallModel& m, const std::string& path) {
  const TensorSpec specs[] = {
      {m.dense, 64, 2, 1, true},
      {m.bias, 1, 64, 1, false},
      {m.depthwise, 32, 1, 3, true},
      {m.conv, 64, 2, 2, true},
  };
  return read_parameter_file(path.c_str(), specs, std::size(specs));
}

TEST_F(ParamFileTest, RearrangesEachTensorIntoItsLayout) {
  SmallModel m{};
  ASSERT_EQ(read_small(m, write("good.bin", counting(SMALL_HALVES, 0))), READER_SUCCESS);
  // File value of W[o][i][k] is its file index (plus the tensor's start).
  // Dense [64][2]: W[o][i] at (o/32)*64 + i*32 + o%32; W[33][1] at 97.
  EXPECT_EQ(m.dense[97], 33 * 2 + 1);
  for (int o = 0; o < 64; ++o) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m.dense[(o / 32) * 64 + i * 32 + o % 32], o * 2 + i);
  }
  for (int j = 0; j < 64; ++j) EXPECT_EQ(m.bias[j], 128 + j);  // plain
  // Depthwise [32][1][3] is tap-major: W[c][0][k] at k*32 + c.
  for (int c = 0; c < 32; ++c) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.depthwise[k * 32 + c], 192 + c * 3 + k);
  }
  // Convolution [64][2][2]: one blocked [64][2] matrix per tap, tap 0 first.
  for (int o = 0; o < 64; ++o) {
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(m.conv[k * 128 + (o / 32) * 64 + i * 32 + o % 32], 288 + (o * 2 + i) * 2 + k);
      }
    }
  }
}

TEST_F(ParamFileTest, ReadingTheSameFileTwiceGivesTheSameBlock) {
  const std::string path = write("good.bin", counting(SMALL_HALVES, 7));
  SmallModel once{}, twice{};
  ASSERT_EQ(read_small(once, path), READER_SUCCESS);
  ASSERT_EQ(read_small(twice, path), READER_SUCCESS);
  ASSERT_EQ(read_small(twice, path), READER_SUCCESS);
  EXPECT_EQ(std::memcmp(&once, &twice, sizeof once), 0);
}

struct SizeCase {
  const char* name;
  int extra_bytes;  // relative to the exact size; INT32_MIN: empty file
  std::int32_t expected;
};

class ParamFileSizeTest : public ParamFileTest, public ::testing::WithParamInterface<SizeCase> {};

// Any failed read must leave an already loaded model exactly as it was.
TEST_P(ParamFileSizeTest, ExactSizeRuleAndFailedReadsChangeNothing) {
  const SizeCase& c = GetParam();
  SmallModel m{};
  ASSERT_EQ(read_small(m, write("loaded.bin", counting(SMALL_HALVES, 1000))), READER_SUCCESS);
  const SmallModel before = m;
  const std::vector<half> other = counting(SMALL_HALVES, 5000);
  const std::string path =
      c.extra_bytes == INT32_MIN ? write("other.bin", {}) : write("other.bin", other, c.extra_bytes);
  EXPECT_EQ(read_small(m, path), c.expected);
  if (c.expected == READER_SUCCESS) {
    EXPECT_EQ(m.bias[0], 5000 + 128);
  } else {
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParamFileSizeTest,
                         ::testing::Values(SizeCase{"exact", 0, READER_SUCCESS},
                                           SizeCase{"one_byte_short", -1, READER_TOO_SMALL},
                                           SizeCase{"one_half_short", -2, READER_TOO_SMALL},
                                           SizeCase{"one_byte_long", 1, READER_TOO_LARGE},
                                           SizeCase{"empty", INT32_MIN, READER_TOO_SMALL}),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

TEST_F(ParamFileTest, MissingFilesAndDirectoriesCannotBeOpened) {
  SmallModel m{};
  m.bias[3] = 0x1234;
  EXPECT_EQ(read_small(m, (dir_ / "missing.bin").string()), READER_CANNOT_OPEN);
  EXPECT_EQ(read_small(m, dir_.string()), READER_CANNOT_OPEN);
  EXPECT_EQ(m.bias[3], 0x1234);
}

TEST_F(ParamFileTest, MalformedTensorListsAreRefusedBeforeReading) {
  const std::string path = write("good.bin", counting(96, 0));
  half dest[96] = {};
  const TensorSpec not_multiple_of_32{dest, 48, 2, 1, true};
  const TensorSpec zero_dimension{dest, 32, 0, 1, false};
  EXPECT_EQ(read_parameter_file(path.c_str(), &not_multiple_of_32, 1), READER_CANNOT_OPEN);
  EXPECT_EQ(read_parameter_file(path.c_str(), &zero_dimension, 1), READER_CANNOT_OPEN);
  EXPECT_EQ(dest[5], 0);
}

TEST(PublicResultCode, MapsReaderResults) {
  const std::int32_t expected[][2] = {{READER_SUCCESS, 0}, {READER_CANNOT_OPEN, 1}, {2, 0},
                                      {READER_TOO_SMALL, 2}, {READER_TOO_LARGE, 3}, {READER_OUT_OF_MEMORY, 4},
                                      {-1, 0},               {6, 0}};
  for (const auto& [reader, code] : expected) EXPECT_EQ(public_result_code(reader), code) << reader;
}

}  // namespace
}  // namespace valtrea
