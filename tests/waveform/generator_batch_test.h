// waveform_generator_process_batch against separate hops, for whichever form
// the including test links (its test model header comes first).
#pragma once

#include <random>
#include <vector>

#include "../batch_test.h"
#include "waveform/generator.h"

namespace valtrea::testing {

// Stream r's input at hop h: its own phone frame, features, embedding and
// pitch (pitches spread over the whole range, so pulse counts differ).
inline void generator_input(int stream, int hop, float* phone, std::int32_t* pitch, float* features, float* embedding) {
  std::mt19937 rng(static_cast<unsigned>(1000 * stream + hop + 10));
  fill_uniform(phone, 256, 1.0f, rng);
  fill_uniform(features, 4, 1.0f, rng);
  fill_uniform(embedding, 256, 0.5f, rng);
  *pitch = (37 * stream + 11 * (hop + 5)) % 384;
}

inline batch_test::Harness<WaveformContextBlock> generator_harness(const WaveformModel& m) {
  batch_test::Harness<WaveformContextBlock> h;
  h.out_floats = OUT_HOP_LENGTH;
  h.create = [] { return waveform_context_create(); };
  h.destroy = [](WaveformContextBlock* c) { waveform_context_destroy(c); };
  h.single = [&m](int stream, int hop, WaveformContextBlock* c, float* out) {
    std::vector<float> phone(256), features(4), embedding(256);
    std::int32_t pitch = 0;
    generator_input(stream, hop, phone.data(), &pitch, features.data(), embedding.data());
    waveform_generator_process(&m, phone.data(), &pitch, features.data(), embedding.data(), out, c);
  };
  h.batch = [&m](int n, int hop, WaveformContextBlock* const* contexts, float* out) {
    std::vector<float> phone(256 * n), features(4 * n), embedding(256 * n);
    std::vector<std::int32_t> pitch(n);
    for (int r = 0; r < n; ++r) {
      generator_input(r, hop, phone.data() + 256 * r, &pitch[r], features.data() + 4 * r, embedding.data() + 256 * r);
    }
    waveform_generator_process_batch(&m, n, phone.data(), pitch.data(), features.data(), embedding.data(), out,
                                     contexts);
  };
  return h;
}

inline void expect_generator_batches_match(unsigned seed) {
  WaveformModel* m = waveform_generator_create();
  ASSERT_NE(m, nullptr);
  std::mt19937 rng(seed);
  fill_random_parameters(*m, rng);
  batch_test::expect_all_batch_sizes(generator_harness(*m));
  waveform_generator_destroy(m);
}

}  // namespace valtrea::testing
