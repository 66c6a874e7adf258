// The shared parameter-file reader: exact-size rule, result codes, the
// blocked-32 / tap-major layouts, and that a failed read leaves the model as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

vt_status read_small(SmallModel& m, const ParameterSource& source) {
  const TensorSpec specs[] = {
      {m.dense, 64, 2, 1, true},
      {m.bias, 1, 64, 1, false},
      {m.depthwise, 32, 1, 3, true},
      {m.conv, 64, 2, 2, true},
  };
  return read_parameters(source, specs, std::size(specs));
}
vt_status read_small(SmallModel& m, const std::string& path) { return read_small(m, ParameterSource(path.c_str())); }

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::vector<unsigned char> bytes(std::filesystem::file_size(path));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
  return bytes;
}

TEST_F(ParamFileTest, RearrangesEachTensorIntoItsLayout) {
  SmallModel m{};
  ASSERT_EQ(read_small(m, write("good.bin", counting(SMALL_HALVES, 0))), VT_OK);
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
  ASSERT_EQ(read_small(once, path), VT_OK);
  ASSERT_EQ(read_small(twice, path), VT_OK);
  ASSERT_EQ(read_small(twice, path), VT_OK);
  EXPECT_EQ(std::memcmp(&once, &twice, sizeof once), 0);
}

struct SizeCase {
  const char* name;
  int extra_bytes;  // relative to the exact size; INT32_MIN: empty file
  vt_status expected;
};

class ParamFileSizeTest : public ParamFileTest, public ::testing::WithParamInterface<SizeCase> {};

// Any failed read must leave an already loaded model exactly as it was.
TEST_P(ParamFileSizeTest, ExactSizeRuleAndFailedReadsChangeNothing) {
  const SizeCase& c = GetParam();
  SmallModel m{};
  ASSERT_EQ(read_small(m, write("loaded.bin", counting(SMALL_HALVES, 1000))), VT_OK);
  const SmallModel before = m;
  const std::vector<half> other = counting(SMALL_HALVES, 5000);
  const std::string path =
      c.extra_bytes == INT32_MIN ? write("other.bin", {}) : write("other.bin", other, c.extra_bytes);
  EXPECT_EQ(read_small(m, path), c.expected);
  if (c.expected == VT_OK) {
    EXPECT_EQ(m.bias[0], 5000 + 128);
  } else {
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
  // The same bytes from memory: the same result and the same block.
  const SmallModel from_file = m;
  m = before;
  const std::vector<unsigned char> bytes = file_bytes(path);
  static const unsigned char nothing = 0;
  EXPECT_EQ(read_small(m, ParameterSource(bytes.empty() ? &nothing : bytes.data(), bytes.size())), c.expected);
  EXPECT_EQ(std::memcmp(&m, &from_file, sizeof m), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParamFileSizeTest,
                         ::testing::Values(SizeCase{"exact", 0, VT_OK},
                                           SizeCase{"one_byte_short", -1, VT_ERROR_TOO_SMALL},
                                           SizeCase{"one_half_short", -2, VT_ERROR_TOO_SMALL},
                                           SizeCase{"one_byte_long", 1, VT_ERROR_TOO_LARGE},
                                           SizeCase{"empty", INT32_MIN, VT_ERROR_TOO_SMALL}),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

TEST_F(ParamFileTest, MissingFilesAndDirectoriesCannotBeOpened) {
  SmallModel m{};
  m.bias[3] = 0x1234;
  EXPECT_EQ(read_small(m, (dir_ / "missing.bin").string()), VT_ERROR_CANNOT_OPEN);
  EXPECT_EQ(read_small(m, dir_.string()), VT_ERROR_CANNOT_OPEN);
  EXPECT_EQ(m.bias[3], 0x1234);
}

// A FIFO with no writer would block an ordinary open forever; it is refused at once.
TEST_F(ParamFileTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SmallModel m{};
  EXPECT_EQ(read_small(m, fifo), VT_ERROR_CANNOT_OPEN);
}

TEST_F(ParamFileTest, NeitherPathNorDataIsAnInvalidArgument) {
  SmallModel m{};
  EXPECT_EQ(read_small(m, ParameterSource(nullptr, 0)), VT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(read_small(m, ParameterSource(static_cast<const char*>(nullptr))), VT_ERROR_INVALID_ARGUMENT);
}

TEST_F(ParamFileTest, MalformedTensorListsAreRefusedBeforeReading) {
  const std::string path = write("good.bin", counting(96, 0));
  half dest[96] = {};
  const TensorSpec not_multiple_of_32{dest, 48, 2, 1, true};
  const TensorSpec zero_dimension{dest, 32, 0, 1, false};
  EXPECT_EQ(read_parameters(path.c_str(), &not_multiple_of_32, 1), VT_ERROR_INTERNAL);
  EXPECT_EQ(read_parameters(path.c_str(), &zero_dimension, 1), VT_ERROR_INTERNAL);
  EXPECT_EQ(dest[5], 0);
}

}  // namespace
}  // namespace valtrea
