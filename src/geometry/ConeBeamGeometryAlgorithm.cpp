/*
 * Loads an optional matrix file into a cone-beam geometry while being configured and reports the
 * outcome of that load when computed. configure does the work and leaves a failure flag behind;
 * compute only turns that flag into a status. Without an image set the matrix part is skipped.
 */
#include "geometry/ConeBeamGeometryAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"

namespace Tessarin::CT {

ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(SharedImageSet& set)
    : m_geometry(&Utils::makeConeBeamData(set).geometry()), m_set(&set) {}

ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry) : m_geometry(&geometry) {}

SharedImageSet* ConeBeamGeometryAlgorithm::compatibleSet(DataList const& data) {
  if (data.size() != 1) return nullptr;
  SharedImageSet* set = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!set) set = data.getImage(Data::IMAGE, Data::XRAY);
  return set && Utils::isConeBeamData(*set) ? set : nullptr;
}

void ConeBeamGeometryAlgorithm::configure(Properties const* p) {
  if (!p) return;
  m_geometry->configure(p);
  if (!m_set) return;
  std::string matrices;
  // A missing key keeps the former path and failure flag, while an empty value clears both and
  // loads nothing.
  if (!p->param("matrices", matrices)) return;
  m_matrices = matrices;
  m_matrixLoadFailed = false;
  if (matrices.empty()) return;
  if (m_set->empty()) {
    Log::warn("CT.ConeBeamGeometryAlgorithm", "No frames to load the matrices {} for.", matrices);
    return;
  }
  ProjectionMatrixIoAlgorithm io(m_geometry);
  io.p_width.setValue(m_set->get(0)->descriptor().width());
  io.p_height.setValue(m_set->get(0)->descriptor().height());
  io.p_pixelSpacing.setValue(m_set->get(0)->descriptor().spacing().head<2>());
  // The frame count comes from the whole set, but width, height and spacing come from frame 0
  // alone, which is why an empty set returns above.
  io.p_frames.setValue(m_set->size());
  io.p_mode.setValue(ProjectionMatrixIoAlgorithm::Load);
  io.p_path.setValue(ProjectionMatrixIoAlgorithm::resolveAgainstDataFile(m_set, Filesystem::Path(matrices)));
  io.compute();  // the matrix algorithm logs its own problems; the failure is this algorithm's status
  m_matrixLoadFailed = io.status() != Success;
  // Configured again so that the given properties are applied on top of whatever the load changed
  // in the geometry.
  m_geometry->configure(p);
}

void ConeBeamGeometryAlgorithm::compute() {
  // The flag outlives compute, so repeated calls report the same failure until configure reads the
  // key again.
  if (m_matrixLoadFailed) {
    Log::error("CT.ConeBeamGeometryAlgorithm", "The matrix file {} could not be loaded; the geometry keeps its "
                                               "former matrices.", m_matrices);
    setStatus(Error);
    return;
  }
  setStatus(Success);
}

void ConeBeamGeometryAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  m_geometry->configuration(p);
  // Matrices load into a set's frames: a bare geometry has none, and does not read the key.
  if (m_set) p->setParam("matrices", m_matrices);
}

}  // namespace Tessarin::CT
