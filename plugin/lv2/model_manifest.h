// Reading a model directory's manifest (valtrea.toml) far enough to load it:
// the generator form, the four file names and the voice's delay. The Python
// host validates manifests in full; the plugin needs only these entries and
// reads them from the plain `key = value` lines a manifest is made of.
#pragma once

#include <string>

namespace valtrea::lv2 {

// The largest `delay_hops` a manifest may declare (half a second); the dry
// delay line is sized for it up front. The Python host's constants hold the
// same bound (MAX_DELAY_HOPS).
constexpr unsigned MAX_DELAY_HOPS = 50;

struct ModelFiles {
  std::string form;  // "keltor" or "mirran"
  std::string phone, pitch, waveform, speakers;  // absolute or relative to the current directory
  // Whole hops the voice speaks after the engine's own latency; 0 when the
  // manifest does not say.
  unsigned delay_hops = 0;
};

// `location` is a model directory or its valtrea.toml. On failure returns
// false and sets `error` to a one-line reason.
bool read_model_manifest(const std::string& location, ModelFiles& files, std::string& error);

}  // namespace valtrea::lv2
