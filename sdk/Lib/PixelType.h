#pragma once
// Pixel types of host images. The numeric values are the OpenGL type constants, so a pixel type can be
// handed to GL calls and stored in files without translation.
//
// Every pixel type has exactly one C++ element type (`PixelTraits<P>::Type`, `pixelTypeOf<T>()`); half
// float is stored as Eigen::half. `visitPixelType` calls a template lambda with a `TypeTag<T>` of that
// exact element type. `Utils::typeSwitch` is the dispatch the image formulas use: like `visitPixelType`,
// but half float dispatches to the float routine, since formulas evaluate half images in float.
#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace Tessarin {

enum class PixelType : unsigned int {
  Byte = 0x1400,
  UByte = 0x1401,
  Short = 0x1402,
  UShort = 0x1403,
  Int = 0x1404,
  UInt = 0x1405,
  Float = 0x1406,
  Double = 0x140A,
  HalfFloat = 0x140B,
};

using half = Eigen::half;

/// The nine pixel types in a fixed order (used for tables and round-trip tests).
inline constexpr PixelType kAllPixelTypes[] = {PixelType::Byte,  PixelType::UByte,  PixelType::Short,
                                               PixelType::UShort, PixelType::Int,   PixelType::UInt,
                                               PixelType::Float, PixelType::Double, PixelType::HalfFloat};

/// Whether a raw number (from a file or a configuration) names one of the nine pixel types.
constexpr bool isValidPixelType(unsigned int code) {
  for (PixelType t : kAllPixelTypes)
    if (static_cast<unsigned int>(t) == code) return true;
  return false;
}
/// The pixel type of a raw code, or nothing for an unknown code.
constexpr std::optional<PixelType> pixelTypeFromCode(unsigned int code) {
  if (!isValidPixelType(code)) return std::nullopt;
  return static_cast<PixelType>(code);
}

constexpr unsigned int pixelTypeCode(PixelType t) { return static_cast<unsigned int>(t); }

/// Bytes per element; 0 for an invalid value.
constexpr std::size_t pixelTypeSize(PixelType t) {
  switch (t) {
    case PixelType::Byte:
    case PixelType::UByte: return 1;
    case PixelType::Short:
    case PixelType::UShort:
    case PixelType::HalfFloat: return 2;
    case PixelType::Int:
    case PixelType::UInt:
    case PixelType::Float: return 4;
    case PixelType::Double: return 8;
  }
  return 0;
}

/// Short lower-case name ("uint8", "float", "half"...); "unknown" for an invalid value.
constexpr std::string_view pixelTypeName(PixelType t) {
  switch (t) {
    case PixelType::Byte: return "int8";
    case PixelType::UByte: return "uint8";
    case PixelType::Short: return "int16";
    case PixelType::UShort: return "uint16";
    case PixelType::Int: return "int32";
    case PixelType::UInt: return "uint32";
    case PixelType::Float: return "float";
    case PixelType::Double: return "double";
    case PixelType::HalfFloat: return "half";
  }
  return "unknown";
}

/// Parses the names of `pixelTypeName`.
constexpr std::optional<PixelType> pixelTypeFromName(std::string_view name) {
  for (PixelType t : kAllPixelTypes)
    if (pixelTypeName(t) == name) return t;
  return std::nullopt;
}

constexpr bool isIntegerPixelType(PixelType t) {
  return static_cast<unsigned int>(t) <= static_cast<unsigned int>(PixelType::UInt);
}
constexpr bool isSignedPixelType(PixelType t) {
  return t == PixelType::Byte || t == PixelType::Short || t == PixelType::Int || !isIntegerPixelType(t);
}
constexpr bool isFloatPixelType(PixelType t) { return !isIntegerPixelType(t); }

template <PixelType P>
struct PixelTraits;
template <> struct PixelTraits<PixelType::Byte> { using Type = std::int8_t; };
template <> struct PixelTraits<PixelType::UByte> { using Type = std::uint8_t; };
template <> struct PixelTraits<PixelType::Short> { using Type = std::int16_t; };
template <> struct PixelTraits<PixelType::UShort> { using Type = std::uint16_t; };
template <> struct PixelTraits<PixelType::Int> { using Type = std::int32_t; };
template <> struct PixelTraits<PixelType::UInt> { using Type = std::uint32_t; };
template <> struct PixelTraits<PixelType::Float> { using Type = float; };
template <> struct PixelTraits<PixelType::Double> { using Type = double; };
template <> struct PixelTraits<PixelType::HalfFloat> { using Type = half; };

template <PixelType P>
using PixelTypeT = typename PixelTraits<P>::Type;

namespace detail {
template <typename T>
struct PixelTypeOf;
template <> struct PixelTypeOf<std::int8_t> { static constexpr PixelType value = PixelType::Byte; };
template <> struct PixelTypeOf<std::uint8_t> { static constexpr PixelType value = PixelType::UByte; };
template <> struct PixelTypeOf<std::int16_t> { static constexpr PixelType value = PixelType::Short; };
template <> struct PixelTypeOf<std::uint16_t> { static constexpr PixelType value = PixelType::UShort; };
template <> struct PixelTypeOf<std::int32_t> { static constexpr PixelType value = PixelType::Int; };
template <> struct PixelTypeOf<std::uint32_t> { static constexpr PixelType value = PixelType::UInt; };
template <> struct PixelTypeOf<float> { static constexpr PixelType value = PixelType::Float; };
template <> struct PixelTypeOf<double> { static constexpr PixelType value = PixelType::Double; };
template <> struct PixelTypeOf<half> { static constexpr PixelType value = PixelType::HalfFloat; };
}  // namespace detail

template <typename T>
inline constexpr bool isPixelElementType = requires { detail::PixelTypeOf<std::remove_cv_t<T>>::value; };

/// The pixel type whose element type is T.
template <typename T>
constexpr PixelType pixelTypeOf() {
  return detail::PixelTypeOf<std::remove_cv_t<T>>::value;
}

/// Carries an element type into a generic lambda: `[](auto tag) { using T = typename decltype(tag)::Type; }`.
template <typename T>
struct TypeTag {
  using Type = T;
};

/// Calls f(TypeTag<T>{}) with the exact element type of t and returns true; false (f not called) for an
/// invalid value.
template <typename F>
bool visitPixelType(PixelType t, F&& f) {
  switch (t) {
    case PixelType::Byte: f(TypeTag<std::int8_t>{}); return true;
    case PixelType::UByte: f(TypeTag<std::uint8_t>{}); return true;
    case PixelType::Short: f(TypeTag<std::int16_t>{}); return true;
    case PixelType::UShort: f(TypeTag<std::uint16_t>{}); return true;
    case PixelType::Int: f(TypeTag<std::int32_t>{}); return true;
    case PixelType::UInt: f(TypeTag<std::uint32_t>{}); return true;
    case PixelType::Float: f(TypeTag<float>{}); return true;
    case PixelType::Double: f(TypeTag<double>{}); return true;
    case PixelType::HalfFloat: f(TypeTag<half>{}); return true;
  }
  return false;
}

/// Range of an element type as doubles (lowest and highest finite value).
template <typename T>
constexpr double pixelMin() {
  if constexpr (std::is_same_v<T, half>) return -65504.0;
  else return static_cast<double>(std::numeric_limits<T>::lowest());
}
template <typename T>
constexpr double pixelMax() {
  if constexpr (std::is_same_v<T, half>) return 65504.0;
  else return static_cast<double>(std::numeric_limits<T>::max());
}

/// Converts a double to an element type. Integer stores round to nearest and saturate to the type's range;
/// NaN stores as 0.
template <typename T>
T saturateCast(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (v != v) return T(0);
    v = v < 0 ? v - 0.5 : v + 0.5;  // round half away from zero
    if (v <= pixelMin<T>()) return std::numeric_limits<T>::lowest();
    if (v >= pixelMax<T>()) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

namespace Utils {

/// Tag type of `typeSwitch`, kept under the name the image formulas use.
namespace detail {
template <typename T>
using TypeWrapper = TypeTag<T>;
}

/// Pixel-type dispatch for formulas: calls f(TypeWrapper<T>) for the nine pixel types, half float with
/// float; does nothing and returns false for any other value.
template <typename F>
bool typeSwitch(PixelType t, F&& f) {
  if (t == PixelType::HalfFloat) {
    f(detail::TypeWrapper<float>{});
    return true;
  }
  return visitPixelType(t, std::forward<F>(f));
}
template <typename F>
bool typeSwitch(unsigned int code, F&& f) {
  if (!isValidPixelType(code)) return false;
  return typeSwitch(static_cast<PixelType>(code), std::forward<F>(f));
}

/// The pixel type of an element type; `imageTypeId` is the same mapping under the name used for constants.
template <typename T>
constexpr PixelType pixelTypeId() {
  return pixelTypeOf<T>();
}
template <typename T>
constexpr PixelType imageTypeId() {
  return pixelTypeOf<std::remove_reference_t<T>>();
}

}  // namespace Utils
}  // namespace Tessarin
