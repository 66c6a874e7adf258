// The phone extractor's batch hop: every stream bit-identical to its own hops.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "../batch_test.h"
#include "phone/phone.h"
#include "phone/phone_context.h"
#include "phone_test_support.h"

namespace valtrea {
namespace {

constexpr int WARMUP = 5;  // the harness runs hops -5 ... -1 before hop 0
constexpr int HOPS = 40;

TEST(Batch, PhoneStreamsEqualSeparateHops) {
  phone_test::ModelPtr model = phone_test::new_model();
  phone_test::fill_random_model(*model, 7);
  // Stream r hears its own recording; hop h of it is hop h + WARMUP.
  std::vector<std::vector<float>> audio;
  for (int r = 0; r < 35; ++r) audio.push_back(phone_test::test_audio(HOPS, 100 + r));
  const auto hop_input = [&](int stream, int hop) {
    return audio[stream].data() + static_cast<std::size_t>(hop + WARMUP) * 160;
  };
  batch_test::Harness<PhoneContextBlock> h;
  h.out_floats = 256;
  h.create = [] { return phone_context_create(); };
  h.destroy = [](PhoneContextBlock* c) { phone_context_destroy(c); };
  h.single = [&](int stream, int hop, PhoneContextBlock* c, float* out) {
    phone_extractor_process(model.get(), hop_input(stream, hop), out, c);
  };
  h.batch = [&](int n, int hop, PhoneContextBlock* const* contexts, float* out) {
    std::vector<float> input(static_cast<std::size_t>(n) * 160);
    for (int r = 0; r < n; ++r) std::copy_n(hop_input(r, hop), 160, input.data() + 160 * r);
    phone_extractor_process_batch(model.get(), n, input.data(), out, contexts);
  };
  batch_test::expect_all_batch_sizes(h);
}

}  // namespace
}  // namespace valtrea
