// Reading a model directory's manifest (valtrea.toml): the generator form,
// the display name, the four file names, the speaker names and the voice's
// delay.
//
// A manifest is TOML. This reader takes the part of TOML that a manifest can
// hold and the Python host accepts (the host reads it with a full TOML 1.0
// parser and refuses the rest): top-level `key = value` entries, one a line,
// with bare or quoted keys; basic, literal and multi-line strings with every
// TOML 1.0 escape; integers in all their TOML forms; arrays of strings over
// any number of lines; comments and blank lines anywhere; LF or CRLF line
// ends; UTF-8 text. Tables, dotted keys and values of other types are refused
// as the host refuses them: unknown key, or an entry of the wrong type. Both
// readers are held to one table of manifests, tests/host/manifest_cases.toml.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace valtrea::lv2 {

// The largest `delay_hops` a manifest may declare (half a second); the dry
// delay line is sized for it up front. The Python host's constants hold the
// same bound (MAX_DELAY_HOPS).
constexpr unsigned MAX_DELAY_HOPS = 50;

struct ModelFiles {
  std::string form;  // "keltor" or "mirran"
  std::string name;  // the display name
  std::string phone, pitch, waveform, speakers;  // absolute or relative to the current directory
  std::optional<std::vector<std::string>> speaker_names;  // as listed; the host checks them further
  // Whole hops the voice speaks after the engine's own latency; 0 when the
  // manifest does not say.
  unsigned delay_hops = 0;
};

// `location` is a model directory or its valtrea.toml. On failure returns
// false and sets `error` to a one-line reason (the manifest's path, the line
// where that applies, and what is wrong).
bool read_model_manifest(const std::string& location, ModelFiles& files, std::string& error);

}  // namespace valtrea::lv2
