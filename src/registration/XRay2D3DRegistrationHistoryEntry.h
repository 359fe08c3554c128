#pragma once
// One state of an X-ray 2D-3D registration: the shots' geometry, the per-shot trees (initialisation input of
// the shot, "useMask" and the "Mask" box in mm from the image centre) and the initialisations' volume and
// remaining data. Configuration: "id", "computationPhase", "comment", blocks "Geometry", "Volume",
// "Initialization" and Shot0, Shot1, ... A "Shot<N>" block is taken only for 0 <= N < the entry's shot limit.
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include "Core/Configurable.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "geometry/ConeBeamGeometry.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {

namespace detail {
/// Holds one property tree as it was given.
class TrivialConfigurable : public Configurable {
public:
  void configure(Properties const* p) override {
    if (p) m_tree = *p;
  }
  void configuration(Properties* p) const override {
    if (!p) return;
    std::string const name = p->name();
    *p = m_tree;
    p->setName(name);
  }
  Properties const& tree() const { return m_tree; }

private:
  Properties m_tree;
};
}  // namespace detail

class XRay2D3DRegistrationHistoryEntry : public Configurable {
public:
  enum ComputationPhase : int { Unknown = 0, Original = 1, Initialization = 2, Optimized = 3 };

  /// `shotLimit`: Shot<N> blocks with N at or above it are refused (the driver's shot count).
  explicit XRay2D3DRegistrationHistoryEntry(int shotLimit = 0);
  XRay2D3DRegistrationHistoryEntry(int id, ConeBeamGeometry const& geometry, ComputationPhase phase, int shotLimit);
  XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry&&) noexcept;
  XRay2D3DRegistrationHistoryEntry& operator=(XRay2D3DRegistrationHistoryEntry&&) noexcept;
  XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry const&) = delete;
  XRay2D3DRegistrationHistoryEntry& operator=(XRay2D3DRegistrationHistoryEntry const&) = delete;
  ~XRay2D3DRegistrationHistoryEntry() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  Parameter<int> p_id{"id", -1, this};
  Parameter<ComputationPhase> p_computationPhase{"computationPhase", Unknown, this};
  Parameter<std::string> p_comment{"comment", "", this};
  SubProperty<std::unique_ptr<ConeBeamGeometry>> p_geometry{"Geometry", std::make_unique<ConeBeamGeometry>(), this};
  SubProperty<std::unique_ptr<detail::TrivialConfigurable>> p_volume{
      "Volume", std::make_unique<detail::TrivialConfigurable>(), this};
  SubProperty<std::unique_ptr<detail::TrivialConfigurable>> p_initialization{
      "Initialization", std::make_unique<detail::TrivialConfigurable>(), this};

  std::vector<Properties> shots;
  int shotLimit = 0;
};

}  // namespace Tessarin::CT
