/*
 * Byte-wise text helpers that split, join, trim, change case, replace, order and print strings,
 * with no shared state and no required call order. Character classes come from the ASCII tests
 * below, so the bytes of a multi-byte UTF-8 character are neither blanks, digits nor letters here
 * and pass through case changes unaltered. Results are new strings, except that trimView() returns
 * a window into its argument and replaceAll() edits its argument in place. trim(),
 * replaceAllCopy() and naturalLess() are thin wrappers over those two and naturalCompare().
 */
#include "Core/String.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Tessarin::String {

namespace {
// Plain comparisons ignore the locale and accept negative char values, which the <cctype>
// functions do not.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
}  // namespace

std::vector<std::string> split(std::string_view text, std::string_view separator, int options) {
  bool skipEmpty = options & SkipEmpty;
  if (options & TrimPieces) {
    std::vector<std::string> out;
    // The inner call keeps empty pieces because emptiness is judged after trimming: "a, ,b" with
    // both options gives "a" and "b".
    for (auto& piece : split(text, separator, KeepEmpty)) {
      std::string t = trim(piece);
      if (!(skipEmpty && t.empty())) out.push_back(std::move(t));
    }
    return out;
  }
  std::vector<std::string> out;
  // An empty separator would match at every start without advancing, so the loop below would never
  // end; the text is returned as one piece instead.
  if (separator.empty()) {
    if (!(skipEmpty && text.empty())) out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    std::string_view piece = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    // Adjacent, leading and trailing separators yield empty pieces: ",a," gives "", "a", "". Empty
    // text gives one empty piece unless those are skipped.
    if (!(skipEmpty && piece.empty())) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    start = pos + separator.size();
  }
  return out;
}

// Each single character of `separators` ends a piece, unlike split(), which matches its separator
// as a whole. With no separators the text stays one piece.
std::vector<std::string> splitAny(std::string_view text, std::string_view separators, bool skipEmpty) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find_first_of(separators, start);
    std::string_view piece = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!(skipEmpty && piece.empty())) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::vector<std::string> splitCamelCase(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool boundary = false;
    if (!current.empty()) {
      // A non-empty `current` means at least one character was read, so i - 1 is in range.
      char prev = text[i - 1];
      char next = i + 1 < text.size() ? text[i + 1] : '\0';
      // A capital after a lower-case letter or digit starts a word: "Slice2Pos" gives "Slice2" and
      // "Pos".
      if (isUpper(c) && (isLower(prev) || isDigit(prev))) boundary = true;
      // End of a capital run: "HUValue" splits before the 'V'.
      if (isUpper(c) && isUpper(prev) && isLower(next)) boundary = true;
    }
    if (boundary) {
      out.push_back(current);
      current.clear();
    }
    current += c;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string join(std::vector<std::string> const& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

// The result points into the caller's storage and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimView(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (isLower(c)) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Returns the number of replacements. Matches do not overlap, and inserted text is not searched
// again, so replacing "a" with "aa" ends; "aaa" with "aa" to "b" becomes "ba".
int replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return 0;
  int count = 0;
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(from, start);
    if (pos == std::string::npos) break;
    out.append(text, start, pos - start);
    out += to;
    start = pos + from.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, start, std::string::npos);
  // `text` is untouched until here, so `from` and `to` may even be views into it.
  text = std::move(out);
  return count;
}

std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  replaceAll(out, from, to);
  return out;
}

// Orders digit runs by value and other characters by unsigned byte, so "img2" comes before
// "img10". Runs of any length work, since no number is ever built.
int naturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      // Compare by value without converting: skip leading zeros, then longer is larger.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // Without leading zeros, the run with more digits is the larger number; equal lengths
      // compare digit by digit.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      int c = a.substr(is, ie - is).compare(b.substr(js, je - js));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Reached when both sides matched to the end, perhaps with different leading zeros. The plain
  // comparison puts "img007" before "img7", so 0 is returned for identical strings only.
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }

// `shown` limits the input bytes read, not the output length, as an escaped byte takes four
// characters.
std::string excerpt(std::string_view text, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal "\x0a" in the text cannot be mistaken for an
    // escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > shown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool hasControlCharacter(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string formatFixed(double value, int decimals) {
  char buffer[512];
  // The clamp bounds the length: the largest double has 309 integer digits, so sign, point and 60
  // decimals still fit the buffer.
  int n = std::snprintf(buffer, sizeof(buffer), "%.*f", std::clamp(decimals, 0, 60), value);
  if (n < 0) return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

}  // namespace Tessarin::String
