#include "loaded_voice.h"

#include <new>

#include "model_manifest.h"

namespace valtrea::lv2 {

LoadedVoice* load_voice(const std::string& directory, std::string& error) noexcept {
  try {
    ModelFiles files;
    if (!read_model_manifest(directory, files, error)) return nullptr;
    // The reader accepts only these two forms.
    const vt_form form = files.form == "mirran" ? VT_FORM_MIRRAN : VT_FORM_KELTOR;
    auto* loaded = new LoadedVoice;
    vt_status status = vt_voice_load_files(&loaded->voice, form, files.phone.c_str(), files.pitch.c_str(),
                                           files.waveform.c_str(), files.speakers.c_str());
    if (status == VT_OK) status = vt_stream_create(loaded->voice, &loaded->stream);
    if (status != VT_OK) {
      error = "cannot load the model '" + directory + "': " + vt_status_message(status);
      destroy_voice(loaded);
      return nullptr;
    }
    loaded->speakers = vt_voice_speaker_count(loaded->voice);
    loaded->delay_hops = files.delay_hops;
    loaded->location = directory;
    return loaded;
  } catch (...) {
    // Out of memory while building the record or the message.
  }
  try {
    error = "cannot load the model '" + directory + "': out of memory";
  } catch (...) {
    error.clear();
  }
  return nullptr;
}

void destroy_voice(LoadedVoice* voice) noexcept {
  if (voice == nullptr) return;
  vt_stream_destroy(voice->stream);
  vt_voice_destroy(voice->voice);
  delete voice;
}

}  // namespace valtrea::lv2
