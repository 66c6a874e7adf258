// The C library's manifest reader on its own (the one vt_voice_load_directory
// and so the LV2 plugin use), for the tests that hold it to the table of
// manifests the Python host is held to (tests/host/test_manifest_grammar.py).
//
//   manifest_reader LOCATION     (a model directory or its valtrea.toml)
//
// Prints one JSON object: what the manifest reads as ({"form": ..., "name":
// ..., "phone": ..., "pitch": ..., "waveform": ..., "speakers": ...,
// "speaker_names": [...] or null, "delay_hops": N, "output_ceiling": X or
// null}), or {"error": REASON}
// with exit status 1.
#include <cstdio>
#include <string>

#include "engine/model_manifest.h"

namespace {

std::string json(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;  // UTF-8, which the reader has checked
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_reader LOCATION\n");
    return 2;
  }
  valtrea::ModelFiles files;
  valtrea::ManifestProblem problem;
  if (!valtrea::read_model_manifest(argv[1], files, problem)) {
    std::printf("{\"error\": %s}\n", json(problem.path + ": " + problem.reason).c_str());
    return 1;
  }
  std::string names = "null";
  if (files.speaker_names) {
    names = "[";
    for (const std::string& name : *files.speaker_names) names += (names.size() > 1 ? ", " : "") + json(name);
    names += "]";
  }
  char ceiling[32] = "null";
  if (files.output_ceiling > 0.0f) std::snprintf(ceiling, sizeof ceiling, "%.9g", static_cast<double>(files.output_ceiling));
  std::printf(
      "{\"form\": %s, \"name\": %s, \"phone\": %s, \"pitch\": %s, \"waveform\": %s, \"speakers\": %s, "
      "\"speaker_names\": %s, \"delay_hops\": %u, \"output_ceiling\": %s}\n",
      json(files.form).c_str(), json(files.name).c_str(), json(files.phone).c_str(), json(files.pitch).c_str(),
      json(files.waveform).c_str(), json(files.speakers).c_str(), names.c_str(), files.delay_hops, ceiling);
  return 0;
}
