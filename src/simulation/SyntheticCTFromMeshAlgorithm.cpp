/*
 * Turns a mesh into a CT-like volume in the first image of m_reference, which is either the
 * caller's set or the algorithm's own m_output. setMesh() and compute() lead to update(), which
 * checks the input, chooses GPU or CPU once, and builds a grid if one is needed. It then writes
 * distances into the volume and inside labels into m_labels, and applySyntheticCTValues() makes
 * the final values from the two. The mesh and the reference are raw pointers, set to null by their
 * deletion signals.
 */
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/Texture.h"
#include "Lib/DataList.h"
#include "Lib/DistanceVolume.h"
#include "Lib/ImageDescriptorWorld.h"
#include "Lib/Mesh.h"
#include "Lib/MeshToLabelMap.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "simulation/SyntheticCTFromMeshGpu.h"
#include "simulation/SyntheticCTValues.h"

#include <cmath>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.SyntheticCTFromMesh";

}  // namespace

// Nothing is computed here. m_meshSet stays false, so a non-empty reference given here keeps its
// grid until setMesh() is called with a mesh.
SyntheticCTFromMeshAlgorithm::SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* reference) {
  watchMesh(mesh);
  watchReference(reference);
  setStatus(Success);
}

SyntheticCTFromMeshAlgorithm::~SyntheticCTFromMeshAlgorithm() {
  // Both handlers capture this, so they are disconnected before any member goes.
  if (m_meshDeleted) m_meshDeleted->disconnect();
  if (m_referenceDeleted) m_referenceDeleted->disconnect();
  m_labels.reset();
  // A texture cannot be deleted without its context; one left behind then is given up.
  if (m_work && !GL::Context::current()) (void)m_work.release();
  m_work.reset();
  m_output.reset();
}

void SyntheticCTFromMeshAlgorithm::setContextVersion(GL::Version const* version) {
  // A copy is kept, so the caller's object need not outlive the call.
  m_version = version ? std::make_unique<GL::Version>(*version) : nullptr;
}

bool SyntheticCTFromMeshAlgorithm::useGpu() const {
  // A version set by setContextVersion() replaces only the version check below; without a current
  // context the answer is still false.
  if (!GL::Context::current()) return false;
  return syntheticCTValuesOnGpu(m_version ? *m_version : GL::versionInfo());
}

bool SyntheticCTFromMeshAlgorithm::prepareWork(bool gpu) {
  if (!gpu) return true;
  SharedImage* target = m_reference ? m_reference->get(0) : nullptr;
  if (!target) return false;
  Eigen::Vector3i const size = target->descriptor().size();
  // A texture of the same size is reused between runs, since its old content does not matter: both
  // GPU steps clear it first.
  if (m_work && m_work->descriptor().size() == size) return true;
  m_work.reset();
  GL::Texture work = SyntheticCTFromMeshGpu::workTexture(size);
  if (!work.valid()) {
    Log::error(kCategory, "Cannot create the GPU work texture of {} x {} x {} voxels", size.x(), size.y(), size.z());
    return false;
  }
  m_work = std::make_unique<SharedImage>(std::shared_ptr<GpuImage>(std::make_shared<GlImage>(std::move(work))));
  return true;
}

void SyntheticCTFromMeshAlgorithm::watchMesh(Mesh* mesh) {
  // The old connection goes first; otherwise the deletion of a former mesh would set the pointer
  // to the new one to null.
  if (m_meshDeleted) m_meshDeleted->disconnect();
  m_meshDeleted.reset();
  m_mesh = mesh;
  if (mesh) m_meshDeleted = mesh->signalDeleted.connect(this, [this] { m_mesh = nullptr; });
}

void SyntheticCTFromMeshAlgorithm::watchReference(SharedImageSet* set) {
  if (m_referenceDeleted) m_referenceDeleted->disconnect();
  m_referenceDeleted.reset();
  m_reference = set;
  // This also covers m_output after takeOutput() has handed it over: when the new owner deletes
  // it, m_reference becomes null and the next update() creates a fresh output set.
  if (set) m_referenceDeleted = set->signalDeleted.connect(this, [this] { m_reference = nullptr; });
}

bool SyntheticCTFromMeshAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  auto const meshes = data.getSurfaces();
  if (meshes.size() != 1 || !meshes.front()) return false;
  // With out null this is a pure check. The null reference makes the first run create its own
  // output set.
  if (out) *out = new SyntheticCTFromMeshAlgorithm(meshes.front(), nullptr);
  return true;
}

// Writes zeros through the memory copy and marks it as changed, so that the GPU copy does not keep
// the old values. Images without a memory copy are skipped.
void SyntheticCTFromMeshAlgorithm::zeroReference() {
  if (!m_reference) return;
  for (int i = 0; i < m_reference->size(); ++i)
    if (MemImage* m = m_reference->mem(i)) {
      for (std::size_t k = 0; k < m->elementCount(); ++k) m->setElementFromDouble(k, 0.0);
      m_reference->get(i)->setDirtyMem();
    }
}

void SyntheticCTFromMeshAlgorithm::setMesh(Mesh* mesh) {
  if (mesh) {
    watchMesh(mesh);
    // Never reset, so from now on every update() that passes its input checks builds a new grid,
    // and a change of spacing takes effect.
    m_meshSet = true;
    update();
    return;
  }
  zeroReference();
  // Deleting a texture needs its context; without one the texture is kept for a later call or the
  // destructor.
  if (GL::Context::current()) m_work.reset();
  setStatus(Success);
}

Eigen::Vector3i SyntheticCTFromMeshAlgorithm::gridSize(Eigen::Vector3d const& extent, double spacing) {
  // In double first: a conversion of a value beyond int to int is undefined.
  Eigen::Vector3d counts;
  // The second term is a margin of about 10 mm in total. An extent of 100 at spacing 2 gives 50 +
  // 5 = 55 voxels; at spacing 20 the margin is 0 and 5 voxels remain. A flat axis gets the margin
  // alone, so it is refused at spacing 20.
  for (int a = 0; a < 3; ++a) counts[a] = std::ceil(extent[a] / spacing) + std::trunc(10.0 / spacing);
  // The comparisons are written negated so that NaN fails them too. A spacing of 0 has already
  // given infinity or NaN above, which is harmless in double.
  if (!(spacing > 0) || !counts.allFinite() || !(counts.minCoeff() >= 1) || !(counts.prod() <= kMaxVoxels))
    return Eigen::Vector3i::Zero();
  return counts.cast<int>();
}

bool SyntheticCTFromMeshAlgorithm::prepareGrid(bool gpu) {
  double const s = p_spacing;
  // The grid is checked before the reference is touched: a refused mesh leaves it as it was.
  Eigen::AlignedBox3d const box = m_mesh->bounds();
  Eigen::Vector3d const L = box.max() - box.min();
  Eigen::Vector3i const n = gridSize(L, s);
  if (n == Eigen::Vector3i::Zero()) {
    Log::error(kCategory, "The mesh extends {} x {} x {} mm: at spacing {} mm that is no grid of at most {} voxels",
               L.x(), L.y(), L.z(), s, kMaxVoxels);
    return false;
  }
  // Three cases: after setMesh() an existing reference is emptied, without a reference the output
  // set is created, and a reference that is merely empty is filled as it stands.
  if (m_meshSet && m_reference) {
    m_reference->clear();
  } else if (!m_reference) {
    m_output = std::make_unique<SharedImageSet>();
    m_output->setName("Synthetic CT");
    m_output->setModalityOverride(Data::CT);
    watchReference(m_output.get());
  }
  auto values = TypedImage<float>::create(n, 1);
  auto labels = TypedImage<unsigned char>::create(n, 1);
  if (!values || !labels) {
    Log::error(kCategory, "Cannot create a grid of {} x {} x {} voxels", n.x(), n.y(), n.z());
    return false;
  }
  values->setSpacing(Eigen::Vector3d::Constant(s), true);
  labels->setSpacing(Eigen::Vector3d::Constant(s), true);
  // Centred on the box, posed with the mesh.
  Eigen::Matrix4d toMesh = Eigen::Matrix4d::Identity();
  toMesh.block<3, 1>(0, 3) = box.center();
  Eigen::Matrix4d const toWorld = m_mesh->matrixToWorld() * toMesh;
  auto v = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(values)));
  v->setMatrixToWorld(toWorld);
  m_reference->add(v);
  auto l = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(labels)));
  l->setMatrixToWorld(toWorld);
  m_labels = std::make_unique<SharedImageSet>();
  m_labels->add(l);
  if (gpu && !m_reference->gl(-1)) {
    Log::error(kCategory, "Cannot create the GPU copy of the grid");
    return false;
  }
  // The call below takes the size from the reference's first image, so it has to follow the add()
  // above.
  m_work.reset();
  return prepareWork(gpu);
}

void SyntheticCTFromMeshAlgorithm::update() {
  if (!m_mesh) {
    zeroReference();
    return;
  }
  // Written as a negation so that NaN is refused as well.
  if (!(p_spacing > 0) || !std::isfinite(p_spacing.value())) {
    Log::error(kCategory, "The spacing must be above 0, not {}", p_spacing.value());
    setStatus(UnusableInput);
    return;
  }
  if (m_mesh->numFaces() == 0) {
    Log::error(kCategory, "The mesh has no faces");
    setStatus(UnusableInput);
    return;
  }
  // Decided once and handed down, so that grid, work texture and values follow the same path
  // within a run.
  bool const gpu = useGpu();
  bool const needGrid = m_meshSet || !m_reference || m_reference->empty();
  if (needGrid && !prepareGrid(gpu)) {
    setStatus(Error);
    return;
  }
  if (!m_labels && m_reference->get(0)) {
    // A reference given at construction keeps its grid; its label map is made on that grid.
    SharedImage const& ref = *m_reference->get(0);
    auto labels = TypedImage<unsigned char>::create(ref.descriptor().size(), 1);
    if (!labels) {
      setStatus(Error);
      return;
    }
    labels->setSpacing(ref.descriptor().spacing(), true);
    auto l = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(labels)));
    l->setMatrixToWorld(ref.matrixToWorld());
    m_labels = std::make_unique<SharedImageSet>();
    m_labels->add(l);
  }
  SharedImage* target = m_reference->get(0);
  // A grid from prepareGrid() meets this by construction; the test is for a reference that came
  // from outside.
  if (!target || target->descriptor().pixelType() != PixelType::Float || target->descriptor().channels() != 1) {
    Log::error(kCategory, "The reference's first image must be a one-channel float image");
    setStatus(Error);
    return;
  }
  // Voxel centres in mesh coordinates: the grid's pose relative to the mesh.
  Eigen::Matrix4d const meshFromWorld = m_mesh->matrixToWorld().inverse();
  // Pixel to world, then world to mesh. The distances are therefore measured in mesh coordinates,
  // and a reference with a pose of its own is handled the same way.
  Eigen::Matrix4d const valuesToMesh = meshFromWorld * target->pixelToWorldMatrix();
  Eigen::Matrix4d const labelsToMesh = meshFromWorld * m_labels->get(0)->pixelToWorldMatrix();
  // Cleared before the work starts and set again only at the end, so a run that fails from here on
  // reports false.
  m_ranOnGpu = false;
  if (gpu) {
    // A reference handed to the constructor meets the GPU here first.
    if (!prepareWork(true)) {
      setStatus(Error);
      return;
    }
    // The cast relies on prepareWork(), the one place that fills m_work, always wrapping a
    // GlImage.
    GL::Texture& work = static_cast<GlImage*>(m_work->gpuImage())->texture();
    // Both calls use the same scratch texture, one after the other; nothing in it is carried from
    // the first to the second.
    if (!SyntheticCTFromMeshGpu::distances(*m_mesh, work, *target, valuesToMesh) ||
        !SyntheticCTFromMeshGpu::labels(*m_mesh, work, *m_labels->get(0), labelsToMesh)) {
      Log::error(kCategory, "Cannot compute the distance volume or the label map of the mesh");
      setStatus(Error);
      return;
    }
  } else {
    MemImage* values = target->mem();
    MemImage* labels = m_labels->mem(0);
    if (!values || !labels) {
      Log::error(kCategory, "The volume or its label map has no readable pixels");
      setStatus(Error);
      return;
    }
    if (!DistanceVolume::compute(*m_mesh, *values, valuesToMesh) ||
        !MeshToLabelMap::compute(*m_mesh, *labels, labelsToMesh)) {
      Log::error(kCategory, "Cannot compute the distance volume or the label map of the mesh");
      setStatus(Error);
      return;
    }
    // The pixels were written directly in memory, so both images must be told that their GPU
    // copies are out of date.
    target->setDirtyMem();
    m_labels->get(0)->setDirtyMem();
  }
  SyntheticCTParameters p;
  p.insideDecay = p_insideDecay;
  p.firstOutsideDecay = p_firstOutsideDecay;
  p.firstOutsideAmplitude = p_firstOutsideAmplitude;
  p.secondOutsideDecay = p_secondOutsideDecay;
  p.secondOutsideAmplitude = p_secondOutsideAmplitude;
  GL::Version cpu;  // 0.0: the CPU loop
  // On the CPU path the 0.0 version is passed even if a context is current, for example when
  // setContextVersion() asked for an older one.
  GL::Version const version = gpu ? (m_version ? *m_version : GL::versionInfo()) : cpu;
  bool valuesOnGpu = false;
  if (!applySyntheticCTValues(*m_reference, *m_labels, p, &version, &valuesOnGpu)) {
    setStatus(Error);
    return;
  }
  // The values can still have been computed on the CPU after GPU distances; that counts as not run
  // on the GPU.
  m_ranOnGpu = gpu && valuesOnGpu;
  setStatus(Success);
}

void SyntheticCTFromMeshAlgorithm::compute() {
  // Without a reference the run goes through setMesh(), which also covers a missing mesh: nothing
  // is created and the status is Success.
  if (m_reference) update();
  else setMesh(m_mesh);
}

OwningDataList SyntheticCTFromMeshAlgorithm::takeOutput() {
  OwningDataList list;
  // m_reference still points to the set after the move, so later runs write into it. A second call
  // returns an empty list until a new output set has been created.
  if (m_output) list.add(std::move(m_output));
  return list;
}

bool SyntheticCTFromMeshAlgorithm::survivesDataDeletion(Data const* data) const {
  // Losing the reference ends the algorithm's use; for other data the base class decides.
  return Algorithm::survivesDataDeletion(data) && data != m_reference;
}

}  // namespace Tessarin::CT
