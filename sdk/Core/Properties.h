#pragma once
// A named tree of keyed values: ordered parameters (text with a typed front end), each with an
// optional recorded default, a parameter-type number and attributes, plus block attributes and
// ordered child blocks (several children may share a name).
//
// Text forms of the typed values (docs/properties-xml.md):
//   bool "1"/"0" (read also true/false/yes/no/on/off); integers decimal; float/double the
//   shortest text that reads back bit-identical ("nan", "inf", "-inf"); enums as their int;
//   strings as they are; Eigen vectors "x y z"; Eigen matrices row by row "a b; c d";
//   lists of numbers "1 2 3"; lists of strings as double-quoted items "\"a b\" \"c\"";
//   lists of vectors (or other lists) "x y; x y"; lists of matrices "a b; c d | e f; g h". An optional value that is absent is stored as
//   a key without value.
// A key present with text that does not parse as the asked type makes param() return false and
// logs a warning in "Core.Properties" naming the key; the variable is left untouched.
#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Core/String.h"

namespace Tessarin {

namespace PropertiesDetail {

struct Attribute {
  std::string name;
  std::string value;
  bool operator==(Attribute const&) const = default;
};
using Attributes = std::vector<Attribute>;

/// Parameter-type numbers: hints for generic editors; the tree only stores them.
enum ParamType : int {
  None = 0,
  Bool = 1,
  Int = 2,
  Double = 3,
  String = 4,
  Vector = 5,
  Matrix = 6,
  Color = 7,
  Enum = 8,          ///< an int with the names in the "values" attribute
  StringChoice = 9,  ///< a string chosen from the "values" attribute
  Path = 10,         ///< a file or folder path
  OptionalFlag = 128 ///< or-ed onto another type: the value may be absent
};

/// Parses attribute text "name: value, other: 'quoted, value'" (single or double quotes keep
/// commas); a piece without a colon becomes a name with an empty value.
Attributes parseAttributeText(std::string_view text);
/// The inverse of parseAttributeText; values with commas or quotes are quoted.
std::string attributeText(Attributes const& attributes);

/// Customisation point: specialise with static `std::string toText(T const&)` and
/// `bool fromText(std::string_view, T&)` to store another type.
template <typename T>
struct ValueTraits;

template <typename T>
concept HasValueTraits = requires(T const& v, T& out, std::string_view s) {
  { ValueTraits<T>::toText(v) } -> std::convertible_to<std::string>;
  { ValueTraits<T>::fromText(s, out) } -> std::convertible_to<bool>;
};

template <typename T>
struct IsEigenMatrix : std::false_type {};
template <typename S, int R, int C, int O, int MR, int MC>
struct IsEigenMatrix<Eigen::Matrix<S, R, C, O, MR, MC>> : std::true_type {};

template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string quoteListItem(std::string_view item);
/// Reads double-quoted items (backslash escapes); unquoted text splits at blanks.
bool parseQuotedList(std::string_view text, std::vector<std::string>& out);

/// Lists of vectors separate items by ';'; lists of matrices (whose rows use ';') by '|'.
template <typename E>
constexpr char const* listSeparator() {
  if constexpr (IsEigenMatrix<E>::value) {
    return (E::RowsAtCompileTime == 1 || E::ColsAtCompileTime == 1) ? "; " : " | ";
  } else {
    return "; ";
  }
}

template <typename T>
std::string toText(T const& value);
template <typename T>
bool fromText(std::string_view text, T& out);

template <typename T>
std::string toText(T const& value) {
  if constexpr (HasValueTraits<T>) {
    return ValueTraits<T>::toText(value);
  } else if constexpr (std::is_enum_v<T>) {
    return String::formatNumber(static_cast<int>(value));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return String::formatNumber(value);
  } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (IsEigenMatrix<T>::value) {
    constexpr bool isVector = T::RowsAtCompileTime == 1 || T::ColsAtCompileTime == 1;
    std::string out;
    if constexpr (isVector) {
      for (Eigen::Index i = 0; i < value.size(); ++i) {
        if (i) out += ' ';
        out += String::formatNumber(value(i));
      }
    } else {
      for (Eigen::Index r = 0; r < value.rows(); ++r) {
        if (r) out += "; ";
        for (Eigen::Index c = 0; c < value.cols(); ++c) {
          if (c) out += ' ';
          out += String::formatNumber(value(r, c));
        }
      }
    }
    return out;
  } else if constexpr (std::is_base_of_v<Eigen::ArrayBase<T>, T>) {
    return toText(value.matrix().eval());
  } else if constexpr (std::is_base_of_v<Eigen::EigenBase<T>, T>) {
    return toText(value.eval());
  } else if constexpr (IsStdVector<T>::value) {
    using E = typename T::value_type;
    std::string out;
    bool first = true;
    for (auto const& e : value) {
      if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E>) {
        if (!first) out += ' ';
        out += toText(static_cast<E>(e));
      } else if constexpr (std::is_same_v<E, std::string>) {
        if (!first) out += ' ';
        out += quoteListItem(e);
      } else {
        if (!first) out += listSeparator<E>();
        out += toText(e);
      }
      first = false;
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "Properties cannot store this type; specialise PropertiesDetail::ValueTraits");
  }
}

template <typename T>
bool fromText(std::string_view text, T& out) {
  if constexpr (HasValueTraits<T>) {
    return ValueTraits<T>::fromText(text, out);
  } else if constexpr (std::is_enum_v<T>) {
    auto v = String::parseNumber<int>(text);
    if (!v) return false;
    out = static_cast<T>(*v);
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    auto v = String::parseNumber<T>(text);
    if (!v) return false;
    out = *v;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (IsEigenMatrix<T>::value) {
    using S = typename T::Scalar;
    constexpr int R = T::RowsAtCompileTime, C = T::ColsAtCompileTime;
    constexpr bool isVector = R == 1 || C == 1;
    std::vector<std::vector<S>> rows;
    for (auto const& rowText : String::split(text, ";")) {
      std::vector<S> row;
      for (auto const& item : String::splitAny(rowText, " \t\r\n,")) {
        auto v = String::parseNumber<S>(item);
        if (!v) return false;
        row.push_back(*v);
      }
      rows.push_back(std::move(row));
    }
    // "" is the empty matrix; a trailing ';' is tolerated.
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    T result;
    if constexpr (isVector) {
      std::vector<S> flat;
      for (auto const& r : rows) flat.insert(flat.end(), r.begin(), r.end());
      constexpr int N = R == 1 ? C : R;
      if constexpr (N == Eigen::Dynamic) {
        result.resize(static_cast<Eigen::Index>(flat.size()));
      } else {
        if (flat.size() != static_cast<size_t>(N)) return false;
      }
      for (size_t i = 0; i < flat.size(); ++i) result(static_cast<Eigen::Index>(i)) = flat[i];
    } else {
      size_t cols = rows.empty() ? 0 : rows.front().size();
      for (auto const& r : rows)
        if (r.size() != cols) return false;
      size_t nRows = rows.size();
      // A fixed-size matrix may also be given as one row-major list.
      if constexpr (R != Eigen::Dynamic && C != Eigen::Dynamic) {
        if (nRows == 1 && cols == static_cast<size_t>(R * C) && R != 1) {
          std::vector<S> flat = rows.front();
          rows.assign(R, {});
          for (int r = 0; r < R; ++r) rows[r].assign(flat.begin() + r * C, flat.begin() + (r + 1) * C);
          nRows = R;
          cols = C;
        }
      }
      if constexpr (R != Eigen::Dynamic) {
        if (nRows != static_cast<size_t>(R)) return false;
      }
      if constexpr (C != Eigen::Dynamic) {
        if (cols != static_cast<size_t>(C)) return false;
      }
      result.resize(static_cast<Eigen::Index>(nRows), static_cast<Eigen::Index>(cols));
      for (size_t r = 0; r < nRows; ++r)
        for (size_t c = 0; c < cols; ++c)
          result(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    }
    out = std::move(result);
    return true;
  } else if constexpr (std::is_base_of_v<Eigen::ArrayBase<T>, T>) {
    Eigen::Matrix<typename T::Scalar, T::RowsAtCompileTime, T::ColsAtCompileTime> m;
    if (!fromText(text, m)) return false;
    out = m.array();
    return true;
  } else if constexpr (IsStdVector<T>::value) {
    using E = typename T::value_type;
    T result;
    if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E>) {
      for (auto const& item : String::splitAny(text, " \t\r\n,")) {
        E v{};
        if (!fromText(item, v)) return false;
        result.push_back(v);
      }
    } else if constexpr (std::is_same_v<E, std::string>) {
      std::vector<std::string> items;
      if (!parseQuotedList(text, items)) return false;
      result.assign(items.begin(), items.end());
    } else {
      if (!String::trimView(text).empty()) {
        for (auto const& item : String::split(text, String::trimView(listSeparator<E>()))) {
          E v{};
          if (!fromText(String::trimView(item), v)) return false;
          result.push_back(std::move(v));
        }
      }
    }
    out = std::move(result);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "Properties cannot read this type; specialise PropertiesDetail::ValueTraits");
  }
}

/// Logs the failed read of a key (kept out of line so the templates stay small).
void logUnreadable(std::string const& block, std::string_view key, std::string_view text, char const* what);

template <typename T>
char const* typeLabel() {
  if constexpr (std::is_same_v<T, bool>) return "a bool";
  else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) return "an integer";
  else if constexpr (std::is_floating_point_v<T>) return "a number";
  else if constexpr (IsEigenMatrix<T>::value) return "a vector or matrix of the right size";
  else if constexpr (IsStdVector<T>::value) return "a list";
  else return "the expected type";
}

}  // namespace PropertiesDetail

class Properties {
public:
  using Attribute = PropertiesDetail::Attribute;
  using Attributes = PropertiesDetail::Attributes;

  /// Whether a reader asked for a key and whether every such read failed to parse. Marks belong to one tree:
  /// a copy starts unmarked, and they take no part in comparisons.
  struct ReadMark {
    mutable bool read = false;
    mutable bool failed = false;
    mutable char const* expected = nullptr;  ///< what the failed read wanted ("an integer", ...)
    mutable std::string refusal;             ///< why a reader refused a value it could parse (refuseParam)
    ReadMark() = default;
    ReadMark(ReadMark const&) {}
    ReadMark& operator=(ReadMark const&) { return *this; }
    bool operator==(ReadMark const&) const { return true; }
    void reset() const {
      read = failed = false;
      expected = nullptr;
      refusal.clear();
    }
    void note(bool ok, char const* what) const {
      if (ok) {
        read = true;
      } else {
        failed = true;
        expected = what;
      }
    }
  };

  struct Param {
    std::string name;
    std::optional<std::string> value;         ///< absent for an optional without value
    std::optional<std::string> defaultValue;  ///< the recorded default, if any
    int type = 0;                             ///< PropertiesDetail::ParamType, 0 when not set
    Attributes attributes;                    ///< unique names, insertion order
    ReadMark mark{};                          ///< what readers did with the key (not compared, not copied)
    bool operator==(Param const&) const = default;
  };

  /// Options of copyFrom (or-ed).
  enum CopyOption : int {
    MergeBlocks = 0,       ///< default: the i-th child of a name merges into the i-th child of that name
    ReplaceBlocks = 1,     ///< children of a name present in the source replace the target's
    SkipParams = 2,        ///< copy only child blocks
    AppendBlocks = 4,      ///< every source child is appended as a new child
    SkipAttributes = 8     ///< leave the target's block and parameter attributes as they are
  };

  explicit Properties(std::string name = {});
  Properties(Properties const& other);
  Properties(Properties&& other) noexcept;
  Properties& operator=(Properties const& other);
  Properties& operator=(Properties&& other) noexcept;
  ~Properties();

  std::string const& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  // --- values -------------------------------------------------------------------------------
  /// True and `out` written when the key holds a value readable as T; otherwise `out` untouched.
  /// For std::optional<U>, a key without value reads as nullopt.
  template <typename T>
  bool param(std::string_view key, T& out) const {
    Param const* p = find(key);
    if (!p) return false;
    if constexpr (PropertiesDetail::IsOptional<T>::value) {
      using U = typename T::value_type;
      if (!p->value) {
        p->mark.note(true, nullptr);
        out.reset();
        return true;
      }
      U v{};
      if constexpr (!std::is_arithmetic_v<U> && !std::is_enum_v<U>) {
        if (out) v = *out;
      }
      if (!PropertiesDetail::fromText(*p->value, v)) {
        p->mark.note(false, PropertiesDetail::typeLabel<U>());
        PropertiesDetail::logUnreadable(m_name, key, *p->value, PropertiesDetail::typeLabel<U>());
        return false;
      }
      p->mark.note(true, nullptr);
      out = std::move(v);
      return true;
    } else {
      if (!p->value) {
        p->mark.note(false, "given a value");
        return false;
      }
      // A matrix is parsed whole: the caller's, which may be unset, is not read.
      T v = readStart(out);
      if (!PropertiesDetail::fromText(*p->value, v)) {
        p->mark.note(false, PropertiesDetail::typeLabel<T>());
        PropertiesDetail::logUnreadable(m_name, key, *p->value, PropertiesDetail::typeLabel<T>());
        return false;
      }
      p->mark.note(true, nullptr);
      out = std::move(v);
      return true;
    }
  }
  /// The value read as T, or the fallback when absent or unreadable (a fixed-size matrix: zero).
  template <typename T>
  T get(std::string_view key, T fallback = zeroValue<T>()) const {
    param(key, fallback);
    return fallback;
  }
  /// The recorded default read as T.
  template <typename T>
  bool paramDefault(std::string_view key, T& out) const {
    Param const* p = find(key);
    if (!p || !p->defaultValue) return false;
    T v = readStart(out);
    if (!PropertiesDetail::fromText(*p->defaultValue, v)) return false;
    out = std::move(v);
    return true;
  }

  /// Sets the value, keeping the key's position, default, type and attributes.
  template <typename T>
  void setParam(std::string const& key, T const& value) {
    Param& p = findOrAdd(key);
    assignText(p.value, value);
  }
  void setParam(std::string const& key, char const* value) { setParam(key, std::string(value ? value : "")); }
  /// Sets value and recorded default.
  template <typename T, typename D>
  void setParam(std::string const& key, T const& value, D const& defaultValue) {
    Param& p = findOrAdd(key);
    assignText(p.value, value);
    if constexpr (!std::is_array_v<T> && std::is_constructible_v<T, D const&>) assignText(p.defaultValue, T(defaultValue));
    else assignText(p.defaultValue, defaultValue);
  }
  /// Appends a key without looking for one of that name: for readers that know the key is new (they index the
  /// names they read), so that building a block of n keys costs O(n). A repeated name would shadow nothing:
  /// lookups find the first.
  Param& appendParam(std::string key);
  void setParamText(std::string const& key, std::optional<std::string> text);
  void setParamDefaultText(std::string const& key, std::optional<std::string> text);
  std::optional<std::string> paramText(std::string_view key) const;
  std::optional<std::string> paramDefaultText(std::string_view key) const;

  /// Whether the key exists (with or without value).
  bool hasParam(std::string_view key) const { return find(key) != nullptr; }
  bool contains(std::string_view key) const { return hasParam(key); }
  bool removeParam(std::string_view key);
  std::vector<std::string> paramNames() const;
  std::vector<Param> const& params() const;
  Param const* paramEntry(std::string_view key) const;

  int paramType(std::string_view key) const;
  /// Creates the key (without value) when missing.
  void setParamType(std::string const& key, int type);

  /// Adds the attributes to the key (an attribute of the same name is replaced), creating the key
  /// when missing. The text form is that of PropertiesDetail::parseAttributeText.
  void setParamAttributes(std::string const& key, Attributes const& attributes);
  void setParamAttributes(std::string const& key, std::string_view text);
  void setParamAttributes(std::string const& key, char const* text) { setParamAttributes(key, std::string_view(text)); }
  void setParamAttribute(std::string const& key, std::string const& attribute, std::string value);
  /// Replaces all attributes of the key.
  void replaceParamAttributes(std::string const& key, Attributes attributes);
  Attributes paramAttributes(std::string_view key) const;
  static Attributes toAttributes(std::map<std::string, std::string> const& attributes);
  std::map<std::string, std::string> paramAttributeMap(std::string_view key) const;
  std::optional<std::string> paramAttribute(std::string_view key, std::string_view attribute) const;

  // --- block attributes -----------------------------------------------------------------------
  /// Adds the attributes to this block (same-name attributes replaced).
  void setAttributes(Attributes const& attributes);
  void setAttribute(std::string const& attribute, std::string value);
  void clearAttributes() { m_attributes.clear(); }
  Attributes const& attributes() const { return m_attributes; }
  std::optional<std::string> attribute(std::string_view attribute) const;

  // --- child blocks ---------------------------------------------------------------------------
  /// The first child of that name, or null.
  Properties* subProperties(std::string_view name);
  Properties const* subProperties(std::string_view name) const;
  /// The first child of that name, appended when missing and create is set.
  Properties* subProperties(std::string_view name, bool create);
  std::vector<Properties*> subProperties();
  std::vector<Properties const*> subProperties() const;
  std::vector<Properties*> subPropertiesAll(std::string_view name);
  std::vector<Properties const*> subPropertiesAll(std::string_view name) const;
  std::size_t numSubProperties() const { return m_children.size(); }
  /// Appends an empty child block.
  Properties* addSubProperties(std::string name);
  /// Appends a copy of the given tree (its name kept).
  Properties* addSubProperties(Properties const& child);
  Properties* addSubProperties(std::unique_ptr<Properties> child);
  /// Deletes the first child of that name; false when there is none.
  bool deleteSubProperty(std::string_view name);
  bool deleteSubProperty(Properties const* child);
  /// Removes the child and hands it to the caller.
  std::unique_ptr<Properties> takeSubProperty(Properties const* child);

  // --- whole tree -----------------------------------------------------------------------------
  /// Removes values, attributes and children; the name stays.
  void clear();
  bool empty() const { return m_params.empty() && m_children.empty() && m_attributes.empty(); }
  /// Merges another tree into this one: values, defaults, types and attributes of the source win;
  /// child blocks follow the CopyOption flags. The name stays.
  void copyFrom(Properties const& other, int options = MergeBlocks);
  /// Same name, same parameters in the same order, same block attributes, equal children in order.
  bool operator==(Properties const& other) const;
  bool operator!=(Properties const& other) const { return !(*this == other); }

  // --- read marks -----------------------------------------------------------------------------
  // A key is read when a reader asks for its value (param, get, paramText, paramEntry; enumerating the keys with
  // params or paramNames, copying a block or merging it into another reads all of it); a child block is opened
  // when it is looked up. A host that configures an object from a tree can so refuse the keys nobody took.
  /// Paths ("Child/key", relative to this tree) of the keys no reader asked for; a child block nobody opened
  /// is listed once as "Child/".
  std::vector<std::string> unreadKeys() const;
  struct Unparsable {
    std::string path;      ///< "Child/key"
    std::string text;      ///< the value as written ("" for a key without value)
    std::string expected;  ///< "an integer", "a number", ...
  };
  /// The keys that readers asked for but could never parse, and those whose value a reader refused.
  std::vector<Unparsable> unparsableKeys() const;
  /// Marks a key whose value parsed but is not acceptable (out of range, unknown code): it is listed by
  /// unparsableKeys with `expected` ("an integer from 1 to 20"), so a host refuses the configuration as it
  /// refuses a value that does not parse. Nothing happens when the key is absent.
  void refuseParam(std::string_view key, std::string expected) const;
  /// Forgets the marks of this tree and its children.
  void clearReadMarks() const;
  /// A copy to hand to another reader that leaves this tree's marks as they are (a plain copy reads all of it);
  /// takeReadMarks brings that reader's marks back.
  Properties copyUnread() const;
  /// Adds the marks of `copy` (a copyUnread of this tree, keys may have been removed from it): a key read,
  /// unparsable or refused there is so here, a block opened there is opened here.
  void takeReadMarks(Properties const& copy) const;

private:
  /// What a read starts from: the caller's value, except for a matrix, which the parser writes whole.
  template <typename T>
  static T readStart([[maybe_unused]] T const& out) {
    if constexpr (PropertiesDetail::IsEigenMatrix<T>::value) return zeroValue<T>();
    else return out;
  }
  template <typename T>
  static T zeroValue() {
    if constexpr (PropertiesDetail::IsEigenMatrix<T>::value) {
      if constexpr (T::SizeAtCompileTime != Eigen::Dynamic) return T::Zero();
      else return T{};
    } else {
      return T{};
    }
  }

  Param const* find(std::string_view key) const;
  Param* find(std::string_view key);
  Param& findOrAdd(std::string const& key);

  template <typename T>
  static void assignText(std::optional<std::string>& slot, T const& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      slot.reset();
    } else if constexpr (PropertiesDetail::IsOptional<T>::value) {
      if (value) slot = PropertiesDetail::toText(*value);
      else slot.reset();
    } else {
      slot = PropertiesDetail::toText(value);
    }
  }

  void markAllRead() const;
  void collectUnread(std::string const& prefix, std::vector<std::string>& out) const;
  void collectUnparsable(std::string const& prefix, std::vector<Unparsable>& out) const;

  std::string m_name;
  std::vector<Param> m_params;
  Attributes m_attributes;
  std::vector<std::unique_ptr<Properties>> m_children;
  mutable bool m_opened = false;  ///< a reader looked this block up (a read mark; not copied)
};

}  // namespace Tessarin
