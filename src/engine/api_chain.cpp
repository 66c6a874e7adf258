// The chain level of the C API: a voice (three models of one form and the
// speaker table) and streams through it. A stream's hop is exactly what the
// Python host's Stream does with the module calls: phone and pitch of the
// same 160 samples, the pitch shifted and clamped to 1..383 when a shift is
// set, then the waveform generator with the stream's speaker embedding.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/block_alloc.h"
#include "engine/api_batch.h"
#include "engine/api_guard.h"
#include "engine/speaker_file.h"
#include "phone/phone.h"
#include "pitch/pitch.h"
#include "waveform/generator.h"

struct vt_voice {
  const valtrea::WaveformForm* form;
  valtrea::PhoneModel* phone;
  valtrea::PitchModel* pitch;
  void* waveform;
  std::int32_t speakers;
  float* embeddings;  // speakers x 256, zero rows: nullptr
};

struct alignas(64) vt_stream {
  const vt_voice* voice;
  valtrea::PhoneContextBlock* phone_context;
  valtrea::PitchContextBlock* pitch_context;
  void* waveform_context;
  std::int32_t shift_bins;
  bool has_embedding;
  alignas(64) float embedding[VT_SPEAKER_EMBEDDING_CHANNELS];
  alignas(64) float phone[VT_PHONE_CHANNELS];
  alignas(64) float features[VT_PITCH_FEATURES];
};

namespace valtrea {
namespace {

// Pitch bin 0 is the estimator's "no pitch" class; a shifted pitch stays a pitch.
constexpr std::int32_t MIN_SHIFTED_PITCH = 1;
constexpr std::int32_t MAX_SHIFTED_PITCH = VT_PITCH_BINS - 1;

void destroy_voice(vt_voice* voice) noexcept {
  if (voice == nullptr) return;
  phone_extractor_destroy(voice->phone);
  pitch_estimator_destroy(voice->pitch);
  if (voice->waveform != nullptr) voice->form->destroy(voice->waveform);
  block_free(voice->embeddings);
  block_free(voice);
}

// Where a voice's four parts come from.
struct VoiceSources {
  ParameterSource phone, pitch, waveform;
  const char* speakers_path;
  const void* speakers_data;
  std::size_t speakers_size;
};

vt_status count_speakers(const VoiceSources& s, std::int32_t* rows) noexcept {
  return s.speakers_path != nullptr ? speaker_embeddings_count(s.speakers_path, rows)
                                    : speaker_embeddings_count(s.speakers_data, s.speakers_size, rows);
}

vt_status read_speakers(const VoiceSources& s, float* embeddings, std::int32_t rows) noexcept {
  return s.speakers_path != nullptr ? speaker_embeddings_read(s.speakers_path, embeddings, rows)
                                    : speaker_embeddings_read(s.speakers_data, s.speakers_size, embeddings, rows);
}

// Builds the voice part by part; the first failure (in the order phone,
// pitch, waveform, speakers) is reported and everything made is released.
vt_status load_voice(vt_voice** out, vt_form form, const VoiceSources& sources) noexcept {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  const WaveformForm* table = waveform_form(form);
  if (table == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!cpu_supported()) return VT_ERROR_UNSUPPORTED_PROCESSOR;
  vt_voice* voice = block_new<vt_voice>();
  if (voice == nullptr) return VT_ERROR_OUT_OF_MEMORY;
  voice->form = table;
  const vt_status status = guarded([&] {
    voice->phone = phone_extractor_create();
    voice->pitch = pitch_estimator_create();
    voice->waveform = table->create();
    if (voice->phone == nullptr || voice->pitch == nullptr || voice->waveform == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    vt_status s = phone_extractor_read_parameters(voice->phone, sources.phone);
    if (s == VT_OK) s = pitch_estimator_read_parameters(voice->pitch, sources.pitch);
    if (s == VT_OK) s = table->read_parameters(voice->waveform, sources.waveform);
    std::int32_t rows = 0;
    if (s == VT_OK) s = count_speakers(sources, &rows);
    if (s != VT_OK || rows == 0) return s;
    voice->embeddings =
        static_cast<float*>(block_alloc(static_cast<std::size_t>(rows) * VT_SPEAKER_EMBEDDING_CHANNELS * sizeof(float)));
    if (voice->embeddings == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    s = read_speakers(sources, voice->embeddings, rows);
    if (s == VT_OK) voice->speakers = rows;
    return s;
  });
  if (status != VT_OK) {
    destroy_voice(voice);
    return status;
  }
  *out = voice;
  return VT_OK;
}

// The stream's pitch shift applied to an estimated pitch: clamped to 1..383
// when a shift is set, the estimate unchanged otherwise.
std::int32_t shifted_pitch(const vt_stream& stream, std::int32_t pitch) noexcept {
  if (stream.shift_bins == 0) return pitch;
  const std::int64_t shifted = std::int64_t{pitch} + stream.shift_bins;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(shifted, MIN_SHIFTED_PITCH, MAX_SHIFTED_PITCH));
}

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

vt_status vt_voice_load_files(vt_voice** out, vt_form form, const char* phone_path, const char* pitch_path,
                              const char* waveform_path, const char* speakers_path) {
  if (phone_path == nullptr || pitch_path == nullptr || waveform_path == nullptr || speakers_path == nullptr) {
    if (out != nullptr) *out = nullptr;
    return VT_ERROR_INVALID_ARGUMENT;
  }
  return load_voice(out, form,
                    VoiceSources{ParameterSource(phone_path), ParameterSource(pitch_path),
                                 ParameterSource(waveform_path), speakers_path, nullptr, 0});
}

vt_status vt_voice_load_memory(vt_voice** out, vt_form form, const void* phone, size_t phone_size, const void* pitch,
                               size_t pitch_size, const void* waveform, size_t waveform_size, const void* speakers,
                               size_t speakers_size) {
  if (phone == nullptr || pitch == nullptr || waveform == nullptr || (speakers == nullptr && speakers_size > 0)) {
    if (out != nullptr) *out = nullptr;
    return VT_ERROR_INVALID_ARGUMENT;
  }
  return load_voice(out, form,
                    VoiceSources{ParameterSource(phone, phone_size), ParameterSource(pitch, pitch_size),
                                 ParameterSource(waveform, waveform_size), nullptr, speakers, speakers_size});
}

void vt_voice_destroy(vt_voice* voice) { destroy_voice(voice); }

vt_form vt_voice_form(const vt_voice* voice) { return voice != nullptr ? voice->form->form : VT_FORM_KELTOR; }

int vt_voice_speaker_count(const vt_voice* voice) { return voice != nullptr ? voice->speakers : 0; }

vt_status vt_voice_speaker_embedding(const vt_voice* voice, int row, float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]) {
  if (voice == nullptr || embedding == nullptr || row < 0 || row >= voice->speakers) return VT_ERROR_INVALID_ARGUMENT;
  std::memcpy(embedding, voice->embeddings + static_cast<std::size_t>(row) * VT_SPEAKER_EMBEDDING_CHANNELS,
              sizeof(float) * VT_SPEAKER_EMBEDDING_CHANNELS);
  return VT_OK;
}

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
  *out = stream;
  return VT_OK;
}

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
  return VT_OK;
}

vt_status vt_stream_set_speaker_index(vt_stream* stream, int row) {
  if (stream == nullptr || row < 0 || row >= stream->voice->speakers) return VT_ERROR_INVALID_ARGUMENT;
  set_row(stream, row);
  return VT_OK;
}

vt_status vt_stream_set_speaker_embedding(vt_stream* stream, const float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]) {
  if (stream == nullptr || embedding == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  std::memcpy(stream->embedding, embedding, sizeof stream->embedding);
  stream->has_embedding = true;
  return VT_OK;
}

vt_status vt_stream_set_pitch_shift(vt_stream* stream, int bins) {
  if (stream == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  stream->shift_bins = bins;
  return VT_OK;
}

vt_status vt_stream_process(vt_stream* stream, const float in[VT_IN_HOP_LENGTH], float out[VT_OUT_HOP_LENGTH]) {
  if (stream == nullptr || in == nullptr || out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!stream->has_embedding) return VT_ERROR_NOT_LOADED;
  const vt_voice& voice = *stream->voice;
  phone_extractor_process(voice.phone, in, stream->phone, stream->phone_context);
  std::int32_t pitch = 0;
  pitch_estimator_process(voice.pitch, in, &pitch, stream->features, stream->pitch_context);
  pitch = shifted_pitch(*stream, pitch);
  // The estimator reports 0..383; anything else would index past the
  // generator's tables.
  if (pitch < 0 || pitch >= VT_PITCH_BINS) return VT_ERROR_INTERNAL;
  voice.form->process(voice.waveform, stream->phone, &pitch, stream->features, stream->embedding, out,
                      stream->waveform_context);
  return VT_OK;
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
    float features[BATCH_MAX][VT_PITCH_FEATURES];
    std::int32_t pitch[BATCH_MAX];
    for (int r = 0; r < count; ++r) {
      const vt_stream& s = *streams[first + r];
      phone_contexts[r] = s.phone_context;
      pitch_contexts[r] = s.pitch_context;
      waveform_contexts[r] = s.waveform_context;
      std::memcpy(embeddings[r], s.embedding, sizeof s.embedding);
    }
    const float* samples = in + first * VT_IN_HOP_LENGTH;
    phone_extractor_process_batch(voice->phone, count, samples, phone[0], phone_contexts);
    pitch_estimator_process_batch(voice->pitch, count, samples, pitch, features[0], pitch_contexts);
    for (int r = 0; r < count; ++r) {
      pitch[r] = shifted_pitch(*streams[first + r], pitch[r]);
      // As for one stream: the estimator reports 0..383, and nothing else may
      // reach the generator's tables.
      if (pitch[r] < 0 || pitch[r] >= VT_PITCH_BINS) {
        pitch[r] = 0;
        pitch_in_range = false;
      }
    }
    voice->form->process_batch(voice->waveform, count, phone[0], pitch, features[0], embeddings[0],
                               out + first * VT_OUT_HOP_LENGTH, waveform_contexts);
  });
  return pitch_in_range ? VT_OK : VT_ERROR_INTERNAL;
}

}  // extern "C"
