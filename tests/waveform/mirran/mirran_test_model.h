// A mirran model with random parameters at scales that keep every stage in
// its working range (unit-size activations, pulses and noise of similar
// size), and small helpers to run hops.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../waveform_test_util.h"
#include "waveform/generator.h"
#include "waveform/mirran/mirran_blocks.h"

namespace valtrea::testing {
using namespace valtrea::mirran;

// The order of the fills is part of the test data: all draw from one generator, so swapping two
// changes the values that a seed gives.
inline void fill_block(ResidualBlockParams& p, std::mt19937& rng) {
  fill_uniform(p.dw_weight, 0.2f, rng);
  fill_uniform(p.dw_bias, 0.1f, rng);
  fill_uniform(p.pw1_weight, 0.06f, rng);
  fill_uniform(p.pw1_bias, 0.1f, rng);
  fill_uniform(p.pw2_weight, 0.03f, rng);
  fill_uniform(p.pw2_bias, 0.1f, rng);
}

template <int N>
void fill_branch(BranchParams<N>& p, std::mt19937& rng) {
  fill_uniform(p.conv_weight, 0.04f, rng);
  fill_uniform(p.conv_bias, 0.1f, rng);
  // Taken by reference so that the fills reach the model's own blocks and not copies.
  for (ResidualBlockParams& b : p.blocks) fill_block(b, rng);
}

// Expects a freshly created model, since it leaves fields it does not name untouched. Tests that
// isolate a path clear one head afterwards, which keeps every other value the same for that seed.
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
  fill_branch(m.noise, rng);
  fill_uniform(m.noise_head_weight, 0.05f, rng);
}

struct ModelDeleter {
  void operator()(WaveformModel* m) const noexcept { waveform_generator_destroy(m); }
};
struct ContextDeleter {
  void operator()(WaveformContextBlock* c) const noexcept { waveform_context_destroy(c); }
};
using Model = std::unique_ptr<WaveformModel, ModelDeleter>;
using Context = std::unique_ptr<WaveformContextBlock, ContextDeleter>;

// The generator is local, so a seed alone fixes the parameters; tests draw their inputs from a
// separate one.
inline Model random_model(unsigned seed) {
  Model m(waveform_generator_create());
  std::mt19937 rng(seed);
  fill_random_parameters(*m, rng);
  return m;
}

// A default HopInput is silence at pitch 0, all zeros. The vectors are sized with parentheses
// because braces around 256 would make a single element of value 256.
struct HopInput {
  std::vector<float> phone = std::vector<float>(256);
  std::int32_t pitch = 0;
  std::vector<float> features = std::vector<float>(4);
  std::vector<float> embedding = std::vector<float>(256);
};

inline HopInput random_input(std::mt19937& rng) {
  HopInput in;
  fill_uniform(in.phone.data(), 256, 1.0f, rng);
  fill_uniform(in.features.data(), 4, 1.0f, rng);
  fill_uniform(in.embedding.data(), 256, 0.5f, rng);
  // Both bounds are inclusive, covering the 384 pitch values. The pitch is drawn even when a test
  // then overrides it, so later inputs do not shift.
  in.pitch = std::uniform_int_distribution<std::int32_t>(0, 383)(rng);
  return in;
}

// Advances the context by one hop, so calls on one context must follow stream order. The output
// starts as NaN, which compares unequal to everything, so a sample the hop fails to write shows up
// in the callers' value checks.
inline std::vector<float> run_hop(const WaveformModel& m, WaveformContextBlock& c, const HopInput& in) {
  std::vector<float> out(OUT_HOP_LENGTH, std::nanf(""));
  waveform_generator_process(&m, in.phone.data(), &in.pitch, in.features.data(), in.embedding.data(), out.data(), &c);
  return out;
}

}  // namespace valtrea::testing
