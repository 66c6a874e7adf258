// Native fuzz target: the model manifest reader behind
// vt_voice_load_directory, on any text. Every input is read or refused; a
// refusal is one line of reason, and what is read is what a load may rely on:
// one of the two forms, four file names under the model's directory without
// a NUL, speaker names without a NUL, a delay within VT_MAX_DELAY_HOPS and an
// output ceiling that is none (0) or a level above 0 and at most 1.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/model_manifest.h"
#include "valtrea/valtrea.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool plain(const std::string& s) { return s.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  valtrea::ModelFiles files;
  std::string reason;
  if (!valtrea::parse_model_manifest(text, "/model", files, reason)) {
    require(!reason.empty() && reason.find('\n') == std::string::npos);
    return 0;
  }
  require(files.form == "keltor" || files.form == "mirran");
  require(plain(files.name));
  for (const std::string* file : {&files.phone, &files.pitch, &files.waveform, &files.speakers}) {
    require(!file->empty() && (*file)[0] == '/' && plain(*file));
  }
  if (files.speaker_names) {
    for (const std::string& name : *files.speaker_names) require(plain(name));
  }
  require(files.delay_hops <= VT_MAX_DELAY_HOPS);
  require(files.output_ceiling >= 0.0f && files.output_ceiling <= 1.0f);
  return 0;
}
