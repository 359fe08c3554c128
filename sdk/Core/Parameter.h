#pragma once
// Named, typed settings of a Configurable, read from and written to property trees.
//
// Parameter<T> rules (tests/sdk/Core/ParameterTest.cpp):
// - configure reads the value under the name, else under the deprecated names in the order they
//   were added; a deprecated name logs the warning "Using deprecated parameter name '<old>'.
//   Please use: '<name>' instead." (level 3, "Core.Parameter"). A missing key changes nothing.
// - configure and setValue emit signalValueChanged only when the value really changes: exact
//   element-wise comparison (vectors, matrices, lists by size and every element, optionals by
//   presence and content), a NaN element always counts as a change.
// - copy construction copies name, deprecated names, attributes, parameter type, value and
//   default, attaches the copy to the copied owner (setParentFromCopy) and emits; assignment
//   copies attributes, type, value and default and always emits.
// - configuration writes value and recorded default, then the parameter type when not 0, then
//   the attributes (in attribute-name order).
// - enumerations are read and written as int.
// SubProperty<T> nests a configurable value (or an owning pointer to one) as a child block.
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Configurable.h"
#include "Core/Properties.h"
#include "Core/Signal.h"
#include "Core/String.h"

namespace Tessarin {

namespace detail {

/// Exact comparison for change detection: NaN never equals anything.
template <typename T>
bool sameValue(T const& a, T const& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b;
  } else if constexpr (PropertiesDetail::IsEigenMatrix<T>::value) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index i = 0; i < a.size(); ++i)
      if (!(a.data()[i] == b.data()[i])) return false;
    return true;
  } else if constexpr (PropertiesDetail::IsStdVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue<typename T::value_type>(a[i], b[i])) return false;
    return true;
  } else if constexpr (PropertiesDetail::IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameValue(*a, *b);
  } else if constexpr (requires { { a == b } -> std::convertible_to<bool>; }) {
    return static_cast<bool>(a == b);
  } else {
    return false;  // not comparable: every store counts as a change
  }
}

template <typename T>
struct IsOwningPointer : std::false_type {};
template <typename T, typename D>
struct IsOwningPointer<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsOwningPointer<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

class ParameterBase {
public:
  explicit ParameterBase(std::string name, Configurable* parent = nullptr);
  /// Copies name, deprecated names, attributes and parameter type; not the owner.
  ParameterBase(ParameterBase const& other);
  /// Copies attributes and parameter type; name and owner stay.
  ParameterBase& operator=(ParameterBase const& other);
  /// Unregisters from the owner.
  virtual ~ParameterBase();

  std::string const& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  void addDeprecatedName(std::string name);
  std::vector<std::string> const& deprecatedNames() const { return m_deprecatedNames; }

  void setAttribute(std::string const& attribute, std::string value);
  void removeAttribute(std::string const& attribute);
  std::optional<std::string> attribute(std::string const& attribute) const;
  /// Attribute name to text, in name order.
  std::map<std::string, std::string> const& attributes() const { return m_attributes; }
  void setAttributes(std::map<std::string, std::string> attributes) { m_attributes = std::move(attributes); }
  /// Adds attributes given as text ("hidden: true, values: 'A, B'"), replacing same-name ones.
  void addAttributes(std::string_view text) {
    for (auto& a : PropertiesDetail::parseAttributeText(text)) m_attributes[a.name] = std::move(a.value);
  }
  /// The "label" attribute shown by generic editors.
  void setLabel(std::string label) { setAttribute("label", std::move(label)); }
  std::string label() const { return attribute("label").value_or(std::string()); }
  /// Stores the range as the attributes "min" and "max" (decimal text).
  template <typename U>
  void setRange(U min, U max) {
    setAttribute("min", String::formatNumber(min));
    setAttribute("max", String::formatNumber(max));
  }

  /// PropertiesDetail::ParamType number; 0 when not set.
  int paramType() const { return m_paramType; }
  void setParamType(int type) { m_paramType = type; }

  Configurable* parent() const { return m_parent; }
  /// Attaches this copy to the object being copied from source's owner, at source's position.
  /// Called by copy constructors; does nothing when this copy is not a member of such a copy.
  void setParentFromCopy(ParameterBase const& source) { attachFromCopy(source); }

  virtual void configure(Properties const* p) = 0;
  virtual void configuration(Properties* p) const = 0;
  /// Returns to the recorded default (when there is one).
  virtual void configureDefault() {}

  Signal<> signalValueChanged;

protected:
  /// setParentFromCopy; true when an owner was found.
  bool attachFromCopy(ParameterBase const& source);
  /// A moved parameter that belongs to no copied owner takes the source's place in the source's
  /// owner, so parameters kept in growing containers stay registered.
  void takeOverRegistration(ParameterBase& source);
  /// The key to read: the name when present, else the first deprecated name present (or null).
  /// `deprecated` tells whether a deprecated name was chosen.
  std::string const* keyToRead(Properties const& p, bool& deprecated) const;
  void warnDeprecated(std::string const& used) const;
  void writeTypeAndAttributes(Properties& p) const;
  void emitChanged() { signalValueChanged.emitSignal(); }

private:
  friend class Configurable;
  std::string m_name;
  std::vector<std::string> m_deprecatedNames;
  std::map<std::string, std::string> m_attributes;
  int m_paramType = 0;
  Configurable* m_parent = nullptr;
};

template <typename T>
class Parameter : public ParameterBase {
public:
  using ValueType = T;

  /// The value is also recorded as default; the parameter registers with parent when given.
  Parameter(std::string name, T value, Configurable* parent = nullptr)
      : ParameterBase(std::move(name)), m_value(value), m_default(std::move(value)) {
    if (parent) parent->registerParameter(this);
  }
  Parameter(std::string name, T value, T defaultValue, Configurable* parent)
      : ParameterBase(std::move(name)), m_value(std::move(value)), m_default(std::move(defaultValue)) {
    if (parent) parent->registerParameter(this);
  }
  Parameter(Parameter const& other)
      : ParameterBase(other), m_value(other.m_value), m_default(other.m_default) {
    setParentFromCopy(other);
    emitChanged();
  }
  /// Like the copy, but without an owner being copied it takes over the source's registration
  /// and does not emit (a relocation, not a new value). noexcept so that containers move it.
  Parameter(Parameter&& other) noexcept
      : ParameterBase(other), m_value(std::move(other.m_value)), m_default(std::move(other.m_default)) {
    if (attachFromCopy(other)) emitChanged();
    else takeOverRegistration(other);
  }
  Parameter& operator=(Parameter const& other) {
    if (this != &other) {
      ParameterBase::operator=(other);
      m_value = other.m_value;
      m_default = other.m_default;
    }
    emitChanged();
    return *this;
  }
  Parameter& operator=(Parameter&& other) { return *this = static_cast<Parameter const&>(other); }
  Parameter& operator=(T const& value) {
    setValue(value);
    return *this;
  }
  ~Parameter() override {
    if (parent()) parent()->unregisterParameter(this);
  }

  T const& value() const { return m_value; }
  operator T const&() const { return m_value; }
  T const* operator->() const { return &m_value; }
  T const& operator*() const { return m_value; }

  /// Stores the value; emits and returns true only when it differs from the old one.
  bool setValue(T value) {
    bool changed = !detail::sameValue(m_value, value);
    m_value = std::move(value);
    if (changed) emitChanged();
    return changed;
  }
  /// Applies f to a copy of the value and stores the result (emitting on a change).
  template <typename F>
  bool modify(F&& f) {
    T copy = m_value;
    f(copy);
    return setValue(std::move(copy));
  }

  std::optional<T> const& defaultValue() const { return m_default; }
  bool hasDefault() const { return m_default.has_value(); }
  void setDefault(T value) { m_default = std::move(value); }
  void clearDefault() { m_default.reset(); }
  void configureDefault() override {
    if (m_default) setValue(*m_default);
  }

  void configure(Properties const* p) override {
    if (!p) return;
    bool deprecated = false;
    std::string const* key = keyToRead(*p, deprecated);
    if (!key) return;
    T read = m_value;
    if (p->param(*key, read)) setValue(std::move(read));
    if (deprecated) warnDeprecated(*key);
  }

  void configuration(Properties* p) const override {
    if (!p) return;
    if (m_default) {
      p->setParam(name(), m_value, *m_default);
    } else {
      p->setParam(name(), m_value);
      p->setParamDefaultText(name(), std::nullopt);  // no stale default from an earlier write
    }
    writeTypeAndAttributes(*p);
  }

private:
  T m_value;
  std::optional<T> m_default;
};

/// A parameter whose value is itself configurable (a Configurable, or an owning pointer to one),
/// written as the child block named after the parameter. A change of the value is re-emitted
/// once as this parameter's change. An empty pointer writes no block and removes an existing
/// one; a written pointer block carries the attribute "doNotDeleteIfEmpty" = "1".
template <typename T>
class SubProperty : public ParameterBase, public SignalReceiver {
  static constexpr bool kPointer = detail::IsOwningPointer<T>::value;

public:
  using ValueType = T;

  SubProperty(std::string name, T value, Configurable* parent = nullptr)
      : ParameterBase(std::move(name)), m_value(std::move(value)) {
    connectValue();
    if (parent) parent->registerParameter(this);
  }
  /// Builds the value in place from the arguments.
  template <typename... A>
  SubProperty(std::string name, std::in_place_t, Configurable* parent, A&&... args)
      : ParameterBase(std::move(name)), m_value(std::forward<A>(args)...) {
    connectValue();
    if (parent) parent->registerParameter(this);
  }
  /// A default-built value (an empty pointer for pointer types); no connection for an empty pointer.
  explicit SubProperty(std::string name, Configurable* parent = nullptr)
    requires std::is_default_constructible_v<T>
      : ParameterBase(std::move(name)), m_value() {
    connectValue();
    if (parent) parent->registerParameter(this);
  }
  SubProperty(SubProperty const& other)
      : ParameterBase(other), SignalReceiver(), m_value(copyValue(other.m_value)) {
    connectValue();
    setParentFromCopy(other);
    emitChanged();
  }
  SubProperty(SubProperty&& other) noexcept
      : ParameterBase(other), SignalReceiver(), m_value(takeValue(other)) {
    connectValue();
    if (attachFromCopy(other)) emitChanged();
    else takeOverRegistration(other);
  }
  SubProperty& operator=(SubProperty const& other) {
    if (this != &other) {
      ParameterBase::operator=(other);
      if constexpr (kPointer) {
        setValueSilently(copyValue(other.m_value));
      } else {
        m_value = other.m_value;
      }
    }
    emitChanged();
    return *this;
  }
  ~SubProperty() override {
    if (parent()) parent()->unregisterParameter(this);
  }

  T& value() { return m_value; }
  T const& value() const { return m_value; }
  auto* operator->() {
    if constexpr (kPointer) return m_value.get();
    else return &m_value;
  }
  auto const* operator->() const {
    if constexpr (kPointer) return static_cast<typename T::element_type const*>(m_value.get());
    else return &m_value;
  }
  auto& operator*() {
    if constexpr (kPointer) return *m_value;
    else return m_value;
  }
  auto const& operator*() const {
    if constexpr (kPointer) return *m_value;
    else return m_value;
  }
  /// The value as Configurable (null for an empty pointer).
  Configurable* configurable() {
    if constexpr (kPointer) return m_value.get();
    else return &m_value;
  }
  Configurable const* configurable() const {
    if constexpr (kPointer) return m_value.get();
    else return &m_value;
  }

  /// Replaces the value (a pointer's previous object is deleted) and emits.
  void setValue(T value) {
    setValueSilently(std::move(value));
    emitChanged();
  }

  void configure(Properties const* p) override {
    if (!p) return;
    Properties const* block = p->subProperties(name());
    if (!block) return;
    if (Configurable* c = configurable()) c->configure(block);
  }

  void configuration(Properties* p) const override {
    if (!p) return;
    Configurable const* c = configurable();
    if (!c) {
      p->deleteSubProperty(name());
      return;
    }
    Properties* block = p->subProperties(name(), true);
    c->configuration(block);
    block->setName(name());
    block->setAttributes(Properties::toAttributes(attributes()));
    if constexpr (kPointer) block->setAttribute("doNotDeleteIfEmpty", "1");
  }

private:
  static T copyValue(T const& v) {
    if constexpr (kPointer) {
      using E = typename T::element_type;
      if (!v) return T();
      if constexpr (requires { v->clone(); }) {
        auto c = v->clone();
        if constexpr (std::is_pointer_v<decltype(c)>) return T(c);
        else return T(std::move(c));
      } else {
        static_assert(std::is_copy_constructible_v<E>, "SubProperty pointer values need clone() or a copy constructor");
        return T(new E(*v));
      }
    } else {
      return v;
    }
  }

  static T takeValue(SubProperty& other) {
    if constexpr (kPointer) {
      if (other.m_connection) other.m_connection->disconnect();
      other.m_connection.reset();
      return std::move(other.m_value);
    } else {
      return T(std::move(other.m_value));
    }
  }

  void setValueSilently(T value) {
    if (m_connection) m_connection->disconnect();
    m_connection.reset();
    m_value = std::move(value);
    connectValue();
  }

  void connectValue() {
    if (Configurable* c = configurable())
      m_connection = c->signalParametersChanged.connect(this, [this] { emitChanged(); });
  }

  T m_value;
  std::shared_ptr<SignalConnection> m_connection;
};

}  // namespace Tessarin
