// The keltor parameter file: exact size, result codes and where each file
// element lands in the model block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../waveform_test_util.h"
#include "waveform/generator.h"
#include "waveform/keltor/keltor_blocks.h"
#include "../../native_temp.h"

namespace valtrea::keltor {
namespace {

// The parameter file starts directly with weights and is all 16-bit halves, so an element index is
// a byte offset divided by 2. For the 9528320 bytes that the mirran_size case subtracts, this
// gives 4764160.
constexpr std::size_t FILE_HALVES = KELTOR_WAVEFORM_FILE_SIZE / 2;

// Opening with "wb" creates or truncates the file, so zero bytes still leaves an existing, empty
// file for the reader to open. The write is skipped then because data() of an empty vector may be
// null. Callers pass the case name so that cases do not overwrite each other's file.
std::string write_file(const std::string& name, const void* data, std::size_t bytes) {
  const std::string path = native_temp_path("keltor_reader_" + name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (bytes > 0) {
    EXPECT_EQ(std::fwrite(data, 1, bytes, f), bytes);
  }
  std::fclose(f);
  return path;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, which limits what a case's name field may hold.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// Pairs the C-style create and destroy calls, so the model is released even when a failed ASSERT
// returns early from a test.
struct ModelDeleter {
  void operator()(WaveformModel* m) const noexcept { waveform_generator_destroy(m); }
};
using Model = std::unique_ptr<WaveformModel, ModelDeleter>;

// The expected codes are 0 for a file that was read, 2 for one too short and 3 for one too long.
// Code 1, for a file that cannot be opened, has its own test below.
struct SizeCase {
  const char* name;
  long delta;  // bytes relative to the exact size; -size for an empty file
  std::int32_t code;
};

class ReaderSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReaderSize, ExactSizeRule) {
  const SizeCase& c = GetParam();
  // The sum is done in signed long because delta may be negative: -1 gives 9528319 bytes, and the
  // empty case cancels the size to exactly 0.
  const std::size_t bytes = static_cast<std::size_t>(static_cast<long>(KELTOR_WAVEFORM_FILE_SIZE) + c.delta);
  std::vector<unsigned char> data(bytes, 0x3C);  // 0x3C3C: a harmless half
  Model model(waveform_generator_create());
  EXPECT_EQ(waveform_generator_read_parameters(model.get(), write_file(c.name, data.data(), bytes).c_str()), c.code);
}

INSTANTIATE_TEST_SUITE_P(Keltor, ReaderSize,
                         ::testing::Values(SizeCase{"exact", 0, 0}, SizeCase{"one_short", -1, 2},
                                           SizeCase{"one_long", 1, 3},
                                           SizeCase{"empty", -static_cast<long>(KELTOR_WAVEFORM_FILE_SIZE), 2},
                                           // the mirran form's file is shorter
                                           SizeCase{"mirran_size", 8870400L - 9528320L, 2}),
                         case_name<SizeCase>);

// The parent directories do not exist either, so the open itself fails and no size check is
// reached.
TEST(Reader, MissingFileCannotOpen) {
  Model model(waveform_generator_create());
  EXPECT_EQ(waveform_generator_read_parameters(model.get(), (::testing::TempDir() + "no/such/file").c_str()), 1);
}

// Every parameter half of the model block, in field order.
std::vector<const half*> parameter_regions(const WaveformModel& m, std::vector<std::size_t>& sizes) {
  const auto* base = reinterpret_cast<const unsigned char*>(&m);
  // Two regions are needed because the transform plans, which are set at creation and do not come
  // from the file, lie between them and would count as nonzero halves. The second size adds two
  // members, so it relies on filter_head_weight following filter directly. Moving or adding a
  // parameter field means updating these bounds.
  sizes = {offsetof(WaveformModel, pulse_fft) / 2, (sizeof(m.filter) + sizeof(m.filter_head_weight)) / 2};
  return {reinterpret_cast<const half*>(base), reinterpret_cast<const half*>(&m.filter)};
}

struct PlacementCase {
  const char* name;
  std::size_t file_element;                           // in halves from the start of the file
  // The address exists only once a model does, so the case stores a function to compute it.
  // Lambdas without captures convert to this plain pointer.
  const half* (*target)(const WaveformModel&);        // where that element must land
};

class ReaderPlacement : public ::testing::TestWithParam<PlacementCase> {};

// The file is zero except for one marked half, so a nonzero half in the model shows where that
// element went. A scan of both regions, not just a look at the target, also catches a stray second
// copy. The read is an ASSERT because positions mean nothing after a failed read.
TEST_P(ReaderPlacement, SingleValueLandsAtItsLayoutPosition) {
  const PlacementCase& c = GetParam();
  std::vector<half> data(FILE_HALVES, 0);
  data[c.file_element] = 0x4248;  // 3.140625
  Model model(waveform_generator_create());
  ASSERT_EQ(waveform_generator_read_parameters(model.get(), write_file(c.name, data.data(), data.size() * 2).c_str()),
            0);
  const half* expected = c.target(*model);
  std::vector<std::size_t> sizes;
  const std::vector<const half*> regions = parameter_regions(*model, sizes);
  int nonzero = 0;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (std::size_t j = 0; j < sizes[r]; ++j) {
      if (regions[r][j] == 0) continue;
      ++nonzero;
      EXPECT_EQ(regions[r] + j, expected) << "found at region " << r << " element " << j;
      EXPECT_EQ(regions[r][j], 0x4248);
    }
  }
  // A count of 0 means the element was dropped or landed outside both regions; 2 or more means it
  // was duplicated.
  EXPECT_EQ(nonzero, 1);
}

// File offsets are bytes halved plus an element index in plain row order; most matrices land in
// blocks of 32 output rows, with the 32 rows of a block adjacent for each input. Row 37, column 2
// of the 4-column feature weight is file element 37 * 4 + 2 and lands at 1 * 128 + 2 * 32 + 5, as
// 37 is block 1, lane 5. Convolutions also move the tap outermost: output 33, input 7, tap 2 lands
// at 2 * 65536 + 8192 + 7 * 32 + 1. The cases named as_file keep their order.
INSTANTIATE_TEST_SUITE_P(
    Keltor, ReaderPlacement,
    ::testing::Values(
        PlacementCase{"phone_in_weight_32_5", 32 * 256 + 5,
                      [](const WaveformModel& m) { return &m.conditioning.phone_in_weight[1 * 8192 + 5 * 32 + 0]; }},
        PlacementCase{"feature_in_weight_37_2", 328192 / 2 + 37 * 4 + 2,
                      [](const WaveformModel& m) { return &m.conditioning.feature_in_weight[1 * 128 + 2 * 32 + 5]; }},
        PlacementCase{"pitch_embedding_as_file", 131584 / 2 + 383 * 256 + 255,
                      [](const WaveformModel& m) { return &m.conditioning.pitch_embedding[383 * 256 + 255]; }},
        PlacementCase{"trunk_conv_0_0_6", 330752 / 2 + 6,
                      [](const WaveformModel& m) { return &m.trunk.trunk_conv_weight[6 * 65536]; }},
        PlacementCase{"trunk_conv_33_7_2", 330752 / 2 + (33 * 256 + 7) * 7 + 2,
                      [](const WaveformModel& m) { return &m.trunk.trunk_conv_weight[2 * 65536 + 8192 + 7 * 32 + 1]; }},
        PlacementCase{"trunk_block1_dw_40_3", (1249792 + 805888) / 2 + 40 * 33 + 3,
                      [](const WaveformModel& m) { return &m.trunk.trunk_blocks[1].dw_weight[3 * 256 + 40]; }},
        PlacementCase{"trunk_final_beta", 4473856 / 2 + 9,
                      [](const WaveformModel& m) { return &m.trunk.trunk_final_beta[9]; }},
        PlacementCase{"harmonic_block1_pw2_100_700", (4868096 + 805888 + 412160) / 2 + 100 * 768 + 700,
                      [](const WaveformModel& m) { return &m.harmonic.blocks[1].pw2_weight[3 * 768 * 32 + 700 * 32 + 4]; }},
        PlacementCase{"pulse_head_bias", 6742016 / 2 + 511,
                      [](const WaveformModel& m) { return &m.pulse_head_bias[511]; }},
        PlacementCase{"pulse_window_as_file", 6743040 / 2 + 7,
                      [](const WaveformModel& m) { return &m.pulse_window[7]; }},
        PlacementCase{"noise_conv_bias", 7137280 / 2 + 1,
                      [](const WaveformModel& m) { return &m.noise.conv_bias[1]; }},
        PlacementCase{"noise_head_weight_as_file", 7943680 / 2 + 1000,
                      [](const WaveformModel& m) { return &m.noise_head_weight[1000]; }},
        PlacementCase{"filter_conv_1_2_0", 8066560 / 2 + (1 * 256 + 2) * 3 + 0,
                      [](const WaveformModel& m) { return &m.filter.conv_weight[2 * 32 + 1]; }},
        PlacementCase{"filter_block_pw1_bias", (8460288 + 410624) / 2 + 767,
                      [](const WaveformModel& m) { return &m.filter.blocks[0].pw1_bias[767]; }},
        PlacementCase{"filter_head_weight_last", FILE_HALVES - 1,
                      [](const WaveformModel& m) { return &m.filter_head_weight[15 * 8192 + 255 * 32 + 31]; }}),
    case_name<PlacementCase>);

}  // namespace
}  // namespace valtrea::keltor
