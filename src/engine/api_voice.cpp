// The voice level of the C API: a voice (three models of one form and the
// speaker table) from four files, four buffers or a model directory, and what
// a host may ask of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/block_alloc.h"
#include "engine/api_guard.h"
#include "engine/model_manifest.h"
#include "engine/speaker_file.h"
#include "engine/voice.h"

namespace valtrea {
namespace {

// Builds voices and answers questions about them. The three load calls meet in load_voice, which
// creates the models, fills them from their sources and then reads the speaker table; the
// directory call first turns a manifest into paths and afterwards adds names, delay and output
// ceiling, a step the other two do not take. destroy_voice also releases half-built voices, so it
// counts on pointers not yet set being null. Once loaded, a voice is only read by the calls here
// until it is destroyed.
void destroy_voice(vt_voice* voice) noexcept {
  if (voice == nullptr) return;
  phone_extractor_destroy(voice->phone);
  pitch_estimator_destroy(voice->pitch);
  if (voice->waveform != nullptr) voice->form->destroy(voice->waveform);
  block_free(voice->embeddings);
  block_free(voice->name);
  block_free(voice->speaker_names);
  block_free(voice);
}

// Where a voice's four parts come from.
struct VoiceSources {
  ParameterSource phone, pitch, waveform;
  // A non-null path selects the speaker file; otherwise the data and size are used. count_speakers
  // and read_speakers must choose alike, since the rows counted by the first size the buffer
  // filled by the second.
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
// pitch, waveform, speakers) is reported, with the part in *failed, and
// everything made is released. On success the voice is *out's.
vt_status load_voice(vt_voice** out, vt_form form, const VoiceSources& sources, vt_model_file* failed) noexcept {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  const WaveformForm* table = waveform_form(form);
  if (table == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!cpu_supported()) return VT_ERROR_UNSUPPORTED_PROCESSOR;
  vt_voice* voice = block_new<vt_voice>();
  if (voice == nullptr) return VT_ERROR_OUT_OF_MEMORY;
  // Set before anything can fail, because destroy_voice releases the waveform model through
  // voice->form.
  voice->form = table;
  const vt_status status = guarded([&] {
    // The three results are tested together: whichever create returns null or throws,
    // destroy_voice releases what the others made. *failed is not written yet, so the caller must
    // give it a starting value.
    voice->phone = phone_extractor_create();
    voice->pitch = pitch_estimator_create();
    voice->waveform = table->create();
    if (voice->phone == nullptr || voice->pitch == nullptr || voice->waveform == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    *failed = VT_MODEL_FILE_PHONE;
    // *failed is set ahead of each read, so whether the step returns early or throws into guarded,
    // it already names the part being worked on.
    vt_status s = phone_extractor_read_parameters(voice->phone, sources.phone);
    if (s != VT_OK) return s;
    *failed = VT_MODEL_FILE_PITCH;
    s = pitch_estimator_read_parameters(voice->pitch, sources.pitch);
    if (s != VT_OK) return s;
    *failed = VT_MODEL_FILE_WAVEFORM;
    s = table->read_parameters(voice->waveform, sources.waveform);
    if (s != VT_OK) return s;
    *failed = VT_MODEL_FILE_SPEAKERS;
    std::int32_t rows = 0;
    s = count_speakers(sources, &rows);
    // No rows with VT_OK is a success: the voice has no speaker table and its count stays 0. Its
    // streams then start without an embedding, and vt_stream_process refuses them until one is
    // set.
    if (s != VT_OK || rows == 0) return s;
    // A row is 512 bytes, so 100 speakers take 51,200. The cast comes first so that the product is
    // formed in size_t.
    voice->embeddings =
        static_cast<float*>(block_alloc(static_cast<std::size_t>(rows) * VT_SPEAKER_EMBEDDING_CHANNELS * sizeof(float)));
    if (voice->embeddings == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    s = read_speakers(sources, voice->embeddings, rows);
    // The count is what other calls check a row against before they index the table, so it is set
    // only once the table has been filled.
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

// Copies text into a fixed record field, cut short (at a UTF-8 character's
// start) where it does not fit.
template <std::size_t N>
void copy_field(char (&field)[N], const std::string& text) noexcept {
  // At most N - 1 bytes, leaving room for the terminator. With N = 4 and the text "abé" (bytes 61
  // 62 C3 A9), n starts at 3; byte 3 is a continuation byte, so n drops to 2, where C3 starts a
  // character, and "ab" is kept. A text that fits has n equal to its size and is not shortened.
  std::size_t n = std::min(text.size(), N - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void report(vt_load_error* detail, vt_model_file file, const std::string& path, const std::string& reason) noexcept {
  if (detail == nullptr) return;
  detail->file = file;
  copy_field(detail->path, path);
  copy_field(detail->reason, reason);
}

// The manifest's name and speaker names in one block: the texts, then (where
// the manifest names the speakers) the table of pointers into them.
bool describe(vt_voice* voice, const ModelFiles& files) noexcept {
  // Two passes: the first adds up the lengths with their terminators, the second copies in the
  // same order, and the two must agree. For a voice "duo" with speakers "A" and "Bo" the block is
  // 4 + 2 + 3 = 9 bytes, and the speakers' pointers stand at offsets 4 and 6.
  const std::size_t names = files.speaker_names ? files.speaker_names->size() : 0;
  std::size_t text = files.name.size() + 1;
  for (std::size_t i = 0; i < names; ++i) text += (*files.speaker_names)[i].size() + 1;
  voice->name = static_cast<char*>(block_alloc(text));
  if (voice->name == nullptr) return false;
  char* at = voice->name;
  std::memcpy(at, files.name.c_str(), files.name.size() + 1);
  at += files.name.size() + 1;
  if (files.speaker_names) {
    // The table is a block of its own, which destroy_voice frees separately. Asking for at least
    // one entry avoids a request of zero bytes when the list is present but empty.
    voice->speaker_names = static_cast<char**>(block_alloc(std::max<std::size_t>(names, 1) * sizeof(char*)));
    // The text block is already the voice's, so the caller releases it along with the voice.
    if (voice->speaker_names == nullptr) return false;
    for (std::size_t i = 0; i < names; ++i) {
      const std::string& name = (*files.speaker_names)[i];
      voice->speaker_names[i] = at;
      std::memcpy(at, name.c_str(), name.size() + 1);
      at += name.size() + 1;
    }
  }
  voice->delay_hops = static_cast<std::int32_t>(files.delay_hops);
  voice->output_ceiling = files.output_ceiling;
  return true;
}

// Lets unique_ptr release a voice through destroy_voice; its default deleter would call delete on
// a block from block_new and leave the models behind.
struct VoiceDeleter {
  void operator()(vt_voice* voice) const noexcept { destroy_voice(voice); }
};

// Indexed by vt_model_file, as is the paths array in load_directory, so both must follow the order
// of that enum.
constexpr const char* FILE_ROLES[] = {"manifest", "phone file", "pitch file", "waveform file", "speaker file"};

vt_status load_directory(vt_voice** out, const char* dir, vt_load_error* detail) {
  ModelFiles files;
  ManifestProblem problem;
  if (!read_model_manifest(dir, files, problem)) {
    report(detail, VT_MODEL_FILE_MANIFEST, problem.path, problem.reason);
    return VT_ERROR_BAD_MANIFEST;
  }
  // The reader accepts only these two forms.
  const vt_form form = files.form == "mirran" ? VT_FORM_MIRRAN : VT_FORM_KELTOR;
  vt_model_file failed = VT_MODEL_FILE_PHONE;
  vt_voice* loaded = nullptr;
  // The sources hold bare pointers into the strings of files, which must therefore outlive this
  // call.
  vt_status status = load_voice(&loaded, form,
                                VoiceSources{ParameterSource(files.phone.c_str()), ParameterSource(files.pitch.c_str()),
                                             ParameterSource(files.waveform.c_str()), files.speakers.c_str(), nullptr, 0},
                                &failed);
  if (status != VT_OK) {
    // The null entry stands for the manifest and is not picked: failed starts at the phone file,
    // and load_voice sets it only to one of the four parts.
    const std::string* paths[] = {nullptr, &files.phone, &files.pitch, &files.waveform, &files.speakers};
    // These three statuses speak of the machine or the engine, so the path is left empty and the
    // reason is the bare message. Others name the part: a waveform file that is too short gives
    // "waveform file: the parameters are too small for the model".
    const bool about_the_file = status != VT_ERROR_OUT_OF_MEMORY && status != VT_ERROR_UNSUPPORTED_PROCESSOR &&
                                status != VT_ERROR_INTERNAL;
    report(detail, failed, about_the_file ? *paths[failed] : std::string(),
           about_the_file ? std::string(FILE_ROLES[failed]) + ": " + vt_status_message(status)
                          : std::string(vt_status_message(status)));
    return status;
  }
  // Released on every way out (the messages below may throw) unless kept.
  std::unique_ptr<vt_voice, VoiceDeleter> voice(loaded);
  // vt_voice_speaker_name checks a row against the speaker count and not against the length of the
  // list, so a shorter list would let it read past the table of names.
  if (files.speaker_names && files.speaker_names->size() != static_cast<std::size_t>(voice->speakers)) {
    report(detail, VT_MODEL_FILE_MANIFEST, problem.path,
           "'speaker_names' lists " + std::to_string(files.speaker_names->size()) + " names for " +
               std::to_string(voice->speakers) + " speakers in " + files.speakers);
    return VT_ERROR_BAD_MANIFEST;
  }
  if (!describe(voice.get(), files)) return VT_ERROR_OUT_OF_MEMORY;
  *out = voice.release();
  return VT_OK;
}

}  // namespace
}  // namespace valtrea

using namespace valtrea;

extern "C" {

vt_status vt_voice_load_files(vt_voice** out, vt_form form, const char* phone_path, const char* pitch_path,
                              const char* waveform_path, const char* speakers_path) {
  if (phone_path == nullptr || pitch_path == nullptr || waveform_path == nullptr || speakers_path == nullptr) {
    // load_voice, which otherwise clears *out, is not reached on this path.
    if (out != nullptr) *out = nullptr;
    return VT_ERROR_INVALID_ARGUMENT;
  }
  // load_voice needs somewhere to note the failed part, but this call has no detail to put it in,
  // so the host learns only the status.
  vt_model_file failed = VT_MODEL_FILE_PHONE;
  return load_voice(out, form,
                    VoiceSources{ParameterSource(phone_path), ParameterSource(pitch_path),
                                 ParameterSource(waveform_path), speakers_path, nullptr, 0},
                    &failed);
}

vt_status vt_voice_load_memory(vt_voice** out, vt_form form, const void* phone, size_t phone_size, const void* pitch,
                               size_t pitch_size, const void* waveform, size_t waveform_size, const void* speakers,
                               size_t speakers_size) {
  // Null speakers are accepted with a size of 0; the speaker count then decides what an empty
  // table means.
  if (phone == nullptr || pitch == nullptr || waveform == nullptr || (speakers == nullptr && speakers_size > 0)) {
    if (out != nullptr) *out = nullptr;
    return VT_ERROR_INVALID_ARGUMENT;
  }
  vt_model_file failed = VT_MODEL_FILE_PHONE;
  return load_voice(out, form,
                    VoiceSources{ParameterSource(phone, phone_size), ParameterSource(pitch, pitch_size),
                                 ParameterSource(waveform, waveform_size), nullptr, speakers, speakers_size},
                    &failed);
}

void vt_voice_destroy(vt_voice* voice) { destroy_voice(voice); }

vt_form vt_voice_form(const vt_voice* voice) { return voice != nullptr ? voice->form->form : VT_FORM_KELTOR; }

int vt_voice_speaker_count(const vt_voice* voice) { return voice != nullptr ? voice->speakers : 0; }

vt_status vt_voice_speaker_embedding(const vt_voice* voice, int row, float embedding[VT_SPEAKER_EMBEDDING_CHANNELS]) {
  // With no speakers every row is refused, so the missing table is never read.
  if (voice == nullptr || embedding == nullptr || row < 0 || row >= voice->speakers) return VT_ERROR_INVALID_ARGUMENT;
  std::memcpy(embedding, voice->embeddings + static_cast<std::size_t>(row) * VT_SPEAKER_EMBEDDING_CHANNELS,
              sizeof(float) * VT_SPEAKER_EMBEDDING_CHANNELS);
  return VT_OK;
}

vt_status vt_voice_load_directory(vt_voice** out, const char* dir, vt_load_error* detail) {
  // Filled before any check, so the host finds terminated strings in it whatever the outcome;
  // after a success both are empty.
  if (detail != nullptr) *detail = vt_load_error{VT_MODEL_FILE_MANIFEST, {}, {}};
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || dir == nullptr) {
    if (detail != nullptr) copy_field(detail->reason, vt_status_message(VT_ERROR_INVALID_ARGUMENT));
    return VT_ERROR_INVALID_ARGUMENT;
  }
  // Asked before the manifest is read, so an unsupported processor is reported as such even when
  // the directory is unusable too.
  if (!cpu_supported()) {
    if (detail != nullptr) copy_field(detail->reason, vt_status_message(VT_ERROR_UNSUPPORTED_PROCESSOR));
    return VT_ERROR_UNSUPPORTED_PROCESSOR;
  }
  // load_directory builds strings and may throw; the barrier turns that into a status, and its
  // unique_ptr has released the voice by then.
  const vt_status status = guarded([&] { return load_directory(out, dir, detail); });
  // Out of memory on the way (a message or the names) leaves no reason yet.
  if (status != VT_OK && detail != nullptr && detail->reason[0] == '\0') {
    copy_field(detail->reason, vt_status_message(status));
  }
  return status;
}

int vt_voice_delay_hops(const vt_voice* voice) { return voice != nullptr ? voice->delay_hops : 0; }

float vt_voice_output_ceiling(const vt_voice* voice) { return voice != nullptr ? voice->output_ceiling : 0.0f; }

// The text belongs to the voice and ends with it. A null voice and one without a name both give an
// empty string, so the result is never null.
const char* vt_voice_name(const vt_voice* voice) { return voice != nullptr && voice->name != nullptr ? voice->name : ""; }

// Null, unlike the voice's name, when there is nothing to give: no voice, no list of names, or a
// row out of range.
const char* vt_voice_speaker_name(const vt_voice* voice, int row) {
  if (voice == nullptr || voice->speaker_names == nullptr || row < 0 || row >= voice->speakers) return nullptr;
  return voice->speaker_names[row];
}

int vt_pitch_shift_max_semitones(void) { return VT_PITCH_SHIFT_MAX_SEMITONES; }

int vt_batch_max(void) { return VT_BATCH_MAX; }

}  // extern "C"
