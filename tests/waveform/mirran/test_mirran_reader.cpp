// The mirran parameter file: exact size (the keltor file is longer), result
// codes and where single file elements land in the model block.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mirran_test_model.h"
#include "../../native_temp.h"

namespace valtrea::mirran {
namespace {

using testing::Model;

constexpr std::size_t FILE_HALVES = MIRRAN_WAVEFORM_FILE_SIZE / 2;

std::string write_file(const std::string& name, const void* data, std::size_t bytes) {
  const std::string path = native_temp_path("mirran_reader_" + name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path;
  if (bytes > 0) {
    EXPECT_EQ(std::fwrite(data, 1, bytes, f), bytes);
  }
  std::fclose(f);
  return path;
}

struct SizeCase {
  const char* name;
  long bytes;
  std::int32_t code;  // public code: 0 success, 2 too small, 3 too large
};

class MirranReaderSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MirranReaderSize, ExactSizeRule) {
  const SizeCase& c = GetParam();
  const auto bytes = static_cast<std::size_t>(c.bytes);
  std::vector<unsigned char> data(bytes, 0x3C);  // 0x3C3C: a harmless half
  Model model(waveform_generator_create());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(waveform_generator_read_parameters(model.get(), write_file(c.name, data.data(), bytes).c_str()), c.code);
}

INSTANTIATE_TEST_SUITE_P(Mirran, MirranReaderSize,
                         ::testing::Values(SizeCase{"exact", 8870400, 0}, SizeCase{"one_short", 8870399, 2},
                                           SizeCase{"one_long", 8870401, 3}, SizeCase{"empty", 0, 2},
                                           // a whole keltor file: longer than this form's
                                           SizeCase{"keltor_size", 9528320, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MirranReader, MissingFileCannotOpen) {
  Model model(waveform_generator_create());
  EXPECT_EQ(waveform_generator_read_parameters(model.get(), (::testing::TempDir() + "no/such/file").c_str()), 1);
}

struct PlacementCase {
  const char* name;
  std::size_t file_byte;                       // byte offset of the one non-zero half
  const half* (*target)(const WaveformModel&);  // where it must land
};

class MirranReaderPlacement : public ::testing::TestWithParam<PlacementCase> {};

// The parameter region of the block is its first MIRRAN_WAVEFORM_FILE_SIZE
// bytes; exactly one half there must be non-zero, at the expected place.
TEST_P(MirranReaderPlacement, SingleValueLandsAtItsLayoutPosition) {
  const PlacementCase& c = GetParam();
  ASSERT_EQ(c.file_byte % 2, 0u);
  std::vector<half> data(FILE_HALVES, 0);
  data[c.file_byte / 2] = 0x4248;  // 3.140625
  Model model(waveform_generator_create());
  ASSERT_EQ(waveform_generator_read_parameters(model.get(), write_file(c.name, data.data(), data.size() * 2).c_str()),
            0);
  const half* expected = c.target(*model);
  const auto* params = reinterpret_cast<const half*>(model.get());
  int nonzero = 0;
  for (std::size_t j = 0; j < FILE_HALVES; ++j) {
    if (params[j] == 0) continue;
    ++nonzero;
    EXPECT_EQ(params + j, expected) << "found at half " << j;
    EXPECT_EQ(params[j], 0x4248);
  }
  EXPECT_EQ(nonzero, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Mirran, MirranReaderPlacement,
    ::testing::Values(
        // Shared with the keltor file: same offsets, same layouts.
        PlacementCase{"phone_in_weight_32_5", (32 * 256 + 5) * 2,
                      [](const WaveformModel& m) { return &m.conditioning.phone_in_weight[1 * 8192 + 5 * 32 + 0]; }},
        PlacementCase{"trunk_conv_33_7_2", 330752 + ((33 * 256 + 7) * 7 + 2) * 2,
                      [](const WaveformModel& m) { return &m.trunk.trunk_conv_weight[2 * 65536 + 8192 + 7 * 32 + 1]; }},
        PlacementCase{"harmonic_block1_pw2_100_700", 4868096 + 805888 + 412160 + (100 * 768 + 700) * 2,
                      [](const WaveformModel& m) { return &m.harmonic.blocks[1].pw2_weight[3 * 768 * 32 + 700 * 32 + 4]; }},
        // The pulse head has no bias: its last element ends the shared part.
        PlacementCase{"pulse_head_weight_33_7", 6479872 + (33 * 256 + 7) * 2,
                      [](const WaveformModel& m) { return &m.pulse_head_weight[1 * 8192 + 7 * 32 + 1]; }},
        PlacementCase{"pulse_head_weight_last", 6742016 - 2,
                      [](const WaveformModel& m) { return &m.pulse_head_weight[15 * 8192 + 255 * 32 + 31]; }},
        // From here on the files differ.
        PlacementCase{"noise_conv_1_2_0", 6742016 + ((1 * 256 + 2) * 3 + 0) * 2,
                      [](const WaveformModel& m) { return &m.noise.conv_weight[2 * 32 + 1]; }},
        PlacementCase{"noise_conv_bias", 7135232 + 2 * 2,
                      [](const WaveformModel& m) { return &m.noise.conv_bias[2]; }},
        PlacementCase{"noise_block0_dw_40_3", 7135744 + (40 * 33 + 3) * 2,
                      [](const WaveformModel& m) { return &m.noise.blocks[0].dw_weight[3 * 256 + 40]; }},
        PlacementCase{"noise_block1_dw_0_0", 7941632,
                      [](const WaveformModel& m) { return &m.noise.blocks[1].dw_weight[0]; }},
        PlacementCase{"noise_block1_pw2_bias_last", 8747520 - 2,
                      [](const WaveformModel& m) { return &m.noise.blocks[1].pw2_bias[255]; }},
        PlacementCase{"noise_head_weight_0_1", 8747522,
                      [](const WaveformModel& m) { return &m.noise_head_weight[1]; }},
        PlacementCase{"noise_head_weight_last", 8870400 - 2,
                      [](const WaveformModel& m) { return &m.noise_head_weight[240 * 256 - 1]; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace valtrea::mirran
