#include "model_manifest.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace valtrea::lv2 {
namespace {

constexpr const char* MANIFEST_NAME = "valtrea.toml";
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Parses one TOML string (basic "..." or literal '...') at the start of
// `text`; the rest of the line may hold only a comment.
bool parse_string(const std::string& text, std::string& value) {
  if (text.empty() || (text[0] != '"' && text[0] != '\'')) return false;
  const char quote = text[0];
  value.clear();
  std::size_t i = 1;
  for (; i < text.size() && text[i] != quote; ++i) {
    char c = text[i];
    if (quote == '"' && c == '\\') {
      if (++i >= text.size()) return false;
      switch (text[i]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case 't': c = '\t'; break;
        case 'n': c = '\n'; break;
        default: return false;  // \u escapes and the rest never occur in file names we write
      }
    }
    value += c;
  }
  if (i >= text.size()) return false;
  const std::string rest = trim(text.substr(i + 1));
  return rest.empty() || rest[0] == '#';
}

}  // namespace

bool read_model_manifest(const std::string& location, ModelFiles& files, std::string& error) {
  std::string dir = location;
  std::string manifest = location;
  if (is_directory(location)) {
    manifest = location + "/" + MANIFEST_NAME;
  } else {
    const std::size_t slash = location.find_last_of('/');
    dir = slash == std::string::npos ? "." : location.substr(0, slash);
  }
  std::ifstream in(manifest, std::ios::binary);
  struct stat st{};
  if (!in || ::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "no model at '" + location + "': cannot open " + manifest;
    return false;
  }
  if (static_cast<std::size_t>(st.st_size) > MAX_MANIFEST_BYTES) {
    error = manifest + " is too large to be a model manifest";
    return false;
  }
  std::string* targets[] = {&files.form, &files.phone, &files.pitch, &files.waveform, &files.speakers};
  const char* keys[] = {"form", "phone", "pitch", "waveform", "speakers"};
  for (auto* t : targets) t->clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[' && text.size() > 1 && text[1] != '"' && text[1] != '\'') {
      error = manifest + ":" + std::to_string(number) + ": tables are not part of a model manifest";
      return false;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) continue;  // the inside of a multi-line array
    const std::string key = trim(text.substr(0, eq));
    for (std::size_t k = 0; k < 5; ++k) {
      if (key != keys[k]) continue;
      if (!parse_string(trim(text.substr(eq + 1)), *targets[k])) {
        error = manifest + ":" + std::to_string(number) + ": '" + key + "' must be a plain string";
        return false;
      }
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    if (targets[k]->empty()) {
      error = manifest + ": missing entry '" + keys[k] + "'";
      return false;
    }
  }
  for (std::size_t k = 1; k < 5; ++k) {
    if ((*targets[k])[0] != '/') *targets[k] = dir + "/" + *targets[k];
  }
  return true;
}

}  // namespace valtrea::lv2
