#pragma once
// Base of the user-interface controllers the host shows for a running algorithm. Qt-free: a controller is
// also a widget (its widget class derives from QWidget first and from AlgorithmController second), and the
// host reaches the widget through a dynamic_cast. The frame the host puts around a controller is its
// decorator, set by the host and borrowed here.
#include <string>
#include <vector>

#include "Core/Configurable.h"

namespace Tessarin {

class Algorithm;
class Data;
class DefaultControllerDecorator;

class Controller : public Configurable {
public:
  enum Location : int { Dock = 0, Floating = 1 };

  Controller() = default;
  ~Controller() override;
  Controller(Controller const&) = delete;
  Controller& operator=(Controller const&) = delete;

  virtual void onSelectedDataChanged(std::vector<Data*> const& /*selected*/) {}
  virtual void onVisibleDataChanged(std::vector<Data*> const& /*visible*/) {}
  virtual std::vector<Location> supportedLocations() const { return {Dock}; }
  virtual Location preferredLocation() const { return Dock; }
  virtual void onLocationChanged(Location /*location*/) {}

  /// The host's frame around the controller; null until the host shows it.
  DefaultControllerDecorator* getDecorator() const { return m_decorator; }
  void setDecorator(DefaultControllerDecorator* decorator) { m_decorator = decorator; }

private:
  DefaultControllerDecorator* m_decorator = nullptr;
};

class AlgorithmController : public Controller {
public:
  explicit AlgorithmController(Algorithm* algorithm);
  ~AlgorithmController() override;

  Algorithm* algorithm() const { return m_algorithm; }

  virtual std::string title() const;
  /// Builds the controller's widgets; the host calls it once after construction.
  virtual void init() {}
  /// Asks the host to close the algorithm (and with it this controller).
  virtual void closeAlgorithm(bool /*removeOutput*/) {}
  virtual void onAlgorithmParametersChanged() {}
  virtual void onAlgorithmOutputChanged() {}
  virtual void duplicateAlgorithmOnSelectedData() {}

private:
  Algorithm* m_algorithm;
};

}  // namespace Tessarin
