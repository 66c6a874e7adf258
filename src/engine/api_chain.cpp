// The chain level of the C API: streams through a voice (engine/voice.h). A
// stream's hop is phone and pitch of the same 160 samples, the pitch shifted
// and clamped to 1..383 when a shift is set, then the waveform generator with
// the stream's speaker embedding; the model-level calls give the same bits
// when made in that order. Every host's streams run here (the Python host's
// Stream, StreamBatch and conversions through valtrea._chain).
// Every hop's input is cleaned on the way in (core/input_range.h), so a
// stream never takes in a NaN, an infinity or a sample beyond the range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/block_alloc.h"
#include "core/input_range.h"
#include "core/output_ceiling.h"
#include "engine/api_batch.h"
#include "engine/api_guard.h"
#include "engine/voice.h"
#include "phone/phone.h"
#include "pitch/pitch.h"
#include "waveform/generator.h"

struct alignas(64) vt_stream {
  const vt_voice* voice;
  valtrea::PhoneContextBlock* phone_context;
  valtrea::PitchContextBlock* pitch_context;
  void* waveform_context;
  std::int32_t shift_bins;
  bool has_embedding;
  std::uint64_t replaced_samples;  // by clean_input, since creation or reset
  float output_ceiling;            // 0: none
  alignas(64) float input[VT_IN_HOP_LENGTH];  // the hop's samples, cleaned
  alignas(64) float embedding[VT_SPEAKER_EMBEDDING_CHANNELS];
  alignas(64) float phone[VT_PHONE_CHANNELS];
  alignas(64) float features[VT_PITCH_FEATURES];
};

namespace valtrea {
namespace {

// Pitch bin 0 is the estimator's "no pitch" class; a shifted pitch stays a pitch.
constexpr std::int32_t MIN_SHIFTED_PITCH = 1;
constexpr std::int32_t MAX_SHIFTED_PITCH = VT_PITCH_BINS - 1;
// 96 bins an octave: 8 a semitone.
constexpr double BINS_PER_SEMITONE = VT_PITCH_BINS_PER_OCTAVE / 12;

// The stream's pitch shift applied to an estimated pitch: clamped to 1..383
// when a shift is set, the estimate unchanged otherwise.
std::int32_t shifted_pitch(const vt_stream& stream, std::int32_t pitch) noexcept {
  // Without a shift the estimate is not clamped, so bin 0 can still reach the generator as "no
  // pitch".
  if (stream.shift_bins == 0) return pitch;
  // The sum is 64-bit so that an extreme shift cannot overflow before the clamp. Pitch 380 with
  // shift 12 gives 392 and is clamped to 383; pitch 5 with shift -20 gives -15 and is clamped to
  // 1.
  const std::int64_t shifted = std::int64_t{pitch} + stream.shift_bins;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(shifted, MIN_SHIFTED_PITCH, MAX_SHIFTED_PITCH));
}

// The caller must have checked row against the voice's speaker count. Rows lie back to back, so
// row 3 starts at float 768.
void set_row(vt_stream* stream, int row) noexcept {
  std::memcpy(stream->embedding,
              stream->voice->embeddings + static_cast<std::size_t>(row) * VT_SPEAKER_EMBEDDING_CHANNELS,
              sizeof stream->embedding);
  stream->has_embedding = true;
}

}  // namespace
}  // namespace valtrea

using namespace valtrea;

extern "C" {

vt_status vt_stream_create(const vt_voice* voice, vt_stream** out) {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (voice == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  vt_stream* stream = block_new<vt_stream>();
  if (stream == nullptr) return VT_ERROR_OUT_OF_MEMORY;
  stream->voice = voice;
  const vt_status status = guarded([&] {
    stream->phone_context = phone_context_create();
    stream->pitch_context = pitch_context_create();
    stream->waveform_context = voice->form->context_create();
    if (stream->phone_context == nullptr || stream->pitch_context == nullptr || stream->waveform_context == nullptr) {
      return VT_ERROR_OUT_OF_MEMORY;
    }
    return VT_OK;
  });
  if (status != VT_OK) {
    vt_stream_destroy(stream);
    return status;
  }
  if (voice->speakers > 0) set_row(stream, 0);
  stream->output_ceiling = voice->output_ceiling;
  *out = stream;
  return VT_OK;
}

// Reads stream->voice to release the waveform context, so it must run before the voice is
// destroyed.
void vt_stream_destroy(vt_stream* stream) {
  if (stream == nullptr) return;
  phone_context_destroy(stream->phone_context);
  pitch_context_destroy(stream->pitch_context);
  if (stream->waveform_context != nullptr) stream->voice->form->context_destroy(stream->waveform_context);
  block_free(stream);
}

vt_status vt_stream_reset(vt_stream* stream) {
  if (stream == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  phone_context_reset(stream->phone_context);
  pitch_context_reset(stream->pitch_context);
  stream->voice->form->context_reset(stream->waveform_context);
  stream->replaced_samples = 0;
  return VT_OK;
}

vt_status vt_stream_set_speaker_index(vt_stream* stream, int row) {
  if (stream == nullptr || row < 0 || row >= stream->voice->speakers) return VT_ERROR_INVALID_ARGUMENT;
  set_row(stream, row);
  return VT_OK;
}

// Does not look at the voice's table, so it also serves a voice without rows. The values are
// copied as given.
vt_status vt_stream_set_speaker_embedding(vt_stream* stream, const float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]) {
  if (stream == nullptr || embedding == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  std::memcpy(stream->embedding, embedding, sizeof stream->embedding);
  stream->has_embedding = true;
  return VT_OK;
}

// Any int is accepted, since shifted_pitch limits the result and not the shift.
vt_status vt_stream_set_pitch_shift(vt_stream* stream, int bins) {
  if (stream == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  stream->shift_bins = bins;
  return VT_OK;
}

int vt_pitch_shift_bins(double semitones) {
  if (std::isnan(semitones)) return 0;
  const double held = std::clamp(semitones, -double{VT_PITCH_BINS}, double{VT_PITCH_BINS});
  return static_cast<int>(std::floor(held * BINS_PER_SEMITONE + 0.5));
}

vt_status vt_stream_process(vt_stream* stream, const float in[VT_IN_HOP_LENGTH], float out[VT_OUT_HOP_LENGTH]) {
  if (stream == nullptr || in == nullptr || out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!stream->has_embedding) return VT_ERROR_NOT_LOADED;
  const vt_voice& voice = *stream->voice;
  std::memcpy(stream->input, in, sizeof stream->input);
  stream->replaced_samples += clean_input(stream->input, VT_IN_HOP_LENGTH);
  phone_extractor_process(voice.phone, stream->input, stream->phone, stream->phone_context);
  std::int32_t pitch = 0;
  pitch_estimator_process(voice.pitch, stream->input, &pitch, stream->features, stream->pitch_context);
  pitch = shifted_pitch(*stream, pitch);
  // The estimator reports 0..383; anything else would index past the
  // generator's tables.
  if (pitch < 0 || pitch >= VT_PITCH_BINS) return VT_ERROR_INTERNAL;
  voice.form->process(voice.waveform, stream->phone, &pitch, stream->features, stream->embedding, out,
                      stream->waveform_context);
  if (stream->output_ceiling > 0.0f) apply_output_ceiling(out, VT_OUT_HOP_LENGTH, stream->output_ceiling);
  return VT_OK;
}

vt_status vt_stream_set_output_ceiling(vt_stream* stream, float ceiling) {
  if (stream == nullptr || !(ceiling >= 0.0f && ceiling <= 1.0f)) return VT_ERROR_INVALID_ARGUMENT;
  stream->output_ceiling = ceiling;
  return VT_OK;
}

uint64_t vt_stream_replaced_samples(const vt_stream* stream) {
  return stream != nullptr ? stream->replaced_samples : 0;
}

size_t vt_input_clean(float* samples, size_t n) {
  if (samples == nullptr) return 0;
  return clean_input(samples, n);
}

vt_status vt_streams_process(vt_stream* const* streams, size_t n, const float* in, float* out) {
  if (n == 0) return VT_OK;
  if (streams == nullptr || in == nullptr || out == nullptr || !distinct_and_present(streams, n)) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  const vt_voice* voice = streams[0]->voice;
  for (std::size_t r = 0; r < n; ++r) {
    if (streams[r]->voice != voice) return VT_ERROR_INVALID_ARGUMENT;
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (!streams[r]->has_embedding) return VT_ERROR_NOT_LOADED;
  }
  // Each model advances a group of streams before the next model runs; the
  // rows between them live here, so a stream's own buffers are not used.
  bool pitch_in_range = true;
  for_each_batch(n, [&](std::size_t first, int count) {
    PhoneContextBlock* phone_contexts[BATCH_MAX];
    PitchContextBlock* pitch_contexts[BATCH_MAX];
    void* waveform_contexts[BATCH_MAX];
    alignas(64) float phone[BATCH_MAX][VT_PHONE_CHANNELS];
    alignas(64) float embeddings[BATCH_MAX][VT_SPEAKER_EMBEDDING_CHANNELS];
    alignas(64) float samples[BATCH_MAX][VT_IN_HOP_LENGTH];
    float features[BATCH_MAX][VT_PITCH_FEATURES];
    std::int32_t pitch[BATCH_MAX];
    for (int r = 0; r < count; ++r) {
      vt_stream& s = *streams[first + r];
      phone_contexts[r] = s.phone_context;
      pitch_contexts[r] = s.pitch_context;
      waveform_contexts[r] = s.waveform_context;
      std::memcpy(embeddings[r], s.embedding, sizeof s.embedding);
      std::memcpy(samples[r], in + (first + r) * VT_IN_HOP_LENGTH, sizeof samples[r]);
      s.replaced_samples += clean_input(samples[r], VT_IN_HOP_LENGTH);
    }
    phone_extractor_process_batch(voice->phone, count, samples[0], phone[0], phone_contexts);
    pitch_estimator_process_batch(voice->pitch, count, samples[0], pitch, features[0], pitch_contexts);
    for (int r = 0; r < count; ++r) {
      pitch[r] = shifted_pitch(*streams[first + r], pitch[r]);
      // As for one stream: the estimator reports 0..383, and nothing else may
      // reach the generator's tables.
      if (pitch[r] < 0 || pitch[r] >= VT_PITCH_BINS) {
        pitch[r] = 0;
        pitch_in_range = false;
      }
    }
    float* rows = out + first * VT_OUT_HOP_LENGTH;
    voice->form->process_batch(voice->waveform, count, phone[0], pitch, features[0], embeddings[0], rows,
                               waveform_contexts);
    for (int r = 0; r < count; ++r) {
      const float ceiling = streams[first + r]->output_ceiling;
      if (ceiling > 0.0f) apply_output_ceiling(rows + r * VT_OUT_HOP_LENGTH, VT_OUT_HOP_LENGTH, ceiling);
    }
  });
  return pitch_in_range ? VT_OK : VT_ERROR_INTERNAL;
}

}  // extern "C"
