// Model and context blocks of the keltor waveform generator: a neural
// source-filter vocoder whose pulse source takes a predicted magnitude and
// phase spectrum, whose noise source is shaped by predicted band gains, and
// whose output passes through a predicted 512-tap filter.
// Include only from AVX translation units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"
#include "core/dense.h"
#include "core/fft.h"
#include "waveform/conditioning.h"
#include "waveform/generator.h"
#include "waveform/networks.h"
#include "waveform/noise_source.h"
#include "waveform/pulse_train.h"

namespace valtrea::keltor {

inline constexpr std::size_t KELTOR_WAVEFORM_FILE_SIZE = VT_KELTOR_WAVEFORM_PARAMETER_BYTES;
inline constexpr std::size_t KELTOR_WAVEFORM_TENSORS = 70;
inline constexpr int PULSE_HEAD_OUTPUTS = 512;  // 257 magnitudes, then the phases of bins 1..255
inline constexpr int FILTER_TAPS = 512;
inline constexpr int FILTER_FRAME_LENGTH = 768;  // 240 + 512 - 1 samples of linear convolution fit
inline constexpr int OUTPUT_OLA_LENGTH = 752;
static_assert(OUT_HOP_LENGTH + FILTER_TAPS - 1 <= OUTPUT_OLA_LENGTH && OUTPUT_OLA_LENGTH <= FILTER_FRAME_LENGTH);

// The parameters in file order, with the plans and the window where they
// belong. Every tensor size is a multiple of 64 bytes, so each one starts on a
// 64-byte boundary.
struct alignas(64) WaveformModel {
  ConditioningParams conditioning;  // phone_in, pitch_embedding, feature_in
  TrunkParams trunk;
  BranchParams<2> harmonic;
  half pulse_head_weight[PULSE_HEAD_OUTPUTS * WAVEFORM_CHANNELS];  // blocked-32
  half pulse_head_bias[PULSE_HEAD_OUTPUTS];
  half pulse_window[PULSE_FRAME_LENGTH];
  BranchParams<1> noise;
  half noise_head_weight[NOISE_BANDS * WAVEFORM_CHANNELS];  // row-major, as in the file
  alignas(64) RealFft pulse_fft;  // 512
  alignas(64) RealFft noise_forward_fft;  // 480
  alignas(64) RealFft noise_backward_fft;  // 480
  alignas(64) float hann480[NOISE_FRAME_LENGTH];
  BranchParams<1> filter;
  half filter_head_weight[FILTER_TAPS * WAVEFORM_CHANNELS];  // blocked-32, no bias
  alignas(64) RealFft filter_forward_fft;  // 768
  alignas(64) RealFft filter_backward_fft;  // 768
};

// Up to the first plan, the block's layout is the file's.
static_assert(offsetof(WaveformModel, trunk) == 330752);
static_assert(offsetof(WaveformModel, harmonic) == 4474368);
static_assert(offsetof(WaveformModel, pulse_head_weight) == 6479872);
static_assert(offsetof(WaveformModel, pulse_head_bias) == 6742016);
static_assert(offsetof(WaveformModel, pulse_window) == 6743040);
static_assert(offsetof(WaveformModel, noise) == 6744064);
static_assert(offsetof(WaveformModel, noise_head_weight) == 7943680);
static_assert(offsetof(WaveformModel, pulse_fft) == 8066560);
// The filter group keeps the file's relative offsets.
static_assert(offsetof(WaveformModel, filter_head_weight) - offsetof(WaveformModel, filter) == 9266176 - 8066560);
static_assert(offsetof(WaveformModel, filter_head_weight) % 64 == 0 && offsetof(WaveformModel, filter) % 64 == 0);
// Parameters: everything before the first plan, plus the filter group.
static_assert(offsetof(WaveformModel, pulse_fft) + sizeof(BranchParams<1>) + sizeof(WaveformModel::filter_head_weight) ==
              KELTOR_WAVEFORM_FILE_SIZE);

// Persistent fields first, in the order of their meaning; then the scratch of
// one hop, whose values do not matter between hops.
struct alignas(64) WaveformContextBlock {
  TrunkState trunk_state;
  BranchState<2> harmonic_state;
  BranchState<1> noise_branch_state;
  alignas(64) float pulse_ola[PULSE_OLA_LENGTH];
  double pulse_phase;  // in pitch periods
  NoiseSourceState noise;  // noise_history, noise_ola, noise_state
  BranchState<1> filter_branch_state;
  alignas(64) float output_ola[OUTPUT_OLA_LENGTH];

  ConditioningWork conditioning;
  alignas(64) float pulse_spectrum[PULSE_HEAD_OUTPUTS];
  alignas(64) float pulse_frame[PULSE_FRAME_LENGTH];
  alignas(64) float noise_gains[NOISE_BANDS];
  alignas(64) float noise_frame[NOISE_FRAME_LENGTH];
  alignas(64) float filter_taps[FILTER_TAPS];
  alignas(64) float excitation_frame[FILTER_FRAME_LENGTH];
  alignas(64) float taps_frame[FILTER_FRAME_LENGTH];
};

// Hop stages (pulse_source.cpp, output_filter.cpp).
// Magnitudes by fast_exp on bins 0..256, pi added to the phases of even bins.
void pulse_spectrum_from_head(float* pulse_spectrum) noexcept;
// Advances pulse_phase and pulse_ola by one hop at pitch f0.
void pulse_source_hop(const WaveformModel& model, float f0, WaveformContextBlock& context) noexcept;
// pulse_source_hop of n streams at the pitches of quantized_pitch, their
// pulses' inverse FFTs in lanes: each stream gets the bits it gets alone.
void pulse_source_hops(const WaveformModel& model, int n, const std::int32_t* quantized_pitch,
                       WaveformContextBlock* const* contexts) noexcept;
// Moves output_ola on by one hop, filters pulse_ola[0..240) + noise_out with
// filter_taps into it and writes the hop's 240 output samples.
void output_filter_hop(const WaveformModel& model, const float* noise_out, WaveformContextBlock& context,
                       float* output) noexcept;
// output_filter_hop of n streams (n <= BATCH_MAX), the transforms in lanes
// (RealFft::execute_each): each stream gets the bits it gets alone.
void output_filter_hops(const WaveformModel& model, int n, const float* const* noise_out,
                        WaveformContextBlock* const* contexts, float* const* output) noexcept;

}  // namespace valtrea::keltor
