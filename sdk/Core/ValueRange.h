#pragma once
// The numbers a configured key accepts: finite, and within an interval whose bounds may be open, closed or
// absent. One rule for every reader that checks a value where it reads it, so that every refusal says the same
// thing ("a number from 0 to 1") and names the key and the value.
#include "Core/Log.h"
#include "Core/Properties.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace Tessarin {

struct ValueRange {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  bool lowIncluded = true;
  bool highIncluded = true;
  bool integer = false;  ///< worded as an integer ("an integer from 0 to 7")

  static ValueRange finite() { return {}; }
  static ValueRange atLeast(double v) { return {v, std::numeric_limits<double>::infinity(), true, true}; }
  static ValueRange above(double v) { return {v, std::numeric_limits<double>::infinity(), false, true}; }
  static ValueRange between(double a, double b) { return {a, b, true, true}; }
  static ValueRange integers(double a, double b) { return {a, b, true, true, true}; }
  static ValueRange integersFrom(double a) { return {a, std::numeric_limits<double>::infinity(), true, true, true}; }

  bool contains(double v) const {
    if (!std::isfinite(v)) return false;
    if (lowIncluded ? v < low : v <= low) return false;
    if (highIncluded ? v > high : v >= high) return false;
    return true;
  }

  /// The attributes a configuration writer gives the key so that its readers and its editors see this range:
  /// "min" and "max" for included bounds, "above" and "below" for excluded ones ("" without bounds).
  std::string attributeText() const {
    std::string out;
    auto add = [&](char const* name, double v) {
      out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", name, v);
    };
    if (!std::isinf(low)) add(lowIncluded ? "min" : "above", low);
    if (!std::isinf(high)) add(highIncluded ? "max" : "below", high);
    return out;
  }

  /// The range declared by such attributes (a value that is no number declares nothing); nullopt without any.
  template <typename Attributes>
  static std::optional<ValueRange> fromAttributes(Attributes const& attributes) {
    ValueRange r;
    bool any = false;
    for (auto const& a : attributes) {
      char* end = nullptr;
      double const v = std::strtod(a.value.c_str(), &end);
      if (a.value.empty() || *end != '\0' || std::isnan(v)) continue;
      if (a.name == "min" || a.name == "above") {
        r.low = v;
        r.lowIncluded = a.name == "min";
      } else if (a.name == "max" || a.name == "below") {
        r.high = v;
        r.highIncluded = a.name == "max";
      } else {
        continue;
      }
      any = true;
    }
    if (!any) return std::nullopt;
    return r;
  }

  /// What the key takes: "a finite number", "a number above 0", "an integer from 0 to 7", ...
  std::string expected() const {
    std::string const what = integer                                 ? "an integer"
                             : std::isinf(low) && std::isinf(high) ? "a finite number"
                                                                   : "a number";
    bool const hasLow = !std::isinf(low), hasHigh = !std::isinf(high);
    if (hasLow && hasHigh && lowIncluded && highIncluded) return fmt::format("{} from {} to {}", what, low, high);
    std::string out = what;
    if (hasLow) out += fmt::format("{} {}", lowIncluded ? " of at least" : " above", low);
    if (hasHigh) out += fmt::format("{}{} {}", hasLow ? " and" : "", highIncluded ? " of at most" : " below", high);
    return out;
  }
};

/// Checks `value` of `key`, just read from block `p`: outside `range` it logs at error level in `category`
/// ("\"key\" nan in block 'B' is refused: it must be a finite number"), marks the key refused
/// (Properties::refuseParam: a strict host then stops before computing, naming the key) and returns false.
/// A key the block does not hold (a value kept from before) is not checked.
inline bool checkParam(Properties const& p, std::string_view key, double value, ValueRange const& range,
                       std::string_view category) {
  if (!p.hasParam(key) || range.contains(value)) return true;
  Log::error(std::string(category), "\"{}\" {} in block '{}' is refused: it must be {}", key, value, p.name(),
             range.expected());
  p.refuseParam(key, range.expected());
  return false;
}

}  // namespace Tessarin
