// The phone extractor's parameter file: 76 tensors in a fixed order, read
// straight into the model block through the shared parameter-file reader.
#include <array>
#include <cstddef>

#include "core/param_file.h"
#include "phone/phone.h"
#include "phone/phone_model.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Builds a table that pairs each tensor with its destination in the model, its shape and its
// layout, then passes it to read_parameters, which does the reading. Entries follow the file's
// order, so moving one changes which tensor it describes. The table holds pointers into the model,
// not copies.
inline constexpr std::size_t PHONE_TENSOR_COUNT = 76;

// Both helpers fill one spec form: a dense matrix is a convolution with K = 1, and a vector of n
// values is [n][1][1] with the layout flag off.
constexpr TensorSpec blocked(half* dest, int O, int I, int K) noexcept { return TensorSpec{dest, O, I, K, true}; }
constexpr TensorSpec plain(half* dest, int n) noexcept { return TensorSpec{dest, n, 1, 1, false}; }

// The file order; shapes are as declared in the file: [O][I][K], depthwise [C][1][K].
std::array<TensorSpec, PHONE_TENSOR_COUNT> phone_tensor_specs(PhoneModel& m) noexcept {
  // The entries must fill the array exactly: 8 for encoder and projection, 3 * 4 GRU, 4
  // post-convolution, 8 * 6 block and 4 output entries make 76.
  std::array<TensorSpec, PHONE_TENSOR_COUNT> specs{};
  std::size_t n = 0;
  specs[n++] = blocked(m.feature_conv0_weight, 32, 1, 10);
  specs[n++] = blocked(m.feature_conv1_weight, 64, 32, 3);
  specs[n++] = blocked(m.feature_conv2_weight, 128, 64, 3);
  specs[n++] = blocked(m.feature_conv3_weight, 256, 128, 3);
  specs[n++] = blocked(m.feature_conv4_weight, 256, 256, 3);
  specs[n++] = blocked(m.feature_conv5_weight, 256, 256, 2);
  specs[n++] = blocked(m.feature_proj_weight, 256, 256, 1);
  specs[n++] = plain(m.feature_proj_bias, 256);
  for (PhoneGruParams& g : m.gru) {
    specs[n++] = blocked(g.gru_weight_ih, 768, 256, 1);
    specs[n++] = plain(g.gru_bias_ih, 768);
    specs[n++] = blocked(g.gru_weight_hh, 768, 256, 1);
    specs[n++] = plain(g.gru_bias_hh, 768);
  }
  specs[n++] = blocked(m.post_conv_weight, 256, 256, PHONE_POST_TAPS);
  specs[n++] = plain(m.post_conv_bias, 256);
  specs[n++] = plain(m.post_norm_gamma, 256);
  specs[n++] = plain(m.post_norm_beta, 256);
  for (PhoneBlockParams& b : m.blocks) {
    // [256][1][17] in blocked-32 form with I = 1 is exactly tap-major k * 256 + c.
    specs[n++] = blocked(b.dw_weight, 256, 1, PHONE_DW_TAPS);
    specs[n++] = plain(b.dw_bias, 256);
    specs[n++] = blocked(b.pw1_weight, 768, 256, 1);
    specs[n++] = plain(b.pw1_bias, 768);
    // Outputs come first, so the sizes are reversed from pw1. Swapping them would still cover
    // 196608 elements but misplace the weights.
    specs[n++] = blocked(b.pw2_weight, 256, 768, 1);
    specs[n++] = plain(b.pw2_bias, 256);
  }
  specs[n++] = plain(m.final_norm_gamma, 256);
  specs[n++] = plain(m.final_norm_beta, 256);
  specs[n++] = blocked(m.head_weight, 256, 256, 1);
  specs[n++] = plain(m.head_bias, 256);
  return specs;
}

}  // namespace

vt_status phone_extractor_read_parameters(PhoneModel* model, const ParameterSource& source) noexcept {
  const std::array<TensorSpec, PHONE_TENSOR_COUNT> specs = phone_tensor_specs(*model);
  return read_parameters(source, specs.data(), specs.size());
}

}  // namespace valtrea
