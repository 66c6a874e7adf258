// The phone extractor's model block: its 76 binary16 parameter tensors in
// parameter-file order, each already rearranged into the layout its kernel
// reads (blocked-32 for dense and convolution weights, tap-major for the
// depthwise weights, plain for vectors). The block holds nothing else, so its
// size is exactly the parameter file's size and the in-memory offset of every
// tensor equals its offset in the file.
#pragma once

#include <cstddef>
#include <type_traits>

#include "core/constants.h"

namespace valtrea {

inline constexpr std::size_t PHONE_PARAMETER_FILE_SIZE = VT_PHONE_PARAMETER_BYTES;
inline constexpr int PHONE_GRU_LAYERS = 3;
inline constexpr int PHONE_BLOCKS = 8;
inline constexpr int PHONE_HIDDEN = 768;     // residual-block expansion and GRU gate rows
inline constexpr int PHONE_DW_TAPS = 17;     // depthwise kernel of the residual blocks
inline constexpr int PHONE_POST_TAPS = 7;    // causal convolution after the recurrent stage

// One GRU layer, 256 inputs and 256 hidden units; each weight is [768][256]
// and each bias [768], gate rows grouped reset, update, new.
struct alignas(64) PhoneGruParams {
  half gru_weight_ih[768 * 256];  // blocked-32
  half gru_bias_ih[768];
  half gru_weight_hh[768 * 256];  // blocked-32
  half gru_bias_hh[768];
};
static_assert(sizeof(PhoneGruParams) == 789504);
static_assert(offsetof(PhoneGruParams, gru_bias_ih) == 393216);
static_assert(offsetof(PhoneGruParams, gru_weight_hh) == 394752);
static_assert(offsetof(PhoneGruParams, gru_bias_hh) == 787968);

// One residual block: depthwise causal convolution, then 256 -> 768 -> 256.
struct alignas(64) PhoneBlockParams {
  half dw_weight[PHONE_DW_TAPS * 256];  // tap-major: element k * 256 + c
  half dw_bias[256];
  half pw1_weight[768 * 256];  // blocked-32 [768][256]
  half pw1_bias[768];
  half pw2_weight[256 * 768];  // blocked-32 [256][768]: eight blocks of 768 rows of 32
  half pw2_bias[256];
};
static_assert(sizeof(PhoneBlockParams) == 797696);
static_assert(offsetof(PhoneBlockParams, dw_bias) == 8704);
static_assert(offsetof(PhoneBlockParams, pw1_weight) == 9216);
static_assert(offsetof(PhoneBlockParams, pw1_bias) == 402432);
static_assert(offsetof(PhoneBlockParams, pw2_weight) == 403968);
static_assert(offsetof(PhoneBlockParams, pw2_bias) == 797184);

struct alignas(64) PhoneModel {
  // Strided causal feature encoder, no biases; convolution weights are
  // blocked-32 with the tap outermost (tap k is the k-th [O][I] matrix).
  half feature_conv0_weight[32 * 1 * 10];   // element k * 32 + o
  half feature_conv1_weight[64 * 32 * 3];
  half feature_conv2_weight[128 * 64 * 3];
  half feature_conv3_weight[256 * 128 * 3];
  half feature_conv4_weight[256 * 256 * 3];
  half feature_conv5_weight[256 * 256 * 2];
  half feature_proj_weight[256 * 256];
  half feature_proj_bias[256];
  PhoneGruParams gru[PHONE_GRU_LAYERS];
  half post_conv_weight[256 * 256 * PHONE_POST_TAPS];
  half post_conv_bias[256];
  half post_norm_gamma[256];
  half post_norm_beta[256];
  PhoneBlockParams blocks[PHONE_BLOCKS];
  half final_norm_gamma[256];
  half final_norm_beta[256];
  half head_weight[256 * 256];
  half head_bias[256];
};

static_assert(sizeof(PhoneModel) == PHONE_PARAMETER_FILE_SIZE);
static_assert(alignof(PhoneModel) == BLOCK_ALIGNMENT);
// In-memory offsets equal file offsets (no padding anywhere), and every
// tensor starts on a 64-byte boundary.
static_assert(offsetof(PhoneModel, feature_conv1_weight) == 640);
static_assert(offsetof(PhoneModel, feature_conv2_weight) == 12928);
static_assert(offsetof(PhoneModel, feature_conv3_weight) == 62080);
static_assert(offsetof(PhoneModel, feature_conv4_weight) == 258688);
static_assert(offsetof(PhoneModel, feature_conv5_weight) == 651904);
static_assert(offsetof(PhoneModel, feature_proj_weight) == 914048);
static_assert(offsetof(PhoneModel, feature_proj_bias) == 1045120);
static_assert(offsetof(PhoneModel, gru) == 1045632);
static_assert(offsetof(PhoneModel, post_conv_weight) == 3414144);
static_assert(offsetof(PhoneModel, post_conv_bias) == 4331648);
static_assert(offsetof(PhoneModel, post_norm_gamma) == 4332160);
static_assert(offsetof(PhoneModel, post_norm_beta) == 4332672);
static_assert(offsetof(PhoneModel, blocks) == 4333184);
static_assert(offsetof(PhoneModel, final_norm_gamma) == 10714752);
static_assert(offsetof(PhoneModel, final_norm_beta) == 10715264);
static_assert(offsetof(PhoneModel, head_weight) == 10715776);
static_assert(offsetof(PhoneModel, head_bias) == 10846848);
static_assert(std::is_trivially_default_constructible_v<PhoneModel> && std::is_standard_layout_v<PhoneModel>);

}  // namespace valtrea
