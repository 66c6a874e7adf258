/*
 * Builds a voice in two steps, first the models and then the stream that runs on them, and takes
 * it apart in reverse order.
 */
#include "loaded_voice.h"

#include <new>

namespace valtrea::lv2 {

LoadedVoice* load_voice(const std::string& directory, std::string& error) noexcept {
  try {
    auto* loaded = new LoadedVoice;
    vt_load_error detail;
    vt_status status = vt_voice_load_directory(&loaded->voice, directory.c_str(), &detail);
    if (status != VT_OK) {
      // With an empty detail.path, the reason follows the directory directly: "cannot load the
      // model 'm': reason".
      error = "cannot load the model '" + directory + "': " +
              (detail.path[0] != '\0' ? std::string(detail.path) + ": " : std::string()) + detail.reason;
      destroy_voice(loaded);
      return nullptr;
    }
    status = vt_stream_create(loaded->voice, &loaded->stream);
    if (status != VT_OK) {
      error = "cannot load the model '" + directory + "': " + vt_status_message(status);
      destroy_voice(loaded);
      return nullptr;
    }
    loaded->speakers = vt_voice_speaker_count(loaded->voice);
    loaded->delay_hops = static_cast<unsigned>(vt_voice_delay_hops(loaded->voice));
    // For the built-in voice the callers empty this again, because save() stores nothing when it
    // is empty.
    loaded->location = directory;
    return loaded;
  } catch (...) {
    // Out of memory while building the record or the message.
  }
  // Building this message can throw too, and an exception leaving a noexcept function ends the
  // program.
  try {
    error = "cannot load the model '" + directory + "': out of memory";
  } catch (...) {
    // Clearing needs no memory; the caller then gets nullptr with an empty error.
    error.clear();
  }
  return nullptr;
}

void destroy_voice(LoadedVoice* voice) noexcept {
  if (voice == nullptr) return;
  // The stream was created from the voice, so it goes first.
  vt_stream_destroy(voice->stream);
  vt_voice_destroy(voice->voice);
  delete voice;
}

}  // namespace valtrea::lv2
