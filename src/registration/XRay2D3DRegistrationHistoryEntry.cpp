/*
 * Turns one saved registration state into a property tree and back, and moves such states between
 * objects. Named parameters and blocks go through the Configurable base, while the per-shot trees
 * are handled here by parsing and writing numbered "Shot" blocks. The shot limit given at
 * construction decides which of those blocks `configure` accepts, so it has to be set before
 * reading.
 */
#include "registration/XRay2D3DRegistrationHistoryEntry.h"

#include "Core/Log.h"

#include <charconv>

namespace Tessarin::CT {

XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(int limit) : shotLimit(limit) {
  // Listed in the order of the enum values 0 to 3; a new phase has to be added in both places.
  p_computationPhase.setAttribute("values", "Unknown,Original,Initialization,Optimized");
}

XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(int id, ConeBeamGeometry const& geometry,
                                                                   ComputationPhase phase, int limit)
    : XRay2D3DRegistrationHistoryEntry(limit) {
  p_id = id;
  *p_geometry = geometry;
  p_computationPhase = phase;
}

// Parameters are rebuilt in place (they stay registered with this object); only the values move.
XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry&& o) noexcept
    : XRay2D3DRegistrationHistoryEntry(o.shotLimit) {
  *this = std::move(o);
}

XRay2D3DRegistrationHistoryEntry& XRay2D3DRegistrationHistoryEntry::operator=(
    XRay2D3DRegistrationHistoryEntry&& o) noexcept {
  // On self-move the refills below would replace the entry's own blocks with empty ones.
  if (this == &o) return *this;
  p_id = o.p_id.value();
  p_computationPhase = o.p_computationPhase.value();
  p_comment = o.p_comment.value();
  p_geometry.setValue(std::move(o.p_geometry.value()));
  p_volume.setValue(std::move(o.p_volume.value()));
  p_initialization.setValue(std::move(o.p_initialization.value()));
  // The moves above leave the source's pointers null; fresh objects keep it usable for a later
  // `configure` or `configuration`.
  o.p_geometry.setValue(std::make_unique<ConeBeamGeometry>());
  o.p_volume.setValue(std::make_unique<detail::TrivialConfigurable>());
  o.p_initialization.setValue(std::make_unique<detail::TrivialConfigurable>());
  shots = std::move(o.shots);
  shotLimit = o.shotLimit;
  return *this;
}

XRay2D3DRegistrationHistoryEntry::~XRay2D3DRegistrationHistoryEntry() = default;

void XRay2D3DRegistrationHistoryEntry::configure(Properties const* p) {
  if (!p) return;
  Configurable::configure(p);
  for (Properties const* b : p->subProperties()) {
    std::string const& name = b->name();
    if (name.rfind("Shot", 0) != 0) continue;
    char const* first = name.data() + 4;
    char const* last = name.data() + name.size();
    int index = -1;
    auto const r = std::from_chars(first, last, index);
    // A configuration is outside input: an index is taken only for an existing shot.
    if (r.ec != std::errc() || r.ptr == first || index < 0 || index >= shotLimit) {
      Log::error("", "Invalid shot property{}", name);
      continue;
    }
    // Blocks may come in any order or with gaps: Shot2 read first gives size 3, with empty trees
    // at 0 and 1.
    if (int(shots.size()) < index + 1) shots.resize(std::size_t(index) + 1);
    shots[std::size_t(index)] = *b;
  }
}

void XRay2D3DRegistrationHistoryEntry::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  for (std::size_t i = 0; i < shots.size(); ++i) {
    std::string const name = "Shot" + std::to_string(i);
    Properties* b = p->subProperties(name, true);
    *b = shots[i];
    // Set after the assignment, since a gap's empty tree never had a Shot<i> name.
    b->setName(name);
  }
}

}  // namespace Tessarin::CT
