#pragma once
// Typed parameter of an ML operation: a Parameter<T> with a required mode, registered on its operation, that
// reports configuration errors by throwing.
//
// configure(p):
//   1. null p: nothing changes;
//   2. the attribute "required" of the key makes it optional when exactly "false", required otherwise (the
//      mode stays so for later calls);
//   3. the key itself is read first (an entry without a value, which only carries attributes, counts as
//      absent); a present key that does not parse is an error
//      ("Parameter 'k' could not be parsed, please check the syntax"), optional or not;
//   4. only when the key is absent are the deprecated names tried, in the order they were added; the first
//      one that reads wins and logs "Using deprecated parameter 'old'. Please use: 'k' instead." (warning);
//      a deprecated name that is absent or does not parse is skipped silently. The key before its old name,
//      so a stale old entry never overrides the new one (as plain Parameter<T> does);
//   5. nothing read: an optional parameter keeps its value, a required one is an error
//      ("Missing required configure parameter 'k'").
// Errors are logged in "ML." + the operation's name (nothing is logged without an operation) and thrown as
// ParamException; the value is left unchanged. The value-changed signal fires only on a change.
// A 3-vector is read with ML::detail::readVec3OrVec2OrScalar (two numbers take the third from the default).
// accept(range) refuses, at configuration, a read value outside the range (every component of a vector),
// acceptOrdered also a (lower, upper) pair whose lower bound lies above the upper one:
// "Parameter 'k' is refused: nan is not a number from 0 to 1".
// Tests: tests/ml/AdvancedParameterTest.
#include "ml/IntListParameter.h"
#include "ml/ParamException.h"

#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "Core/ValueRange.h"
#include "ML/Operation.h"
#include "ML/ParameterReaders.h"

#include <Eigen/Core>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace Tessarin::ML {

template <typename T, typename Owner = Operation>
class AdvancedParameter : public Parameter<T> {
public:
  /// `value` is the value and the default (an int for a double parameter, a literal for a text one).
  /// With an owner the parameter registers itself on it; a non-empty `deprecatedName` is accepted as an
  /// older key.
  template <typename U>
    requires std::is_constructible_v<T, U>
  AdvancedParameter(std::string const& name, U&& value, Owner* owner = nullptr,
                    ParamRequired required = ParamRequired::Yes, std::string deprecatedName = "")
      : Parameter<T>(name, T(std::forward<U>(value))), m_required(required), m_owner(owner) {
    if (m_owner) m_owner->registerParameter(this);
    if (!deprecatedName.empty()) this->addDeprecatedName(std::move(deprecatedName));
  }
  AdvancedParameter(AdvancedParameter const&) = delete;
  AdvancedParameter& operator=(AdvancedParameter const&) = delete;
  ~AdvancedParameter() override {
    if (m_owner) m_owner->unregisterParameter(this);
  }

  using Parameter<T>::operator=;

  ParamRequired required() const { return m_required; }
  void setRequired(ParamRequired required) { m_required = required; }
  Owner* owner() const { return m_owner; }

  /// Values outside `range` (any component, for a vector) are refused when configured.
  AdvancedParameter& accept(ValueRange range) {
    m_range = range;
    return *this;
  }
  /// As accept, for a (lower, upper) pair that must also be in order.
  AdvancedParameter& acceptOrdered(ValueRange range) {
    m_range = range;
    m_ordered = true;
    return *this;
  }

  void configure(Properties const* p) override {
    if (!p) return;
    for (auto const& a : p->paramAttributes(this->name()))
      if (a.name == "required") m_required = a.value == "false" ? ParamRequired::No : ParamRequired::Yes;

    T read = this->value();
    if (present(*p, this->name())) {
      if (readKey(*p, this->name(), read)) {
        check(read);
        this->setValue(std::move(read));
        return;
      }
      fail("Parameter '" + this->name() + "' could not be parsed, please check the syntax");
    }
    for (auto const& old : this->deprecatedNames()) {
      T candidate = this->value();
      if (!present(*p, old) || !readKey(*p, old, candidate)) continue;
      std::string const category = m_owner ? "ML." + m_owner->name() : std::string("ML.AdvancedParameter");
      Log::warn(category, "Using deprecated parameter '{}'. Please use: '{}' instead.", old, this->name());
      check(candidate);
      this->setValue(std::move(candidate));
      return;
    }
    if (m_required == ParamRequired::No) return;
    fail("Missing required configure parameter '" + this->name() + "'");
  }

  void configuration(Properties* p) const override {
    if (!p) return;
    Parameter<T>::configuration(p);
  }

private:
  /// A key with a value; an entry that only carries attributes counts as absent.
  static bool present(Properties const& p, std::string const& key) { return p.paramText(key).has_value(); }

  bool readKey(Properties const& p, std::string const& key, T& out) const {
    if constexpr (std::is_same_v<T, Eigen::Vector3d>) {
      Eigen::Vector3d fallback = this->defaultValue().value_or(Eigen::Vector3d::Zero());
      return detail::readVec3OrVec2OrScalar(p, key, out, fallback);
    } else {
      return p.param(key, out);
    }
  }

  /// Throws when the value is outside the accepted range (nothing is checked without one).
  void check(T const& v) const {
    if (!m_range) return;
    std::string why;
    if constexpr (std::is_arithmetic_v<T>) {
      if (!m_range->contains(static_cast<double>(v))) why = " is not " + m_range->expected();
    } else if constexpr (requires { v.size(); v[0]; }) {
      for (int i = 0; i < int(v.size()) && why.empty(); ++i)
        if (!m_range->contains(static_cast<double>(v[i])))
          why = fmt::format(": its component {} is not {}", i + 1, m_range->expected());
      if (why.empty() && m_ordered && v.size() == 2 && v[0] > v[1])
        why = " is not a range: its lower bound lies above its upper bound";
    }
    if (why.empty()) return;
    std::ostringstream text;
    if constexpr (std::is_arithmetic_v<T>) text << v;
    else
      for (int i = 0; i < int(v.size()); ++i) text << (i ? " " : "") << v[i];
    fail("Parameter '" + this->name() + "' is refused: " + text.str() + why);
  }

  [[noreturn]] void fail(std::string const& message) const {
    if (m_owner) Log::error("ML." + m_owner->name(), "{}", message);
    throw ParamException(message);
  }

  ParamRequired m_required;
  Owner* m_owner;
  std::optional<ValueRange> m_range;
  bool m_ordered = false;
};

}  // namespace Tessarin::ML
