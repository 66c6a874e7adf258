// The mirran waveform generator's native family: model and context blocks,
// the parameter reader and the hop.
#include <array>
#include <cstring>

#include "core/activations.h"
#include "core/block_alloc.h"
#include "core/param_file.h"
#include "waveform/generator.h"
#include "waveform/generator_batch.h"
#include "waveform/mirran/mirran_blocks.h"
#include "waveform/tensor_groups.h"

namespace valtrea::mirran {

// Sets up the mirran model, lists its tensors for loading and runs one hop for n streams at a
// time. The trunk output y feeds a harmonic branch, whose head gives one pulse as time samples,
// and a noise branch, whose head gives band gains. Each source adds into its own overlap buffer in
// the stream's context, and the hop's output is the sum of the fronts of the two buffers.
inline constexpr vt_form FORM = VT_FORM_MIRRAN;

WaveformModel* waveform_generator_create() {
  BlockPtr<WaveformModel> model(block_new<WaveformModel>());
  if (!model) return nullptr;
  model->pulse_forward_fft.init(PULSE_FRAME_LENGTH);
  model->pulse_backward_fft.init(PULSE_FRAME_LENGTH);
  model->noise_forward_fft.init(NOISE_FRAME_LENGTH);
  model->noise_backward_fft.init(NOISE_FRAME_LENGTH);
  fill_hann480(model->hann480);
  return model.release();
}

// The 65 file entries: the shared groups, the pulse head, the noise branch and the noise head.
static_assert(CONDITIONING_TENSORS + TRUNK_TENSORS + BRANCH_TENSORS<HARMONIC_BLOCKS> + 1 +
                  BRANCH_TENSORS<NOISE_BRANCH_BLOCKS> + 1 ==
              MIRRAN_WAVEFORM_TENSORS);

vt_status waveform_generator_read_parameters(WaveformModel* model, const ParameterSource& source) noexcept {
  std::array<TensorSpec, MIRRAN_WAVEFORM_TENSORS> specs{};
  std::size_t n = 0;
  n += append_specs(model->conditioning, specs.data() + n);
  n += append_specs(model->trunk, specs.data() + n);
  n += append_specs(model->harmonic, specs.data() + n);
  // A single entry, as this head has no bias; it is the first of the two lone 1s in the sum
  // asserted above.
  specs[n++] = dense_spec(model->pulse_head_weight, PULSE_FRAME_LENGTH, WAVEFORM_CHANNELS);
  n += append_specs(model->noise, specs.data() + n);
  // Kept as a flat vector because noise_gains reads it one row of WAVEFORM_CHANNELS weights at a
  // time.
  specs[n++] = vector_spec(model->noise_head_weight, NOISE_BANDS * WAVEFORM_CHANNELS);
  return read_parameters(source, specs.data(), n);
}

namespace {

using Ctx = WaveformContextBlock;

void hops(const WaveformModel& m, int n, const GeneratorRows& in, Ctx* const* contexts) noexcept {
  float* y[BATCH_MAX];
  condition_and_trunk(m, n, in, contexts, y);

  // Pulse source: the head's 512 outputs are the samples of one pulse.
  float* h[BATCH_MAX];
  branch_batch(m.harmonic, n, batch_rows(contexts, n, [](Ctx& c) { return &c.harmonic_state; }).data(), y, h);
  const auto pulse = batch_rows(contexts, n, [](Ctx& c) { return c.pulse_waveform; });
  for (int r = 0; r < n; ++r) {
    elu_fast(h[r], WAVEFORM_CHANNELS);
    // The buffer holds the previous hop's pulse until now, so it is cleared before the head runs.
    std::memset(pulse[r], 0, sizeof(Ctx::pulse_waveform));
  }
  dense_f16_batch<PULSE_FRAME_LENGTH, WAVEFORM_CHANNELS>(m.pulse_head_weight, n, h, pulse.data());
  // Runs exactly once per stream and hop, because each call shifts pulse_ola and advances
  // pulse_phase. It divides by the frequency, so pitch_frequency must give a nonzero value.
  for (int r = 0; r < n; ++r) pulse_source_hop(m, pitch_frequency(in.pitch[r]), *contexts[r]);

  // Noise source; no output filter: each hop is the sum of the two excitations.
  float* c[BATCH_MAX];
  branch_batch(m.noise, n, batch_rows(contexts, n, [](Ctx& x) { return &x.noise_branch_state; }).data(), y, c);
  for (int r = 0; r < n; ++r) {
    elu_fast(c[r], WAVEFORM_CHANNELS);
    noise_gains(m.noise_head_weight, c[r], contexts[r]->noise_gains);
  }
  noise_source_hops(m.noise_forward_fft, m.noise_backward_fft, m.hann480, n,
                    batch_rows(contexts, n, [](Ctx& x) { return x.noise_gains; }).data(),
                    batch_rows(contexts, n, [](Ctx& x) { return &x.noise; }).data(),
                    batch_rows(contexts, n, [](Ctx& x) { return x.noise_frame; }).data());
  for (int r = 0; r < n; ++r) {
    const float* noise_out = contexts[r]->noise.noise_ola;
    float* output = in.output[r];
    // Only the first OUT_HOP_LENGTH samples are finished. Those behind them still receive pulses
    // and noise from later hops, and the next hop's shift discards the ones read here.
    for (int j = 0; j < OUT_HOP_LENGTH; ++j) output[j] = contexts[r]->pulse_ola[j] + noise_out[j];
  }
}

}  // namespace

#include "waveform/generator_family.inc"

}  // namespace valtrea::mirran
