// A voice as the C API keeps it: the three models of one form, the speaker
// table and what a model directory's manifest says about them. Made and
// read by api_voice.cpp; streams (api_chain.cpp) read it.
#pragma once

#include <cstdint>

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
  // From the manifest; 0, null and null for a voice of four files or buffers.
  std::int32_t delay_hops;
  float output_ceiling;  // 0: none
  char* name;            // NUL-terminated display name
  char** speaker_names;  // speakers entries (into one block with the names), or null when unnamed
};
