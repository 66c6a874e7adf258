// Pulse source of the keltor form: one magnitude and phase spectrum per hop,
// synthesised by an inverse FFT at every pitch period with the linear phase of
// the pulse's fractional delay, windowed and overlap-added.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/fast_exp.h"
#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::keltor {

namespace {

constexpr int PULSE_BINS = PULSE_FRAME_LENGTH / 2;  // bins 1..255 have a phase; 0 and 256 are real
constexpr double PI = 3.141592653589793;

// The pulse's spectrum with its linear phase, ready for the inverse FFT:
// delays the pulse by (1 - prev) * 24000 / f0 samples.
void pulse_bins(const float* spectrum, double prev, double inverse_f0, float* frame) noexcept {
  const double delay = pulse_delay_radians(prev);
  frame[0] = spectrum[0];
  frame[PULSE_FRAME_LENGTH - 1] = spectrum[PULSE_BINS];
  for (int k = 1; k < PULSE_BINS; ++k) {
    const float theta = static_cast<float>(inverse_f0 * (delay * static_cast<double>(k))) + spectrum[PULSE_BINS + k];
    const float magnitude = spectrum[k];
    frame[2 * k - 1] = magnitude * std::cos(theta);
    frame[2 * k] = magnitude * std::sin(theta);
  }
}

// Adds the transformed pulse frame, scaled by 1/512 and windowed, into ola.
void overlap_add_pulse(const WaveformModel& model, const float* frame, float* ola) noexcept {
  const __m256 scale = _mm256_set1_ps(0.001953125f);  // 1/512
  for (int n = 0; n < PULSE_FRAME_LENGTH; n += 8) {
    const __m256 window = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(model.pulse_window + n)));
    const __m256 sample = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(frame + n), scale), window);
    _mm256_storeu_ps(ola + n, _mm256_add_ps(_mm256_loadu_ps(ola + n), sample));
  }
}

// The pulses of a batch's streams, FFT_LANES at a time through one
// execute_each. A pulse's frame passes through its stream's pulse_frame as
// it does alone, and the pulses are added into their streams' buffers in the
// order they were placed, so every stream keeps the bits (and the scratch)
// it gets alone.
class PulseLanes {
 public:
  explicit PulseLanes(const WaveformModel& model) noexcept : model_(model) {}
  PulseLanes(const PulseLanes&) = delete;
  PulseLanes& operator=(const PulseLanes&) = delete;

  // Takes the pulse whose bins are in context.pulse_frame, to be added at ola.
  void add(WaveformContextBlock& context, float* ola) noexcept {
    std::memcpy(frames_[count_], context.pulse_frame, sizeof frames_[count_]);
    jobs_[count_++] = {&context, ola};
    if (count_ == FFT_LANES) flush();
  }

  // Transforms the pending pulses and adds them in, in order.
  void flush() noexcept {
    float* frames[FFT_LANES];
    for (int l = 0; l < count_; ++l) frames[l] = frames_[l];
    model_.pulse_fft.execute_each(frames, count_, false);
    for (int l = 0; l < count_; ++l) {
      float* frame = jobs_[l].context->pulse_frame;
      std::memcpy(frame, frames_[l], sizeof frames_[l]);
      overlap_add_pulse(model_, frame, jobs_[l].ola);
    }
    count_ = 0;
  }

 private:
  struct Job {
    WaveformContextBlock* context;
    float* ola;
  };
  const WaveformModel& model_;
  alignas(64) float frames_[FFT_LANES][PULSE_FRAME_LENGTH];
  Job jobs_[FFT_LANES] = {};
  int count_ = 0;
};

}  // namespace

void pulse_spectrum_from_head(float* pulse_spectrum) noexcept {
  for (int k = 0; k < PULSE_BINS; k += 8) {
    _mm256_storeu_ps(pulse_spectrum + k, fast_exp(_mm256_loadu_ps(pulse_spectrum + k)));
  }
  pulse_spectrum[PULSE_BINS] = fast_exp(pulse_spectrum[PULSE_BINS]);
  // pi on every even bin inverts the pulse and moves it by half a frame.
  for (int k = 2; k < PULSE_BINS; k += 2) {
    float& phase = pulse_spectrum[PULSE_BINS + k];
    phase = static_cast<float>(static_cast<double>(phase) + PI);
  }
}

void pulse_source_hop(const WaveformModel& model, float f0, WaveformContextBlock& context) noexcept {
  shift_by_hop(context.pulse_ola);
  const double inverse_f0 = 1.0 / static_cast<double>(f0);
  advance_pulse_phase(context.pulse_phase, f0, [&](int i, double prev) {
    pulse_bins(context.pulse_spectrum, prev, inverse_f0, context.pulse_frame);
    model.pulse_fft.execute(context.pulse_frame, false);
    overlap_add_pulse(model, context.pulse_frame, context.pulse_ola + i);
  });
}

namespace {

// Apart from pulse_source_hops, so that one stream (a plugin's real-time
// thread) never reserves the stack of the pending pulses.
[[gnu::noinline]] void pulse_source_in_lanes(const WaveformModel& model, int n, const std::int32_t* quantized_pitch,
                                             WaveformContextBlock* const* contexts) noexcept {
  PulseLanes lanes(model);
  for (int r = 0; r < n; ++r) {
    WaveformContextBlock& context = *contexts[r];
    const float f0 = pitch_frequency(quantized_pitch[r]);
    shift_by_hop(context.pulse_ola);
    const double inverse_f0 = 1.0 / static_cast<double>(f0);
    advance_pulse_phase(context.pulse_phase, f0, [&](int i, double prev) {
      pulse_bins(context.pulse_spectrum, prev, inverse_f0, context.pulse_frame);
      lanes.add(context, context.pulse_ola + i);
    });
  }
  lanes.flush();
}

}  // namespace

void pulse_source_hops(const WaveformModel& model, int n, const std::int32_t* quantized_pitch,
                       WaveformContextBlock* const* contexts) noexcept {
  if (n == 1) {
    pulse_source_hop(model, pitch_frequency(quantized_pitch[0]), *contexts[0]);
  } else if (n > 1) {
    pulse_source_in_lanes(model, n, quantized_pitch, contexts);
  }
}

}  // namespace valtrea::keltor
