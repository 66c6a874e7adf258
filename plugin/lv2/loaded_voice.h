// A voice ready to play: the engine's models for one model directory and the
// stream that runs them. Built and destroyed off the audio thread (in
// instantiate, on the worker thread or in state restore); the audio thread
// only swaps pointers to whole records.
#pragma once

#include <valtrea/valtrea.h>

#include <string>

namespace valtrea::lv2 {

struct LoadedVoice {
  vt_voice* voice = nullptr;
  vt_stream* stream = nullptr;
  int speakers = 0;
  unsigned delay_hops = 0;  // hops the voice speaks after the engine's own latency
  std::string location;  // the model directory as given; empty for the built-in voice
  // Links replaced voices that wait for room in the worker's queue; the list
  // needs no allocation, so the audio thread can keep any number of them.
  LoadedVoice* next_retired = nullptr;
};

// Loads the model at `directory` (a model directory or its valtrea.toml).
// Returns nullptr and sets a one-line `error` on failure; never throws.
LoadedVoice* load_voice(const std::string& directory, std::string& error) noexcept;

// Accepts nullptr.
void destroy_voice(LoadedVoice* voice) noexcept;

}  // namespace valtrea::lv2
