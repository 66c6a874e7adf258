// Reading a model directory's manifest (valtrea.toml): the generator form,
// the display name, the four file names, the speaker names, the voice's
// delay and its output ceiling. vt_voice_load_directory reads it, and through that every C host
// (the LV2 plugin among them).
//
// A manifest is TOML. This reader takes the part of TOML that a manifest can
// hold and the Python host accepts (the host reads it with a full TOML 1.0
// parser and refuses the rest): top-level `key = value` entries, one a line,
// with bare or quoted keys; basic, literal and multi-line strings with every
// TOML 1.0 escape; integers in all their TOML forms, and floats where a
// level is asked for; arrays of strings over any number of lines; comments and blank lines anywhere; LF or CRLF line
// ends; UTF-8 text. Tables, dotted keys and values of other types are refused
// as the host refuses them: unknown key, or an entry of the wrong type. Both
// readers (this one and the Python host's) are held to one table of
// manifests, tests/host/manifest_cases.toml.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace valtrea {

inline constexpr const char* MANIFEST_NAME = "valtrea.toml";

struct ModelFiles {
  std::string form;  // "keltor" or "mirran"
  std::string name;  // the display name
  std::string phone, pitch, waveform, speakers;  // absolute or relative to the current directory
  std::optional<std::vector<std::string>> speaker_names;  // as listed; the host checks them further
  // Whole hops the voice speaks after the engine's own latency; 0 when the
  // manifest does not say.
  unsigned delay_hops = 0;
  // The level the voice's output never passes (vt_stream_set_output_ceiling);
  // 0 when the manifest does not say.
  float output_ceiling = 0.0f;
};

// Why a manifest was refused: the manifest's path, and what is wrong with it
// ("line 3: not valid TOML: ...", where a line applies).
struct ManifestProblem {
  std::string path;
  std::string reason;
};

// A manifest's text, whose relative file names are relative to `dir`. On
// failure returns false and sets `reason` ("line 3: ..." where a line
// applies). May throw std::bad_alloc.
bool parse_model_manifest(const std::string& text, const std::string& dir, ModelFiles& files, std::string& reason);

// `location` is a model directory or its valtrea.toml. On failure returns
// false and fills `problem`. May throw std::bad_alloc.
bool read_model_manifest(const std::string& location, ModelFiles& files, ManifestProblem& problem);

}  // namespace valtrea
