// What both generator forms do alike for a batch of hops: cut the caller's
// input rows into per-stream addresses, condition and run the trunk.
// Include only from AVX translation units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/batch.h"
#include "waveform/conditioning.h"
#include "waveform/networks.h"

namespace valtrea {

// The inputs and outputs of hops first ... first + n - 1 of a batch call, as
// rows of the caller's arrays (phone n x 256, pitch n, features n x 4,
// embedding n x 256, output n x 240).
struct GeneratorRows {
  std::array<const float*, BATCH_MAX> phone{}, features{}, embedding{};
  std::array<float*, BATCH_MAX> output{};
  const std::int32_t* pitch = nullptr;

  GeneratorRows(int first, int n, const float* phone_rows, const std::int32_t* pitch_rows,
                const float* feature_rows, const float* embedding_rows, float* output_rows) noexcept
      : pitch(pitch_rows + first) {
    for (int r = 0; r < n; ++r) {
      const std::ptrdiff_t row = first + r;
      phone[r] = phone_rows + row * PHONE_CHANNELS;
      features[r] = feature_rows + row * PITCH_FEATURES;
      embedding[r] = embedding_rows + row * WAVEFORM_CHANNELS;
      output[r] = output_rows + row * OUT_HOP_LENGTH;
    }
  }
};

// Conditioning and trunk of n streams; y[r] is stream r's trunk output.
template <typename Model, typename Context>
void condition_and_trunk(const Model& m, int n, const GeneratorRows& in, Context* const* contexts, float** y) noexcept {
  const auto work = batch_rows(contexts, n, [](Context& c) { return &c.conditioning; });
  condition_batch(m.conditioning, n, in.phone.data(), in.pitch, in.features.data(), in.embedding.data(), work.data());
  const auto x = batch_rows(contexts, n, [](Context& c) { return c.conditioning.phone_work.out; });
  const auto states = batch_rows(contexts, n, [](Context& c) { return &c.trunk_state; });
  trunk_batch(m.trunk, n, states.data(), x.data(), y);
}

// The hops of n streams (any n) in groups of BATCH_MAX: hops(model, count,
// rows, contexts) runs each group, with its rows cut from the caller's arrays.
template <typename Model, typename Context, typename Hops>
void generator_batches(const Model& model, int n, const float* phone, const std::int32_t* quantized_pitch,
                       const float* pitch_features, const float* speaker_embedding, float* output,
                       Context* const* contexts, Hops hops) noexcept {
  for_each_batch(n, [&](int first, int count) {
    const GeneratorRows rows(first, count, phone, quantized_pitch, pitch_features, speaker_embedding, output);
    hops(model, count, rows, contexts + first);
  });
}

// A form's batch entry for its untyped table (WaveformForm::process_batch):
// the untyped context addresses become the form's own a group at a time, so
// no scratch grows with n.
template <typename Model, typename Context,
          void (*Batch)(const Model*, int, const float*, const std::int32_t*, const float*, const float*, float*,
                        Context* const*) noexcept>
void untyped_generator_batch(const void* model, int n, const float* phone, const std::int32_t* quantized_pitch,
                             const float* pitch_features, const float* speaker_embedding, float* output,
                             void* const* contexts) noexcept {
  Context* blocks[BATCH_MAX];
  for_each_batch(n, [&](int first, int count) {
    for (int r = 0; r < count; ++r) blocks[r] = static_cast<Context*>(contexts[first + r]);
    const std::ptrdiff_t row = first;
    Batch(static_cast<const Model*>(model), count, phone + row * PHONE_CHANNELS, quantized_pitch + row,
          pitch_features + row * PITCH_FEATURES, speaker_embedding + row * WAVEFORM_CHANNELS,
          output + row * OUT_HOP_LENGTH, blocks);
  });
}

}  // namespace valtrea
