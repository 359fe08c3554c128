#pragma once
// Objects configured from and written to property trees through their registered parameters.
//
// A Configurable keeps its parameters in registration order; configure() lets each read itself,
// configuration() lets each write itself, in that order. Every registered parameter's change is
// re-emitted once through signalParametersChanged.
//
// Copying: the Configurable part of a copy starts with no parameters; each parameter member that
// is copy-constructed attaches itself to the new object (ParameterBase::setParentFromCopy) at the
// position its source held, so a copied object has the same parameter list in the same order.
// Parameters held outside the object (in lists, on the heap) must be registered by the owner's
// copy constructor; a parameter moved within such a list keeps its place in the owner.
// Assignment leaves the parameter list alone; the parameters assign themselves.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "Core/Signal.h"

namespace Tessarin {

class ParameterBase;
class Properties;

class Configurable {
public:
  Configurable() = default;
  Configurable(Configurable const& other);
  Configurable(Configurable&& other) noexcept;
  Configurable& operator=(Configurable const&) { return *this; }
  Configurable& operator=(Configurable&&) noexcept { return *this; }
  virtual ~Configurable();

  /// Each registered parameter reads itself from p (null: nothing happens).
  virtual void configure(Properties const* p);
  /// Each registered parameter writes itself into p (null: nothing happens).
  virtual void configuration(Properties* p) const;
  /// Each registered parameter returns to its recorded default.
  virtual void configureDefaults();

  /// Appends the parameter (moving it from another owner); registering twice does nothing.
  void registerParameter(ParameterBase* parameter);
  void unregisterParameter(ParameterBase* parameter);
  std::vector<ParameterBase*> const& parameters() const { return m_parameters; }
  /// The first registered parameter of that name, or null.
  ParameterBase* parameter(std::string_view name) const;

  /// Emitted once for every change of a registered parameter.
  Signal<> signalParametersChanged;

private:
  friend class ParameterBase;
  void attachCopy(ParameterBase* parameter, std::size_t sourceIndex);
  void replaceParameter(ParameterBase* old, ParameterBase* replacement);
  void connectParameter(ParameterBase* parameter, std::size_t position);
  std::size_t indexOf(ParameterBase const* parameter) const;
  void noteCopiedFrom(Configurable const& source);

  std::vector<ParameterBase*> m_parameters;
  std::vector<std::shared_ptr<SignalConnection>> m_connections;  // parallel to m_parameters
  std::vector<std::size_t> m_copyIndex;  // position of each parameter's source, or npos
  bool m_inCopyRecord = false;
};

}  // namespace Tessarin
