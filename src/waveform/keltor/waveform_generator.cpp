// The keltor waveform generator's native family: model and context blocks,
// the parameter reader and the hop.
#include <array>
#include <cstring>

#include "core/activations.h"
#include "core/block_alloc.h"
#include "core/param_file.h"
#include "waveform/generator.h"
#include "waveform/generator_batch.h"
#include "waveform/keltor/keltor_blocks.h"
#include "waveform/tensor_groups.h"

namespace valtrea::keltor {

// Sets up the keltor model, lists its tensors for loading and runs one hop for n streams at a
// time. In a hop the trunk output y feeds three branches, which give the pulse spectrum, the noise
// band gains and the output filter taps. Both excitations have to be ready before the output
// filter runs, since it comes last and writes in.output. The model is only read during a hop; what
// lasts between hops is kept in each stream's context.
inline constexpr vt_form FORM = VT_FORM_KELTOR;

WaveformModel* waveform_generator_create() {
  BlockPtr<WaveformModel> model(block_new<WaveformModel>());
  if (!model) return nullptr;
  // The parameter reader fills tensors only, so the plans and the window are built here from the
  // frame lengths and must be in place before the first hop.
  model->pulse_fft.init(PULSE_FRAME_LENGTH);
  model->noise_forward_fft.init(NOISE_FRAME_LENGTH);
  model->noise_backward_fft.init(NOISE_FRAME_LENGTH);
  fill_hann480(model->hann480);
  model->filter_forward_fft.init(FILTER_FRAME_LENGTH);
  model->filter_backward_fft.init(FILTER_FRAME_LENGTH);
  return model.release();
}

vt_status waveform_generator_read_parameters(WaveformModel* model, const ParameterSource& source) noexcept {
  std::array<TensorSpec, KELTOR_WAVEFORM_TENSORS> specs{};
  std::size_t n = 0;
  // append_specs returns how many entries it wrote, so n is both the next free slot and the final
  // count. The groups together must fit in KELTOR_WAVEFORM_TENSORS.
  n += append_specs(model->conditioning, specs.data() + n);
  n += append_specs(model->trunk, specs.data() + n);
  n += append_specs(model->harmonic, specs.data() + n);
  specs[n++] = dense_spec(model->pulse_head_weight, PULSE_HEAD_OUTPUTS, WAVEFORM_CHANNELS);
  specs[n++] = vector_spec(model->pulse_head_bias, PULSE_HEAD_OUTPUTS);
  specs[n++] = vector_spec(model->pulse_window, PULSE_FRAME_LENGTH);
  n += append_specs(model->noise, specs.data() + n);
  // Listed as a flat vector because noise_gains walks this matrix row by row, unlike the two heads
  // given to the dense batch routines.
  specs[n++] = vector_spec(model->noise_head_weight, NOISE_BANDS * WAVEFORM_CHANNELS);
  n += append_specs(model->filter, specs.data() + n);
  specs[n++] = dense_spec(model->filter_head_weight, FILTER_TAPS, WAVEFORM_CHANNELS);
  return read_parameters(source, specs.data(), n);
}

namespace {

using Ctx = WaveformContextBlock;

void hops(const WaveformModel& m, int n, const GeneratorRows& in, Ctx* const* contexts) noexcept {
  // Filled with pointers into the trunk states. All three branches read these rows, so they must
  // stay unchanged until the filter branch has run.
  float* y[BATCH_MAX];
  condition_and_trunk(m, n, in, contexts, y);

  // Pulse source: one predicted spectrum per hop, placed at every pitch period.
  float* h[BATCH_MAX];
  branch_batch(m.harmonic, n, batch_rows(contexts, n, [](Ctx& c) { return &c.harmonic_state; }).data(), y, h);
  const auto spectrum = batch_rows(contexts, n, [](Ctx& c) { return c.pulse_spectrum; });
  // Branch outputs come without an activation, so it is applied here, in place, before the head
  // reads them.
  for (int r = 0; r < n; ++r) silu_fast(h[r], WAVEFORM_CHANNELS);
  dense_bias_batch<PULSE_HEAD_OUTPUTS, WAVEFORM_CHANNELS>(m.pulse_head_weight, m.pulse_head_bias, n, h,
                                                         spectrum.data());
  for (int r = 0; r < n; ++r) pulse_spectrum_from_head(spectrum[r]);
  pulse_source_hops(m, n, in.pitch, contexts);

  // Noise source.
  float* c[BATCH_MAX];
  branch_batch(m.noise, n, batch_rows(contexts, n, [](Ctx& x) { return &x.noise_branch_state; }).data(), y, c);
  for (int r = 0; r < n; ++r) {
    silu_fast(c[r], WAVEFORM_CHANNELS);
    noise_gains(m.noise_head_weight, c[r], contexts[r]->noise_gains);
  }
  noise_source_hops(m.noise_forward_fft, m.noise_backward_fft, m.hann480, n,
                    batch_rows(contexts, n, [](Ctx& x) { return x.noise_gains; }).data(),
                    batch_rows(contexts, n, [](Ctx& x) { return &x.noise; }).data(),
                    batch_rows(contexts, n, [](Ctx& x) { return x.noise_frame; }).data());
  const auto noise_out = batch_rows(contexts, n, [](Ctx& x) { return x.noise.noise_ola; });

  // Output filter: a unit impulse plus the predicted correction.
  float* d[BATCH_MAX];
  branch_batch(m.filter, n, batch_rows(contexts, n, [](Ctx& x) { return &x.filter_branch_state; }).data(), y, d);
  const auto taps = batch_rows(contexts, n, [](Ctx& x) { return x.filter_taps; });
  for (int r = 0; r < n; ++r) {
    silu_fast(d[r], WAVEFORM_CHANNELS);
    // The taps still hold the previous hop's values, including the 1 added to tap 0, so they are
    // cleared before the head runs.
    std::memset(taps[r], 0, sizeof(Ctx::filter_taps));
  }
  dense_f16_batch<FILTER_TAPS, WAVEFORM_CHANNELS>(m.filter_head_weight, n, d, taps.data());
  // Comes after the head so that it adds to the prediction: outputs 0.2, -0.1 become taps 1.2,
  // -0.1, and an all-zero prediction leaves a filter that passes its input through.
  for (int r = 0; r < n; ++r) taps[r][0] = taps[r][0] + 1.0f;
  output_filter_hops(m, n, noise_out.data(), contexts, in.output.data());
}

}  // namespace

#include "waveform/generator_family.inc"

}  // namespace valtrea::keltor
