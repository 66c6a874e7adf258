// Model and context blocks of the mirran waveform generator: the keltor form's
// conditioning, trunk and harmonic branch, a pulse head that predicts the
// time-domain shape of one pulse (placed at every pitch period with a
// fractional delay applied in the frequency domain), a two-block noise branch
// driving the shared noise source, and no output filter.
// Include only from AVX translation units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"
#include "core/fft.h"
#include "waveform/conditioning.h"
#include "waveform/generator.h"
#include "waveform/networks.h"
#include "waveform/noise_source.h"
#include "waveform/pulse_train.h"

namespace valtrea::mirran {

inline constexpr std::size_t MIRRAN_WAVEFORM_FILE_SIZE = VT_MIRRAN_WAVEFORM_PARAMETER_BYTES;
inline constexpr std::size_t MIRRAN_WAVEFORM_TENSORS = 65;
inline constexpr int HARMONIC_BLOCKS = 2;
inline constexpr int NOISE_BRANCH_BLOCKS = 2;
// The pulse spectrum as interleaved (re, im) bins 0..256.
inline constexpr int PULSE_SPECTRUM_FLOATS = PULSE_FRAME_LENGTH + 2;

// Parameters in file order, then the plans and the window. Every tensor size
// is a multiple of 64 bytes, so each tensor starts on a 64-byte boundary and
// the block's parameter region is byte for byte the file's layout.
struct alignas(64) WaveformModel {
  ConditioningParams conditioning;  // phone_in, pitch_embedding, feature_in
  TrunkParams trunk;
  BranchParams<HARMONIC_BLOCKS> harmonic;
  half pulse_head_weight[PULSE_FRAME_LENGTH * WAVEFORM_CHANNELS];  // blocked-32, no bias
  BranchParams<NOISE_BRANCH_BLOCKS> noise;
  half noise_head_weight[NOISE_BANDS * WAVEFORM_CHANNELS];  // row-major, as in the file
  alignas(64) RealFft pulse_forward_fft;   // 512
  alignas(64) RealFft pulse_backward_fft;  // 512
  alignas(64) RealFft noise_forward_fft;   // 480
  alignas(64) RealFft noise_backward_fft;  // 480
  alignas(64) float hann480[NOISE_FRAME_LENGTH];
};

// The first 50 tensors sit where the keltor file has them; the rest follow.
static_assert(offsetof(WaveformModel, trunk) == 330752);
static_assert(offsetof(WaveformModel, harmonic) == 4474368);
static_assert(offsetof(WaveformModel, pulse_head_weight) == 6479872);
static_assert(offsetof(WaveformModel, noise) == 6742016);
static_assert(offsetof(WaveformModel, noise) + offsetof(BranchParams<NOISE_BRANCH_BLOCKS>, conv_bias) == 7135232);
static_assert(offsetof(WaveformModel, noise) + offsetof(BranchParams<NOISE_BRANCH_BLOCKS>, blocks) == 7135744);
static_assert(offsetof(WaveformModel, noise) + offsetof(BranchParams<NOISE_BRANCH_BLOCKS>, blocks) +
                  sizeof(ResidualBlockParams) ==
              7941632);
static_assert(offsetof(WaveformModel, noise_head_weight) == 8747520);
// Parameters: everything before the first plan.
static_assert(offsetof(WaveformModel, pulse_forward_fft) == MIRRAN_WAVEFORM_FILE_SIZE);
static_assert(offsetof(WaveformModel, hann480) % 64 == 0);

// Persistent fields first, in the order of their meaning; then the scratch of
// one hop, whose values do not matter between hops.
struct alignas(64) WaveformContextBlock {
  TrunkState trunk_state;
  BranchState<HARMONIC_BLOCKS> harmonic_state;
  BranchState<NOISE_BRANCH_BLOCKS> noise_branch_state;
  alignas(64) float pulse_ola[PULSE_OLA_LENGTH];
  double pulse_phase;  // in pitch periods
  NoiseSourceState noise;  // noise_history, noise_ola, noise_state

  ConditioningWork conditioning;
  alignas(64) float pulse_waveform[PULSE_FRAME_LENGTH];      // the pulse head's output, sample 0 first
  alignas(64) float pulse_spectrum[PULSE_SPECTRUM_FLOATS];   // its spectrum, unrotated
  alignas(64) float pulse_frame[PULSE_FRAME_LENGTH];
  alignas(64) float noise_gains[NOISE_BANDS];
  alignas(64) float noise_frame[NOISE_FRAME_LENGTH];
};
static_assert(offsetof(WaveformContextBlock, pulse_ola) % 64 == 0);
static_assert(offsetof(WaveformContextBlock, pulse_waveform) % 64 == 0);

// Pulse source of one hop (pulse_source.cpp): transforms context.pulse_waveform
// once, then moves pulse_ola on by one hop and advances pulse_phase at pitch
// f0, overlap-adding one delayed copy of the pulse at every period.
void pulse_source_hop(const WaveformModel& model, float f0, WaveformContextBlock& context) noexcept;

}  // namespace valtrea::mirran
