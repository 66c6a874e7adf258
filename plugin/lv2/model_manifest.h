// Reading a model directory's manifest (valtrea.toml) far enough to load it:
// the generator form and the four file names. The Python host validates
// manifests in full; the plugin needs only these five string entries and
// reads them from the plain `key = "value"` lines a manifest is made of.
#pragma once

#include <string>

namespace valtrea::lv2 {

struct ModelFiles {
  std::string form;  // "keltor" or "mirran"
  std::string phone, pitch, waveform, speakers;  // absolute or relative to the current directory
};

// `location` is a model directory or its valtrea.toml. On failure returns
// false and sets `error` to a one-line reason.
bool read_model_manifest(const std::string& location, ModelFiles& files, std::string& error);

}  // namespace valtrea::lv2
