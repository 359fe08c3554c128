#include "registration/Mesh2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.XRay2D3DRegistration.Algorithm";

std::unique_ptr<SharedImageSet> emptySyntheticCT() {
  auto set = std::make_unique<SharedImageSet>();
  set->setName("Synthetic CT");
  set->setModalityOverride(Data::CT);
  return set;
}
}  // namespace

Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh)
    : m_syntheticCT(emptySyntheticCT()),
      m_syntheticCTAlgorithm(&mesh, m_syntheticCT.get()),
      m_registration(shots, *m_syntheticCT) {
  // Embedded, not made by the factory: the panel the window shows for it is titled by this name.
  m_syntheticCTAlgorithm.setFactoryInfo(FactoryInfo("", "Synthetic CT From Mesh", DataList()));
  m_registration.setDataPreparation([this] { return makeSyntheticCT(); });
}

bool Mesh2D3DRegistrationAlgorithm::makeSyntheticCT() {
  if (!m_syntheticCTAlgorithm.reference()) return false;
  if (!m_syntheticCTAlgorithm.reference()->empty()) return true;
  // As the algorithm's own first run: a fresh grid now and at every later run of its panel.
  m_syntheticCTAlgorithm.setMesh(m_syntheticCTAlgorithm.mesh());
  if (m_syntheticCTAlgorithm.status() != Success || !m_syntheticCTAlgorithm.reference() ||
      m_syntheticCTAlgorithm.reference()->empty()) {
    Log::error(kCategory, "The synthetic CT of the mesh could not be made");
    return false;
  }
  return true;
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
  // Once it is made: an unmade one stays, for a later compute to fill.
  if (m_syntheticCT && !m_syntheticCT->empty()) out.add(std::move(m_syntheticCT));
  for (std::unique_ptr<Data>& d : m_registration.takeOutput().extractAll()) out.add(std::move(d));
  return out;
}

bool Mesh2D3DRegistrationAlgorithm::survivesDataDeletion(Data const* data) const {
  return Algorithm::survivesDataDeletion(data) && m_registration.survivesDataDeletion(data) &&
         m_syntheticCTAlgorithm.survivesDataDeletion(data);
}

}  // namespace Tessarin::CT
