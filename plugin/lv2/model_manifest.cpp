/*
 * Reads a small subset of TOML, line by line, to find a model's form, its four file paths and an
 * optional delay. Each line is trimmed, split at its first '=' and handed to a string or integer
 * parser according to its key; unknown keys are skipped. Only after the whole file is read are
 * missing entries reported and relative paths resolved against the manifest's directory, so
 * entries may come in any order.
 */
#include "model_manifest.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace valtrea::lv2 {
namespace {

constexpr const char* MANIFEST_NAME = "valtrea.toml";
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// stat follows symbolic links, so a link to a directory counts; a path that does not exist gives
// false.
bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The casts to unsigned char matter because std::isspace is undefined for negative char values,
// which UTF-8 bytes can be. Blank input gives an empty string.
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
      // Stepping onto the escaped character here keeps an escaped quote from ending the loop.
      // Literal strings skip this branch, so their backslashes stay as written.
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
  // The text ran out before a closing quote.
  if (i >= text.size()) return false;
  const std::string rest = trim(text.substr(i + 1));
  return rest.empty() || rest[0] == '#';
}

// Parses one TOML integer (decimal with an optional sign, or 0x / 0o / 0b,
// with single underscores between digits) at the start of `text`; the rest of
// the line may hold only a comment. False for anything else (floats, strings,
// booleans) and for values beyond `limit`.
bool parse_integer(const std::string& text, long long limit, long long& value) {
  std::size_t end = 0;
  while (end < text.size() && text[end] != '#' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  // The token stops at whitespace or '#', so "3 # note" passes while "3 4" fails here.
  const std::string rest = trim(text.substr(end));
  if (!rest.empty() && rest[0] != '#') return false;
  std::string token = text.substr(0, end);
  bool negative = false;
  int base = 10;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.erase(0, 1);
  } else if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
    base = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
    token.erase(0, 2);
  }
  // Besides rejecting misplaced underscores, this guarantees that an underscore met in the loop
  // has a character after it, so reading token[i + 1] there stays in range.
  if (token.empty() || token.front() == '_' || token.back() == '_') return false;
  if (base == 10 && token.size() > 1 && token[0] == '0') return false;  // TOML has no leading zeros
  long long v = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '_') {
      if (token[i + 1] == '_') return false;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Letters count as digits only where the base allows them: "0x1_0" gives 1, then 1 * 16 + 0 =
    // 16, while "1a" fails in base 10.
    if (digit < 0 || digit >= base) return false;
    v = v * base + digit;
    if (v > limit) return false;  // also keeps the arithmetic far from overflow
  }
  value = negative ? -v : v;
  // Of the negative numbers only "-0" is accepted.
  return !negative || v == 0;
}

}  // namespace

bool read_model_manifest(const std::string& location, ModelFiles& files, std::string& error) {
  std::string dir = location;
  std::string manifest = location;
  if (is_directory(location)) {
    manifest = location + "/" + MANIFEST_NAME;
  } else {
    // For "/m/a/valtrea.toml" the directory becomes "/m/a"; a bare file name uses the current
    // directory.
    const std::size_t slash = location.find_last_of('/');
    dir = slash == std::string::npos ? "." : location.substr(0, slash);
  }
  std::ifstream in(manifest, std::ios::binary);
  struct stat st{};
  // Opening alone is not enough, since a directory can open as a stream on some systems; only a
  // regular file passes.
  if (!in || ::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "no model at '" + location + "': cannot open " + manifest;
    return false;
  }
  if (static_cast<std::size_t>(st.st_size) > MAX_MANIFEST_BYTES) {
    error = manifest + " is too large to be a model manifest";
    return false;
  }
  // Both arrays share one index order. The form must stay at index 0, because the path step at the
  // end starts at 1.
  std::string* targets[] = {&files.form, &files.phone, &files.pitch, &files.waveform, &files.speakers};
  const char* keys[] = {"form", "phone", "pitch", "waveform", "speakers"};
  for (auto* t : targets) t->clear();
  files.delay_hops = 0;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    // A bracket followed by a quote, or alone on its line, is let through because it can belong to
    // a multi-line array.
    if (text[0] == '[' && text.size() > 1 && text[1] != '"' && text[1] != '\'') {
      error = manifest + ":" + std::to_string(number) + ": tables are not part of a model manifest";
      return false;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) continue;  // the inside of a multi-line array
    const std::string key = trim(text.substr(0, eq));
    if (key == "delay_hops") {
      long long hops = 0;
      if (!parse_integer(trim(text.substr(eq + 1)), MAX_DELAY_HOPS, hops)) {
        error = manifest + ":" + std::to_string(number) + ": 'delay_hops' must be a whole number of hops from 0 to " +
                std::to_string(MAX_DELAY_HOPS);
        return false;
      }
      files.delay_hops = static_cast<unsigned>(hops);
      continue;
    }
    // A repeated key overwrites the earlier value, so the last one wins.
    for (std::size_t k = 0; k < 5; ++k) {
      if (key != keys[k]) continue;
      if (!parse_string(trim(text.substr(eq + 1)), *targets[k])) {
        error = manifest + ":" + std::to_string(number) + ": '" + key + "' must be a plain string";
        return false;
      }
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    // An entry given as an empty string is reported as missing too, which also makes reading the
    // first character below valid.
    if (targets[k]->empty()) {
      error = manifest + ": missing entry '" + keys[k] + "'";
      return false;
    }
  }
  for (std::size_t k = 1; k < 5; ++k) {
    // With directory "/m/a", "phone.bin" becomes "/m/a/phone.bin"; absolute paths stay unchanged.
    if ((*targets[k])[0] != '/') *targets[k] = dir + "/" + *targets[k];
  }
  return true;
}

}  // namespace valtrea::lv2
