#include "registration/Mesh2D3DRegistrationAlgorithm.h"

#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"

#include <stdexcept>

namespace Tessarin::CT {

namespace {
SharedImageSet& computed(SyntheticCTFromMeshAlgorithm& a) {
  a.compute();
  if (a.status() != Algorithm::Success || !a.reference() || a.reference()->size() == 0)
    throw std::runtime_error("the synthetic CT of the mesh could not be made");
  return *a.reference();
}
}  // namespace

Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh)
    : m_syntheticCTAlgorithm(&mesh, nullptr), m_registration(shots, computed(m_syntheticCTAlgorithm)) {
  OwningDataList out = m_syntheticCTAlgorithm.takeOutput();
  m_syntheticCT = out.extractFirstImage();
  // Embedded, not made by the factory: the panel the window shows for it is titled by this name.
  m_syntheticCTAlgorithm.setFactoryInfo(FactoryInfo("", "Synthetic CT From Mesh", DataList()));
}

Mesh2D3DRegistrationAlgorithm::~Mesh2D3DRegistrationAlgorithm() = default;

bool Mesh2D3DRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 2) return false;
  std::vector<Mesh*> const meshes = data.getSurfaces();
  if (meshes.size() != 1 || !meshes[0]) return false;
  std::vector<SharedImageSet*> const shots = data.getImages(Data::UNKNOWN, Data::XRAY);
  if (shots.size() != 1 || !shots[0]) return false;
  if (out) *out = new Mesh2D3DRegistrationAlgorithm(*shots[0], *meshes[0]);
  return true;
}

void Mesh2D3DRegistrationAlgorithm::compute() {
  m_registration.setProgress(progress());
  m_registration.compute();
  setStatus(m_registration.status());
}

OwningDataList Mesh2D3DRegistrationAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_syntheticCT) out.add(std::move(m_syntheticCT));
  for (std::unique_ptr<Data>& d : m_registration.takeOutput().extractAll()) out.add(std::move(d));
  return out;
}

bool Mesh2D3DRegistrationAlgorithm::survivesDataDeletion(Data const* data) const {
  return Algorithm::survivesDataDeletion(data) && m_registration.survivesDataDeletion(data) &&
         m_syntheticCTAlgorithm.survivesDataDeletion(data);
}

}  // namespace Tessarin::CT
