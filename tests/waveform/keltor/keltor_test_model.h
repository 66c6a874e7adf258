// A keltor model with random parameters at scales that keep every stage in its
// working range: unit-size activations, log-magnitudes near zero, small gains
// and filter corrections.
#pragma once

#include <random>

#include "../waveform_test_util.h"
#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::testing {
using namespace valtrea::keltor;

// Each call draws from rng in turn, so the order of the lines is part of the result: moving or
// adding one changes every later parameter for the same seed.
inline void fill_block(ResidualBlockParams& p, std::mt19937& rng) {
  fill_uniform(p.dw_weight, 0.2f, rng);
  fill_uniform(p.dw_bias, 0.1f, rng);
  fill_uniform(p.pw1_weight, 0.06f, rng);
  fill_uniform(p.pw1_bias, 0.1f, rng);
  fill_uniform(p.pw2_weight, 0.03f, rng);
  fill_uniform(p.pw2_bias, 0.1f, rng);
}

// One template serves the harmonic, noise and filter branches, whatever their size N; the branch's
// own convolution is drawn before its blocks.
template <int N>
void fill_branch(BranchParams<N>& p, std::mt19937& rng) {
  fill_uniform(p.conv_weight, 0.04f, rng);
  fill_uniform(p.conv_bias, 0.1f, rng);
  for (ResidualBlockParams& b : p.blocks) fill_block(b, rng);
}

// The shared generator batch test calls this by name for whichever model it is built with, so the
// name and signature must stay. A parameter added to the model needs a line here too.
inline void fill_random_parameters(WaveformModel& m, std::mt19937& rng) {
  fill_uniform(m.conditioning.phone_in_weight, 0.1f, rng);
  fill_uniform(m.conditioning.phone_in_bias, 0.1f, rng);
  fill_uniform(m.conditioning.pitch_embedding, 0.5f, rng);
  fill_uniform(m.conditioning.feature_in_weight, 0.5f, rng);
  fill_uniform(m.conditioning.feature_in_bias, 0.1f, rng);
  fill_uniform(m.trunk.trunk_conv_weight, 0.03f, rng);
  fill_uniform(m.trunk.trunk_conv_bias, 0.1f, rng);
  fill_uniform(m.trunk.trunk_norm_gamma, 1.0f, rng);
  fill_uniform(m.trunk.trunk_norm_beta, 0.2f, rng);
  for (ResidualBlockParams& b : m.trunk.trunk_blocks) fill_block(b, rng);
  fill_uniform(m.trunk.trunk_final_gamma, 1.0f, rng);
  fill_uniform(m.trunk.trunk_final_beta, 0.2f, rng);
  fill_branch(m.harmonic, rng);
  fill_uniform(m.pulse_head_weight, 0.05f, rng);
  fill_uniform(m.pulse_head_bias, 0.5f, rng);
  fill_uniform(m.pulse_window, 1.0f, rng);
  fill_branch(m.noise, rng);
  fill_uniform(m.noise_head_weight, 0.05f, rng);
  fill_branch(m.filter, rng);
  // The smallest scale of all, ten times below the other two heads' weights, which keeps the
  // filter corrections small.
  fill_uniform(m.filter_head_weight, 0.005f, rng);
}

}  // namespace valtrea::testing
