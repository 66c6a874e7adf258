// The phone extractor's context block: the remembered past of one audio
// stream and every per-hop intermediate, each array on a 64-byte boundary.
// A new block is all zeros, which is the state of a stream that has heard
// silence forever: empty histories, zero hidden states, ring indices 0.
// Include only from AVX translation units (the rings pull in the kernels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/constants.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/residual_state.h"
#include "phone/phone_model.h"

namespace valtrea {

// Encoder layer 0: one input channel, kernel 10, stride 5, 32 frames per hop.
struct alignas(64) FeatureConv0State {
  alignas(64) float history[5];  // samples -5 ... -1 of the hop, oldest first
  alignas(64) float out[32][32];
};

// Encoder layers 1 to 4: kernel 3, stride 2, one remembered input frame.
template <int CIn, int COut, int Frames>
struct alignas(64) FeatureConvState {
  alignas(64) float history[CIn];  // the previous hop's last input frame
  alignas(64) float out[Frames][COut];
};

struct alignas(64) GruState {
  alignas(64) float out[PHONE_CHANNELS];  // copy of the new hidden state, next layer's input
  alignas(64) float gi[PHONE_HIDDEN];     // input-to-gates products
  alignas(64) float gh[PHONE_HIDDEN];     // hidden-to-gates products, then the r and z gate values
  alignas(64) float h[PHONE_CHANNELS];    // hidden state, kept between hops
};

using PhoneBlockState = ResidualState<PHONE_DW_TAPS, PHONE_CHANNELS, PHONE_HIDDEN>;

struct alignas(64) PhoneContextBlock {
  FeatureConv0State feature_conv0;
  FeatureConvState<32, 64, 16> feature_conv1;
  FeatureConvState<64, 128, 8> feature_conv2;
  FeatureConvState<128, 256, 4> feature_conv3;
  FeatureConvState<256, 256, 2> feature_conv4;
  alignas(64) float feature_out[PHONE_CHANNELS];  // encoder layer 5 output
  DenseWork proj_work;                            // x0, then x1 = x0 + last GRU output
  GruState gru[PHONE_GRU_LAYERS];
  ConvRing<PHONE_POST_TAPS, PHONE_CHANNELS> post_ring;
  PhoneBlockState block_state[PHONE_BLOCKS];
  DenseWork head_work;  // the hop's 256 phone features
};

static_assert(alignof(PhoneContextBlock) == BLOCK_ALIGNMENT);
static_assert(sizeof(FeatureConv0State) == 64 + 32 * 32 * 4);
static_assert(sizeof(FeatureConvState<32, 64, 16>) == (32 + 16 * 64) * 4);
static_assert(sizeof(FeatureConvState<256, 256, 2>) == (256 + 2 * 256) * 4);
static_assert(sizeof(GruState) == (256 + 768 + 768 + 256) * 4);
static_assert(sizeof(ConvRing<17, 256>) == 16 * 1024 + 1024 + 64);
static_assert(sizeof(PhoneBlockState) == sizeof(ConvRing<17, 256>) + 768 * 4 + 1024);
static_assert(offsetof(PhoneContextBlock, feature_out) % 64 == 0);
static_assert(offsetof(PhoneContextBlock, gru) % 64 == 0);
static_assert(offsetof(PhoneContextBlock, post_ring) % 64 == 0);
static_assert(offsetof(PhoneContextBlock, block_state) % 64 == 0);
static_assert(offsetof(PhoneContextBlock, head_work) % 64 == 0);
// A zero-filled block must be a valid initial state: no constructors, no
// hidden members, plain bytes only.
static_assert(std::is_trivially_default_constructible_v<PhoneContextBlock>);
static_assert(std::is_trivially_copyable_v<PhoneContextBlock>);
static_assert(std::is_standard_layout_v<PhoneContextBlock>);

}  // namespace valtrea
