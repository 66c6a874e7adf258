#include "engine/model_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "valtrea/valtrea.h"

namespace valtrea {
namespace {

constexpr unsigned MAX_DELAY_HOPS = VT_MAX_DELAY_HOPS;
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// The entries of a manifest; the first six are required.
enum Entry { FORM, NAME, PHONE, PITCH, WAVEFORM, SPEAKERS, SPEAKER_NAMES, DELAY_HOPS, OUTPUT_CEILING, ENTRIES };
constexpr const char* ENTRY_KEYS[ENTRIES] = {"form",     "name",     "phone",         "pitch",     "waveform",
                                             "speakers", "speaker_names", "delay_hops", "output_ceiling"};
constexpr int REQUIRED_ENTRIES = SPEAKERS + 1;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Offset of the first byte that does not belong to well-formed UTF-8 (no
// overlong forms, no surrogates, nothing beyond U+10FFFF), or npos.
std::size_t invalid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (s.size() - i <= more) return i;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return i;
    }
    i += more + 1;
  }
  return std::string::npos;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A key or value as a reason shows it: quoted, control characters escaped,
// so that the reason stays one line.
std::string shown(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// The entry a key names, or ENTRIES for none.
int entry_of(const std::string& key) {
  return static_cast<int>(std::find(ENTRY_KEYS, ENTRY_KEYS + ENTRIES, key) - ENTRY_KEYS);
}

// An entry's key in quotes, as reasons show it.
std::string quoted(int entry) {
  std::string out = "'";
  out += ENTRY_KEYS[entry];
  out += '\'';
  return out;
}

// The host's words for an entry of the wrong type.
std::string type_problem(int entry) {
  switch (entry) {
    case FORM: return "'form' must be a string, \"keltor\" or \"mirran\"";
    case NAME: return "'name' must be a string";
    case SPEAKER_NAMES: return "'speaker_names' must be a list of strings";
    case DELAY_HOPS:
      return "'delay_hops' must be a whole number of hops from 0 to " + std::to_string(MAX_DELAY_HOPS);
    case OUTPUT_CEILING: return "'output_ceiling' must be a level above 0 and at most 1.0 (full scale)";
    default: return quoted(entry) + " in " + MANIFEST_NAME + " must be a file name (a string)";
  }
}

bool is_bare_key_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A control character other than tab: never raw in strings or comments.
bool is_control(int c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }

int digit_value(int c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

// One pass over the manifest's text (UTF-8, CRLF already made LF). Stops at
// the first problem, with `problem` saying what and `pos` where.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  bool parse(ModelFiles& files);
  const std::string& problem() const { return problem_; }
  // The line of the problem, or 0 for a problem of the whole manifest.
  std::size_t line() const { return line_; }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
  std::string problem_;
  std::size_t line_ = 0;

  int peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? static_cast<unsigned char>(s_[pos_ + ahead]) : -1;
  }
  bool at(const char* text) const { return s_.compare(pos_, std::strlen(text), text) == 0; }
  bool fail(std::string what) {
    problem_ = std::move(what);
    line_ = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
    return false;
  }
  bool syntax(const std::string& what) { return fail("not valid TOML: " + what); }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  bool comment();
  bool array_space();
  bool end_of_line();
  bool key(std::string& out);
  bool at_string() const { return peek() == '"' || peek() == '\''; }
  bool string_value(std::string& out);
  bool basic(std::string& out, bool multiline);
  bool literal(std::string& out, bool multiline);
  bool escape(std::string& out, bool multiline);
  void closing_quotes(std::string& out, char quote);
  bool entry_value(int entry, ModelFiles& files);
  bool string_list(std::vector<std::string>& out);
  bool delay(unsigned& out);
  bool ceiling(float& out);
  bool not_a_value(const std::string& key);
};

bool Parser::parse(ModelFiles& files) {
  bool seen[ENTRIES] = {};
  for (;;) {
    skip_blanks();
    const int c = peek();
    if (c < 0) break;
    if (c == '\n') {
      ++pos_;
      continue;
    }
    if (c == '#') {
      if (!comment()) return false;
      continue;
    }
    if (c == '[') {
      // A table header gives its first key a table: the entry of that
      // name would not be a string, or no entry has that name.
      pos_ += at("[[") ? 2 : 1;
      skip_blanks();
      const std::size_t start = pos_;
      std::string name;
      if (!key(name)) return false;
      pos_ = start;
      return not_a_value(name);
    }
    if (!is_bare_key_char(c) && !at_string()) return syntax("a line must be a 'key = value' entry or a comment");
    const std::size_t start = pos_;
    std::string name;
    if (!key(name)) return false;
    skip_blanks();
    if (peek() == '.') {  // a dotted key makes a table of its first part
      pos_ = start;
      return not_a_value(name);
    }
    if (peek() != '=') return syntax("expected '=' after the key " + shown(name));
    ++pos_;
    skip_blanks();
    if (peek() < 0 || peek() == '\n' || peek() == '#') return syntax("no value after the key " + shown(name));
    const int entry = entry_of(name);
    if (entry == ENTRIES) {
      pos_ = start;
      return fail("unknown key " + shown(name));
    }
    if (seen[entry]) {
      pos_ = start;
      return syntax(shown(name) + " is given twice");
    }
    seen[entry] = true;
    if (!entry_value(entry, files) || !end_of_line()) return false;
  }
  for (int entry = 0; entry < REQUIRED_ENTRIES; ++entry) {
    if (!seen[entry]) {
      problem_ = "has no " + quoted(entry) + " entry";
      line_ = 0;
      return false;
    }
  }
  return true;
}

bool Parser::not_a_value(const std::string& name) {
  const int entry = entry_of(name);
  return fail(entry == ENTRIES ? "unknown key " + shown(name) : type_problem(entry));
}

bool Parser::comment() {
  for (++pos_; peek() >= 0 && peek() != '\n'; ++pos_) {
    if (is_control(peek())) return syntax("a comment holds a control character");
  }
  return true;
}

// Blanks, line ends and comments, as arrays allow between their values.
bool Parser::array_space() {
  for (;;) {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n') ++pos_;
    if (peek() != '#') return true;
    if (!comment()) return false;
  }
}

bool Parser::end_of_line() {
  skip_blanks();
  if (peek() == '#' && !comment()) return false;
  if (peek() >= 0 && peek() != '\n') return syntax("expected the end of the line after the value");
  return true;
}

bool Parser::key(std::string& out) {
  out.clear();
  if (is_bare_key_char(peek())) {
    const std::size_t start = pos_;
    while (is_bare_key_char(peek())) ++pos_;
    out = s_.substr(start, pos_ - start);
    return true;
  }
  // Quoted keys are one-line strings.
  if (peek() == '"') {
    ++pos_;
    return basic(out, false);
  }
  if (peek() == '\'') {
    ++pos_;
    return literal(out, false);
  }
  return syntax("expected a key");
}

bool Parser::string_value(std::string& out) {
  out.clear();
  const char quote = static_cast<char>(peek());
  const bool multiline = at(quote == '"' ? "\"\"\"" : "'''");
  pos_ += multiline ? 3 : 1;
  if (multiline && peek() == '\n') ++pos_;  // a newline right after the opening quotes is not part of the string
  return quote == '"' ? basic(out, multiline) : literal(out, multiline);
}

// Up to two quotes right before a multi-line string's closing three belong to it.
void Parser::closing_quotes(std::string& out, char quote) {
  for (int extra = 0; extra < 2 && peek() == quote; ++extra, ++pos_) out += quote;
}

bool Parser::basic(std::string& out, bool multiline) {
  for (;;) {
    const int c = peek();
    if (c < 0) return syntax("a string is not closed");
    if (c == '"') {
      if (!multiline) {
        ++pos_;
        return true;
      }
      if (at("\"\"\"")) {
        pos_ += 3;
        closing_quotes(out, '"');
        return true;
      }
    } else if (c == '\\') {
      if (!escape(out, multiline)) return false;
      continue;
    } else if (is_control(c) && !(multiline && c == '\n')) {
      return syntax(c == '\n' ? "a one-line string is not closed on its line"
                              : "a string holds a control character (write it as an escape)");
    }
    out += static_cast<char>(c);
    ++pos_;
  }
}

bool Parser::literal(std::string& out, bool multiline) {
  for (;;) {
    const int c = peek();
    if (c < 0) return syntax("a string is not closed");
    if (c == '\'') {
      if (!multiline) {
        ++pos_;
        return true;
      }
      if (at("'''")) {
        pos_ += 3;
        closing_quotes(out, '\'');
        return true;
      }
    } else if (is_control(c) && !(multiline && c == '\n')) {
      return syntax(c == '\n' ? "a one-line string is not closed on its line"
                              : "a string holds a control character");
    }
    out += static_cast<char>(c);
    ++pos_;
  }
}

bool Parser::escape(std::string& out, bool multiline) {
  const int e = peek(1);
  if (multiline && (e == ' ' || e == '\t' || e == '\n')) {
    // A backslash at the end of a line joins the next non-blank text to it.
    ++pos_;
    skip_blanks();
    if (peek() < 0) return true;  // the string is not closed, which basic() says
    if (peek() != '\n') return syntax("a backslash in a string must start an escape");
    while (peek() == ' ' || peek() == '\t' || peek() == '\n') ++pos_;
    return true;
  }
  char simple = 0;
  switch (e) {
    case 'b': simple = '\b'; break;
    case 't': simple = '\t'; break;
    case 'n': simple = '\n'; break;
    case 'f': simple = '\f'; break;
    case 'r': simple = '\r'; break;
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case 'u': case 'U': break;
    default:
      return syntax(e < 0x21 || e > 0x7E ? "a backslash in a string must start an escape"
                                         : std::string("unknown escape '\\") + static_cast<char>(e) + "' in a string");
  }
  if (simple != 0) {
    out += simple;
    pos_ += 2;
    return true;
  }
  const int digits = e == 'u' ? 4 : 8;
  std::uint32_t code = 0;
  for (int k = 0; k < digits; ++k) {
    const int d = digit_value(peek(static_cast<std::size_t>(2 + k)), 16);
    if (d < 0) return syntax(std::string("'\\") + static_cast<char>(e) + "' needs " + (digits == 4 ? "4" : "8") + " hex digits");
    code = code * 16 + static_cast<std::uint32_t>(d);
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return syntax("an escape that is not a Unicode scalar value");
  }
  append_utf8(out, code);
  pos_ += static_cast<std::size_t>(2 + digits);
  return true;
}

bool Parser::entry_value(int entry, ModelFiles& files) {
  if (entry == DELAY_HOPS) return delay(files.delay_hops);
  if (entry == OUTPUT_CEILING) return ceiling(files.output_ceiling);
  if (entry == SPEAKER_NAMES) {
    files.speaker_names.emplace();
    return string_list(*files.speaker_names);
  }
  std::string* targets[] = {&files.form, &files.name, &files.phone, &files.pitch, &files.waveform, &files.speakers};
  std::string& value = *targets[entry];
  if (!at_string()) return fail(type_problem(entry));
  const std::size_t start = pos_;
  if (!string_value(value)) return false;
  const std::size_t end = pos_;
  pos_ = start;  // a problem with the value is told at the line where it starts
  if (entry == FORM && value != "keltor" && value != "mirran") {
    return fail("form " + shown(value) + " is not \"keltor\" or \"mirran\"");
  }
  if (entry >= PHONE && value.empty()) return fail(type_problem(entry));
  if (entry >= PHONE && value.find('\0') != std::string::npos) {
    return fail(quoted(entry) + " in " + MANIFEST_NAME + " must be a file name; it holds a NUL character");
  }
  pos_ = end;
  return true;
}

bool Parser::string_list(std::vector<std::string>& out) {
  if (peek() != '[') return fail(type_problem(SPEAKER_NAMES));
  ++pos_;
  if (!array_space()) return false;
  while (peek() != ']') {
    if (!at_string()) return fail(type_problem(SPEAKER_NAMES));
    out.emplace_back();
    if (!string_value(out.back()) || !array_space()) return false;
    if (peek() == ']') break;
    if (peek() != ',') return syntax("an array is not closed (expected ',' or ']')");
    ++pos_;
    if (!array_space()) return false;
  }
  ++pos_;
  return true;
}

// An integer in any TOML form (decimal with an optional sign and no leading
// zero, or 0x, 0o, 0b; single underscores between digits) from 0 to
// MAX_DELAY_HOPS. Other values (floats, dates, strings, ...) are refused as
// the host refuses them; a malformed number is a syntax error.
bool Parser::delay(unsigned& out) {
  const std::size_t start = pos_;
  int base = 10;
  bool negative = false;
  const int prefix = peek(1);
  const int prefixed = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 0;
  if (peek() == '0' && prefixed != 0 && digit_value(peek(2), prefixed) >= 0) {
    base = prefixed;
    pos_ += 2;
  } else if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    ++pos_;
  }
  if (digit_value(peek(), base) < 0) {
    pos_ = start;
    return fail(type_problem(DELAY_HOPS));
  }
  std::uint64_t value = static_cast<std::uint64_t>(digit_value(peek(), base));
  ++pos_;
  if (base != 10 || value != 0) {  // a decimal 0 is not followed by more digits
    for (;;) {
      if (peek() == '_' && digit_value(peek(1), base) >= 0) ++pos_;
      const int d = digit_value(peek(), base);
      if (d < 0) break;
      // Beyond the bound the value no longer matters (and cannot overflow).
      if (value <= MAX_DELAY_HOPS) value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      ++pos_;
    }
  }
  // A fraction or exponent makes a float, '-' or ':' a date or time.
  const bool other_type = base == 10 && (peek() == '.' || peek() == 'e' || peek() == 'E' || peek() == '-' || peek() == ':');
  if (other_type || (negative && value != 0) || value > MAX_DELAY_HOPS) {
    pos_ = start;
    return fail(type_problem(DELAY_HOPS));
  }
  out = static_cast<unsigned>(value);
  return true;
}

// Digits with single underscores between them, from `i`; returns the end,
// or npos for none or a misplaced underscore. The digits go to `out`.
std::size_t digits(const std::string& t, std::size_t i, std::string& out) {
  const std::size_t start = i;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '_')) {
    if (t[i] == '_' && (i == start || i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i + 1])))) {
      return std::string::npos;
    }
    if (t[i] != '_') out += t[i];
    ++i;
  }
  return i == start ? std::string::npos : i;
}

// A TOML decimal integer or float (no inf or nan), as the C locale's number
// text in `out`; false when the token is no well-formed one.
bool decimal_number(const std::string& t, std::string& out) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) out += t[i++];
  const std::size_t int_start = i;
  i = digits(t, i, out);
  if (i == std::string::npos) return false;
  if (i - int_start > 1 && t[int_start] == '0') return false;  // no leading zeros
  if (i < t.size() && t[i] == '.') {
    out += t[i++];
    i = digits(t, i, out);
    if (i == std::string::npos) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    out += t[i++];
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) out += t[i++];
    i = digits(t, i, out);
    if (i == std::string::npos) return false;
  }
  return i == t.size();
}

// A level: any TOML integer or float above 0 and at most 1.0. Booleans,
// strings, dates, infinities and NaN are of the wrong kind, as the host
// says; a malformed number is a syntax error.
bool Parser::ceiling(float& out) {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  auto number_char = [](int c) { return std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-' || c == ':'; };
  while (end < s_.size() && number_char(static_cast<unsigned char>(s_[end]))) ++end;
  const std::string token = s_.substr(start, end - start);
  std::string text;
  double value = 0.0;
  const bool special = token == "inf" || token == "+inf" || token == "-inf" || token == "nan" || token == "+nan" ||
                       token == "-nan" || token == "true" || token == "false";
  const bool dated = token.find(':') != std::string::npos ||
                     (token.size() >= 10 && token[4] == '-' && token[7] == '-' &&
                      std::all_of(token.begin(), token.begin() + 4, [](char c) { return std::isdigit(c) != 0; }));
  if (token.empty() || special || dated) return fail(type_problem(OUTPUT_CEILING));
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
    const int base = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
    std::uint64_t v = 0;
    for (std::size_t i = 2; i < token.size(); ++i) {
      if (token[i] == '_' && i > 2 && i + 1 < token.size() && digit_value(token[i + 1], base) >= 0) continue;
      const int d = digit_value(static_cast<unsigned char>(token[i]), base);
      if (d < 0) return syntax("a malformed number");
      if (v <= 1) v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);  // beyond 1 it no longer matters
    }
    value = static_cast<double>(v);
  } else {
    if (!decimal_number(token, text)) return syntax("a malformed number");
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ptr != text.data() + text.size()) return syntax("a malformed number");
    if (ec == std::errc::result_out_of_range) value = text.find_first_of("eE") != std::string::npos ? 2.0 : value;
  }
  if (!(value > 0.0 && value <= 1.0) || !std::isfinite(value)) return fail(type_problem(OUTPUT_CEILING));
  out = static_cast<float>(value);
  pos_ = end;
  return true;
}

}  // namespace

bool parse_model_manifest(const std::string& text, const std::string& dir, ModelFiles& files, std::string& reason) {
  const std::size_t bad = invalid_utf8(text);
  if (bad != std::string::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n');
    reason = "line " + std::to_string(line) + ": not valid TOML: not UTF-8 text";
    return false;
  }
  // TOML reads CRLF as LF everywhere, inside multi-line strings too; a lone
  // CR is then a control character like any other.
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  }
  files = ModelFiles{};
  Parser parser(lf);
  if (!parser.parse(files)) {
    reason = (parser.line() ? "line " + std::to_string(parser.line()) + ": " : "") + parser.problem();
    return false;
  }
  for (std::string* file : {&files.phone, &files.pitch, &files.waveform, &files.speakers}) {
    if ((*file)[0] != '/') *file = dir + "/" + *file;
  }
  return true;
}

bool read_model_manifest(const std::string& location, ModelFiles& files, ManifestProblem& problem) {
  std::string dir = location;
  std::string manifest = location;
  if (is_directory(location)) {
    manifest = location + "/" + MANIFEST_NAME;
  } else {
    const std::size_t slash = location.find_last_of('/');
    dir = slash == std::string::npos ? "." : location.substr(0, slash);
  }
  problem.path = manifest;
  std::ifstream in(manifest, std::ios::binary);
  struct stat st{};
  if (!in || ::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem.reason = "cannot open it: no model directory at '" + location + "'";
    return false;
  }
  if (static_cast<std::size_t>(st.st_size) > MAX_MANIFEST_BYTES) {
    problem.reason = "too large to be a model manifest";
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > MAX_MANIFEST_BYTES) {
    problem.reason = "cannot be read";
    return false;
  }
  return parse_model_manifest(text, dir, files, problem.reason);
}

}  // namespace valtrea
