// Pitch estimator blocks: the model block (two 560-point plans and the
// binary16 parameters in the layouts the kernels read) and the context block
// (the running state of one stream plus every per-hop intermediate).
//
// Both are plain records handed out zero-filled by block_new; the zero bytes
// are a valid empty model and a valid new stream. Include only from AVX
// translation units (the context embeds convolution rings).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"
#include "core/conv_ring.h"
#include "core/residual_state.h"
#include "core/fft.h"

namespace valtrea {

inline constexpr int PITCH_WINDOW = 560;      // samples of history analysed per hop
inline constexpr int PITCH_BINS_KEPT = 64;    // lowest spectrum bins used as features
inline constexpr int PITCH_LAGS = 256;        // lags 1..256 of the difference function
inline constexpr int PITCH_LAG_SPAN = 304;    // newest samples compared at every lag
inline constexpr int PITCH_CHANNELS = 192;    // width of the network
inline constexpr int PITCH_EXPANDED = 576;    // width inside a residual block
inline constexpr int PITCH_BLOCKS = 6;
inline constexpr int PITCH_DW_TAPS = 33;      // hops seen by a block's depthwise filter
inline constexpr int PITCH_MERGE_TAPS = 3;    // hops seen by the merge convolution
inline constexpr int PITCH_SPECTRAL_FEATURES = 3 * PITCH_BINS_KEPT;
inline constexpr std::size_t PITCH_PARAMETER_FILE_SIZE = VT_PITCH_PARAMETER_BYTES;

static_assert(PITCH_LAG_SPAN + PITCH_LAGS == PITCH_WINDOW);
static_assert(PITCH_SPECTRAL_FEATURES == PITCH_CHANNELS);

// One residual block, in file order. Matrices are blocked-32, the depthwise
// filter tap-major (element k * 192 + c).
struct PitchResidualParameters {
  half dw_weight[PITCH_DW_TAPS * PITCH_CHANNELS];
  half dw_bias[PITCH_CHANNELS];
  half pw1_weight[PITCH_EXPANDED * PITCH_CHANNELS];
  half pw1_bias[PITCH_EXPANDED];
  half pw2_weight[PITCH_CHANNELS * PITCH_EXPANDED];
  half pw2_bias[PITCH_CHANNELS];
};
static_assert(sizeof(PitchResidualParameters) == 456960);
static_assert(offsetof(PitchResidualParameters, dw_bias) == 12672);
static_assert(offsetof(PitchResidualParameters, pw1_weight) == 13056);
static_assert(offsetof(PitchResidualParameters, pw1_bias) == 234240);
static_assert(offsetof(PitchResidualParameters, pw2_weight) == 235392);
static_assert(offsetof(PitchResidualParameters, pw2_bias) == 456576);

// The parameter file, tensor by tensor, with nothing between or after: its
// bytes are exactly the file's bytes once the layouts have been rearranged.
struct PitchParameters {
  half spectral_fc1_weight[PITCH_CHANNELS * PITCH_CHANNELS];
  half spectral_fc1_bias[PITCH_CHANNELS];
  half spectral_fc2_weight[PITCH_CHANNELS * PITCH_CHANNELS];
  half spectral_fc2_bias[PITCH_CHANNELS];
  half lag_fc1_weight[PITCH_CHANNELS * PITCH_LAGS];
  half lag_fc1_bias[PITCH_CHANNELS];
  half lag_fc2_weight[PITCH_CHANNELS * PITCH_CHANNELS];
  half lag_fc2_bias[PITCH_CHANNELS];
  // Three blocked-32 matrices, tap 0 (two hops ago) first.
  half merge_conv_weight[PITCH_MERGE_TAPS * PITCH_CHANNELS * PITCH_CHANNELS];
  half merge_conv_bias[PITCH_CHANNELS];
  half merge_norm_gamma[PITCH_CHANNELS];
  half merge_norm_beta[PITCH_CHANNELS];
  PitchResidualParameters blocks[PITCH_BLOCKS];
  half final_norm_gamma[PITCH_CHANNELS];
  half final_norm_beta[PITCH_CHANNELS];
  half head_weight[PITCH_BINS * PITCH_CHANNELS];
  half head_bias[PITCH_BINS];
};
static_assert(sizeof(PitchParameters) == PITCH_PARAMETER_FILE_SIZE);
static_assert(offsetof(PitchParameters, spectral_fc1_bias) == 73728);
static_assert(offsetof(PitchParameters, spectral_fc2_weight) == 74112);
static_assert(offsetof(PitchParameters, spectral_fc2_bias) == 147840);
static_assert(offsetof(PitchParameters, lag_fc1_weight) == 148224);
static_assert(offsetof(PitchParameters, lag_fc1_bias) == 246528);
static_assert(offsetof(PitchParameters, lag_fc2_weight) == 246912);
static_assert(offsetof(PitchParameters, lag_fc2_bias) == 320640);
static_assert(offsetof(PitchParameters, merge_conv_weight) == 321024);
static_assert(offsetof(PitchParameters, merge_conv_bias) == 542208);
static_assert(offsetof(PitchParameters, merge_norm_gamma) == 542592);
static_assert(offsetof(PitchParameters, merge_norm_beta) == 542976);
static_assert(offsetof(PitchParameters, blocks) == 543360);
static_assert(offsetof(PitchParameters, final_norm_gamma) == 3285120);
static_assert(offsetof(PitchParameters, final_norm_beta) == 3285504);
static_assert(offsetof(PitchParameters, head_weight) == 3285888);
static_assert(offsetof(PitchParameters, head_bias) == 3433344);
// Every tensor above starts on a 64-byte boundary of the region.
static_assert(offsetof(PitchParameters, spectral_fc2_weight) % 64 == 0 &&
              offsetof(PitchParameters, head_bias) % 64 == 0 && sizeof(PitchResidualParameters) % 64 == 0);

struct PitchModel {
  RealFft analysis_fft;   // the three forward transforms of a hop
  RealFft synthesis_fft;  // the backward transform of the correlation
  alignas(64) PitchParameters parameters;
};
static_assert(offsetof(PitchModel, parameters) % 64 == 0);

// State of one residual block of the network.
using PitchBlockState = ResidualState<PITCH_DW_TAPS, PITCH_CHANNELS, PITCH_EXPANDED>;

struct alignas(64) PitchContextBlock {
  // Signal front-end.
  alignas(64) float spectrum[PITCH_WINDOW + 2];  // 281 unpacked bins, scratch
  alignas(64) float correlation[PITCH_WINDOW];   // packed product spectrum, then the correlation
  alignas(64) float history[PITCH_WINDOW];       // the last 560 samples, oldest first (kept)
  alignas(64) float spectral_features[PITCH_SPECTRAL_FEATURES];
  alignas(64) float lag_features[PITCH_LAGS];
  alignas(64) float loudness;
  alignas(64) float prev_bins[2 * PITCH_BINS_KEPT];  // previous hop's bins 0..63 (kept)
  // Network.
  alignas(64) float spectral_hidden[PITCH_CHANNELS];
  alignas(64) float spectral_out[PITCH_CHANNELS];  // becomes the merged frame
  alignas(64) float lag_hidden[PITCH_CHANNELS];
  alignas(64) float lag_out[PITCH_CHANNELS];
  ConvRing<PITCH_MERGE_TAPS, PITCH_CHANNELS> merge_ring;  // merged frames of the two previous hops (kept)
  PitchBlockState block_state[PITCH_BLOCKS];
  // Decoder.
  alignas(64) float logits[PITCH_BINS];  // logits, then class probabilities
  alignas(64) std::int32_t quantized_pitch;
  alignas(64) float pitch_features[PITCH_FEATURES];
};
static_assert(offsetof(PitchContextBlock, history) % 64 == 0 && offsetof(PitchContextBlock, merge_ring) % 64 == 0 &&
              offsetof(PitchContextBlock, block_state) % 64 == 0 && offsetof(PitchContextBlock, logits) % 64 == 0);
static_assert(sizeof(PitchBlockState) % 64 == 0);

// The stages of one hop, in the order pitch_estimator_process runs them.
// Each reads what the previous ones left in the context.

// Shifts the history by one hop and appends the 160 new samples.
void pitch_intake_hop(PitchContextBlock& context, const float* input) noexcept;
// spectral_features from the window's spectrum and the previous hop's bins; updates prev_bins.
void pitch_spectral_features(const PitchModel& model, PitchContextBlock& context) noexcept;
// lag_features (difference function through an FFT cross-correlation) and loudness.
void pitch_lag_features(const PitchModel& model, PitchContextBlock& context) noexcept;
// pitch_spectral_features then pitch_lag_features for n streams (any n >= 1),
// their transforms in lanes (RealFft::execute_each): each stream gets the bits
// it gets alone.
void pitch_signal_features_batch(const PitchModel& model, int n, PitchContextBlock* const* contexts) noexcept;
// The network from the two feature vectors to the 384 logits, for a batch of
// n streams (1 <= n <= BATCH_MAX): each weight matrix is read once for all of
// them, and every stream gets the bits it would get alone.
void pitch_network(const PitchParameters& parameters, int n, PitchContextBlock* const* contexts) noexcept;

}  // namespace valtrea
