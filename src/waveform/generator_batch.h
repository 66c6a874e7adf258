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

}  // namespace valtrea
