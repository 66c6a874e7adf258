// The pitch model block: its plans, the parameter file's size rule and where
// each kind of tensor lands in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pitch/pitch.h"
#include "pitch/pitch_model.h"
#include "pitch_test_support.h"

namespace valtrea {
namespace {

using pitch_test::temp_path;
using pitch_test::write_file;

// Counted in binary16 values of two bytes each, the unit of every index and offset below.
constexpr std::size_t FILE_HALVES = PITCH_PARAMETER_FILE_SIZE / 2;
constexpr half ONE = 0x3C00;

// Lets ModelPtr release the model through the estimator's own destroy call, also when a failed
// ASSERT leaves a test early.
struct ModelDeleter {
  void operator()(PitchModel* m) const noexcept { pitch_estimator_destroy(m); }
};
using ModelPtr = std::unique_ptr<PitchModel, ModelDeleter>;

// Views the parameter region as one flat array, so tests can address it by element offset whatever
// its members are. The pointer is valid only as long as the model.
const half* parameter_halves(const PitchModel& model) {
  return reinterpret_cast<const half*>(&model.parameters);
}

TEST(PitchModelBlock, CreateBuildsTwo560PointPlansAndZeroParameters) {
  ModelPtr model(pitch_estimator_create());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(model.get()) % 64, 0u);
  for (const RealFft* plan : {&model->analysis_fft, &model->synthesis_fft}) {
    EXPECT_EQ(plan->length, 560u);
    // Fatal, because the next lines index factors[0] to factors[3]. The radices multiply back to
    // the length: 4 * 4 * 5 * 7 = 560.
    ASSERT_EQ(plan->factor_count, 4u);
    EXPECT_EQ(plan->factors[0].radix, 4u);
    EXPECT_EQ(plan->factors[1].radix, 4u);
    EXPECT_EQ(plan->factors[2].radix, 5u);
    EXPECT_EQ(plan->factors[3].radix, 7u);
    EXPECT_EQ(plan->twiddle_count, 557u);
  }
  const half* p = parameter_halves(*model);
  // Compares bit patterns, so a negative zero would fail too.
  EXPECT_TRUE(std::all_of(p, p + FILE_HALVES, [](half h) { return h == 0; }));
}

struct SizeCase {
  long delta;  // bytes relative to the exact size; -1000000000 for an empty file
  // Expected return of the read: 0 for an exact fit, 2 for a file that is too short (empty
  // included), 3 for one that is too long.
  std::int32_t code;
};

class PitchFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PitchFileSize, ExactSizeRule) {
  const SizeCase c = GetParam();
  // The sum is formed in signed long so that a negative delta stays negative until the final cast;
  // any delta below -1000 selects the empty file.
  const std::size_t bytes = c.delta < -1000 ? 0 : static_cast<std::size_t>(static_cast<long>(PITCH_PARAMETER_FILE_SIZE) + c.delta);
  std::vector<unsigned char> data(bytes, 0);
  const std::string path = temp_path("size.bin");
  write_file(path, data.data(), data.size());
  ModelPtr model(pitch_estimator_create());
  EXPECT_EQ(pitch_estimator_read_parameters(model.get(), path.c_str()), c.code);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PitchFileSize,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{-1, 2}, SizeCase{1, 3},
                                           SizeCase{-1000000000, 2}));

// The path names a directory that no test here creates, so the open itself fails, with a code
// distinct from the size errors 2 and 3.
TEST(PitchFileSize, MissingFileCannotOpen) {
  ModelPtr model(pitch_estimator_create());
  EXPECT_EQ(pitch_estimator_read_parameters(model.get(), temp_path("does/not/exist.bin").c_str()), 1);
}

// One non-zero value at file element `file_index` must end up, alone, at
// element `memory_index` of the parameter region.
struct LayoutCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::size_t file_index;
  std::size_t memory_index;
};

class PitchLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PitchLayout, SingleValueLandsAtItsLayoutPosition) {
  const LayoutCase c = GetParam();
  // Everything else is zero, so scanning the whole region shows both where the value went and that
  // it was not written twice.
  std::vector<half> file(FILE_HALVES, 0);
  file[c.file_index] = ONE;
  const std::string path = temp_path("layout.bin");
  write_file(path, file.data(), file.size() * sizeof(half));
  ModelPtr model(pitch_estimator_create());
  ASSERT_EQ(pitch_estimator_read_parameters(model.get(), path.c_str()), 0);
  const half* p = parameter_halves(*model);
  std::vector<std::size_t> nonzero;
  for (std::size_t i = 0; i < FILE_HALVES; ++i) {
    if (p[i] != 0) nonzero.push_back(i);
  }
  // Fatal, since nonzero[0] is read next and would not exist if the value had been lost.
  ASSERT_EQ(nonzero.size(), 1u);
  EXPECT_EQ(nonzero[0], c.memory_index);
  EXPECT_EQ(p[nonzero[0]], ONE);
}

// Element offsets (in halves) of the tensors used below.
constexpr std::size_t MERGE = 321024 / 2;
constexpr std::size_t BLOCKS = 543360 / 2;
// Byte size of one block over 2. It covers three weight and bias pairs: 192 * 33 + 192, 576 * 192
// + 576 and 192 * 576 + 192 halves, together 228480.
constexpr std::size_t BLOCK = 456960 / 2;
// Offsets from the start of a block, not of the file: PW1 follows the 192 * 33 weights and 192
// biases, 6528 halves.
constexpr std::size_t PW1 = 13056 / 2, PW2 = 235392 / 2;
constexpr std::size_t LAG_FC1 = 148224 / 2;
constexpr std::size_t HEAD = 3285888 / 2, HEAD_BIAS = 3433344 / 2;
constexpr std::size_t MERGE_BETA = 542976 / 2;

// Dense matrices are stored in blocks of 32 rows, with the 32 lanes of one input side by side:
// W[r][c] goes to (r / 32) * inputs * 32 + c * 32 + r % 32. For lag_fc1, row 100 = 3 * 32 + 4
// gives block 3, lane 4. The merge convolution is first split by tap into three matrices of 192 *
// 192 = 36864. Biases and beta keep their file order.
INSTANTIATE_TEST_SUITE_P(
    Tensors, PitchLayout,
    ::testing::Values(
        // spectral_fc1 W[32][5]: block 1, input 5, lane 0.
        LayoutCase{"spectral_fc1", 32 * 192 + 5, 1 * 6144 + 5 * 32 + 0},
        // lag_fc1 [192][256] W[100][255]: block 3 of 256 rows.
        LayoutCase{"lag_fc1", LAG_FC1 + 100 * 256 + 255, LAG_FC1 + 3 * 256 * 32 + 255 * 32 + 4},
        // merge_conv W[0][0][2]: the first element of the tap-2 matrix.
        LayoutCase{"merge_tap2", MERGE + 2, MERGE + 2 * 36864},
        // merge_conv W[37][11][1].
        LayoutCase{"merge_tap1", MERGE + (37 * 192 + 11) * 3 + 1, MERGE + 36864 + 1 * 6144 + 11 * 32 + 5},
        // blocks[2].dw_weight w[70][9]: tap-major.
        LayoutCase{"dw", BLOCKS + 2 * BLOCK + 70 * 33 + 9, BLOCKS + 2 * BLOCK + 9 * 192 + 70},
        // blocks[5].pw1 [576][192] W[575][191]: the last of 18 blocks.
        LayoutCase{"pw1", BLOCKS + 5 * BLOCK + PW1 + 575 * 192 + 191,
                   BLOCKS + 5 * BLOCK + PW1 + 17 * 6144 + 191 * 32 + 31},
        // blocks[0].pw2 [192][576] W[40][300].
        LayoutCase{"pw2", BLOCKS + PW2 + 40 * 576 + 300, BLOCKS + PW2 + 1 * 576 * 32 + 300 * 32 + 8},
        // head [384][192] W[383][0]: block 11.
        LayoutCase{"head", HEAD + 383 * 192, HEAD + 11 * 6144 + 31},
        LayoutCase{"head_bias", HEAD_BIAS + 383, HEAD_BIAS + 383},
        LayoutCase{"merge_beta", MERGE_BETA + 7, MERGE_BETA + 7}),
    [](const ::testing::TestParamInfo<LayoutCase>& tensor) { return std::string(tensor.param.name); });

TEST(PitchParameters, ReadingTheSameFileTwiceGivesTheSameBlock) {
  const std::vector<half> file = pitch_test::random_pitch_parameters(7);
  // Ties the tensor list in the support header to the size the reader accepts; a tensor missing
  // there would fail here first.
  ASSERT_EQ(file.size(), FILE_HALVES);
  const std::string path = temp_path("twice.bin");
  write_file(path, file.data(), file.size() * sizeof(half));
  ModelPtr model(pitch_estimator_create());
  ASSERT_EQ(pitch_estimator_read_parameters(model.get(), path.c_str()), 0);
  // A copy is needed because the second read writes into the same region. The second read starts
  // from filled memory, so a loader that relied on zeroed parameters would differ.
  std::vector<half> once(parameter_halves(*model), parameter_halves(*model) + FILE_HALVES);
  ASSERT_EQ(pitch_estimator_read_parameters(model.get(), path.c_str()), 0);
  EXPECT_EQ(std::memcmp(once.data(), parameter_halves(*model), PITCH_PARAMETER_FILE_SIZE), 0);
}

}  // namespace
}  // namespace valtrea
