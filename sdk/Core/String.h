#pragma once
// Text helpers shared by the SDK and the plug-ins.
//
// Numbers are formatted locale-independently with the shortest text that reads back to the same
// value (std::to_chars), so a double written to a file and read again is bit-identical; parsing
// accepts any precision, surrounding blanks and a leading '+', and fails on trailing garbage.
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace Tessarin::String {

enum SplitOptions : int {
  KeepEmpty = 0,
  SkipEmpty = 1,  ///< drop empty pieces
  TrimPieces = 2  ///< trim blanks of each piece (before SkipEmpty looks at it)
};
/// Splits at every occurrence of the separator (options: SplitOptions or-ed; `true` is SkipEmpty).
std::vector<std::string> split(std::string_view text, std::string_view separator, int options = KeepEmpty);
/// Splits at any of the given characters.
std::vector<std::string> splitAny(std::string_view text, std::string_view separators, bool skipEmpty = true);
/// Splits at camel-case boundaries: "sourceDetDistance" -> {"source", "Det", "Distance"};
/// runs of capitals stay together ("readHUValue" -> {"read", "HU", "Value"}).
std::vector<std::string> splitCamelCase(std::string_view text);
std::string join(std::vector<std::string> const& pieces, std::string_view separator);

/// Removes blanks, tabs, carriage returns and newlines at both ends.
std::string trim(std::string_view text);
std::string_view trimView(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
/// Replaces every occurrence of `from` (non-empty) in place; returns the number of replacements.
int replaceAll(std::string& text, std::string_view from, std::string_view to);
std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to);
/// Outside text fit to quote in a message: control characters, DEL, backslashes and bytes past ASCII as \xNN
/// (so a file cannot rewrite the user's terminal), at most `shown` bytes of it, then "... (N bytes)".
std::string excerpt(std::string_view text, std::size_t shown = 64);
/// Whether the text holds a control character (below 0x20, or DEL).
bool hasControlCharacter(std::string_view text);
/// Orders "frame2" before "frame10": digit runs compare by value, the rest byte-wise.
bool naturalLess(std::string_view a, std::string_view b);
/// -1, 0 or 1 in the order of naturalLess.
int naturalCompare(std::string_view a, std::string_view b);

/// Shortest round-trip text of a number; "nan", "inf", "-inf" for the special values.
template <typename T>
  requires std::is_arithmetic_v<T>
std::string formatNumber(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else {
    if constexpr (std::is_floating_point_v<T>) {
      if (value != value) return "nan";
      if (value == std::numeric_limits<T>::infinity()) return "inf";
      if (value == -std::numeric_limits<T>::infinity()) return "-inf";
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
  }
}

/// Parses a whole number text. Integers must be in range and without a fraction; bools accept
/// 1/0/true/false/yes/no/on/off (any case). Floating-point reads "nan", "inf", "infinity".
template <typename T>
  requires std::is_arithmetic_v<T>
std::optional<T> parseNumber(std::string_view text) {
  text = trimView(text);
  if constexpr (std::is_same_v<T, bool>) {
    std::string lower = toLower(text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
  } else {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      if constexpr (std::is_floating_point_v<T>) {
        // Below the smallest denormal: the closest value is a signed zero.
        auto e = text.find_first_of("eE");
        if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size() && e != std::string_view::npos &&
            e + 1 < text.size() && text[e + 1] == '-')
          return text.front() == '-' ? -T(0) : T(0);
      }
      return std::nullopt;
    }
    return value;
  }
}

/// Fixed-point text with the given number of decimals (for labels, not for files).
std::string formatFixed(double value, int decimals);

}  // namespace Tessarin::String
