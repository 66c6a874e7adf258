// The pitch estimator's batch hop: every stream bit-identical to its own hops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../batch_test.h"
#include "pitch/pitch.h"
#include "pitch/pitch_model.h"
#include "pitch_test_support.h"

namespace valtrea {
namespace {

// One stream's hop: a voiced tone whose pitch and level depend on the stream.
void hop_input(int stream, int hop, float* out) {
  // Pitch differs for every stream (90 Hz for stream 0, 113 Hz for stream 1) while the level
  // repeats after seven, so results mixed up between streams are unlikely to match.
  const double f0 = 90.0 + 23.0 * stream;
  for (int i = 0; i < 160; ++i) {
    // The sample index runs on across hops, so the tone has no phase break where they join; hop 0
    // starts at 800 / 16000 = 0.05 s.
    const double t = ((hop + 5) * 160 + i) / 16000.0;
    out[i] = static_cast<float>((0.1 + 0.02 * (stream % 7)) * std::sin(2 * M_PI * f0 * t) +
                                0.05 * std::sin(2 * M_PI * 3 * f0 * t + stream));
  }
}

// Quantized pitch (its bits) and the four features: five floats per hop.
void store(std::int32_t pitch, const float* features, float* out) {
  // The integer's bits are copied, not converted, so slot 0 is a bit pattern and not the pitch as
  // a number.
  std::memcpy(out, &pitch, sizeof pitch);
  std::memcpy(out + 1, features, 4 * sizeof(float));
}

TEST(Batch, PitchStreamsEqualSeparateHops) {
  const std::vector<half> file = pitch_test::random_pitch_parameters(31);
  const std::string path = pitch_test::temp_path("batch_model.bin");
  pitch_test::write_file(path, file.data(), file.size() * sizeof(half));
  PitchModel* model = pitch_estimator_create();
  ASSERT_EQ(pitch_estimator_read_parameters(model, path.c_str()), VT_OK);
  std::remove(path.c_str());

  batch_test::Harness<PitchContextBlock> h;
  // Must equal the floats store writes per stream; the batch lambda steps its output by the same
  // 5.
  h.out_floats = 5;
  h.create = [] { return pitch_context_create(); };
  h.destroy = [](PitchContextBlock* c) { pitch_context_destroy(c); };
  h.single = [&](int stream, int hop, PitchContextBlock* c, float* out) {
    float input[160], features[4];
    std::int32_t pitch = 0;
    hop_input(stream, hop, input);
    pitch_estimator_process(model, input, &pitch, features, c);
    store(pitch, features, out);
  };
  // Streams are packed 160 input and 4 feature floats apart; store then gives each the layout that
  // single produces.
  h.batch = [&](int n, int hop, PitchContextBlock* const* contexts, float* out) {
    std::vector<float> input(160 * n), features(4 * n);
    std::vector<std::int32_t> pitch(n);
    for (int r = 0; r < n; ++r) hop_input(r, hop, input.data() + 160 * r);
    pitch_estimator_process_batch(model, n, input.data(), pitch.data(), features.data(), contexts);
    for (int r = 0; r < n; ++r) store(pitch[r], features.data() + 4 * r, out + 5 * r);
  };
  batch_test::expect_all_batch_sizes(h);
  // Must follow the harness run: both lambdas hold model by reference.
  pitch_estimator_destroy(model);
}

}  // namespace
}  // namespace valtrea
