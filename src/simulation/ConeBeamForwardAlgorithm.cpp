#include "simulation/ConeBeamForwardAlgorithm.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "ImageMath/BallPhantom.h"

#include <typeinfo>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ConeBeamForwardAlgorithm";

int algorithmStatus(CT::Status s) {
  switch (s) {
    case CT::Success: return Algorithm::Success;
    case CT::WrongInput: return Algorithm::UnusableInput;
    case CT::Cancelled: return Algorithm::Cancelled;
    default: return Algorithm::Error;
  }
}

}  // namespace

ConeBeamForwardAlgorithm::ConeBeamForwardAlgorithm(SharedImageSet& projections, SharedImageSet& volume)
    : m_projections(projections), m_volume(volume) {
  p_projector.setValue(std::make_unique<GlCBCTProjector>(volume, projections));
}

ConeBeamForwardAlgorithm::~ConeBeamForwardAlgorithm() = default;

bool ConeBeamForwardAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 2) return false;
  SharedImageSet* volume = data.getImage(Data::VOLUME);
  if (!volume) volume = data.getImage(Data::VOLUMESET);
  if (!volume) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET);
  if (!projections) projections = data.getImage(Data::IMAGE);
  if (!projections) return false;
  // Exactly the metadata type: a component derived from it describes something else.
  bool hasMetadata = false;
  for (DataComponentBase* c : projections->components().components())
    if (c && typeid(*c) == typeid(ConeBeamMetadata)) hasMetadata = true;
  if (!hasMetadata) return false;
  if (out) *out = new ConeBeamForwardAlgorithm(*projections, *volume);
  return true;
}

void ConeBeamForwardAlgorithm::compute() {
  if (m_volume.empty() || !m_volume.get(0)) {
    Log::error(kCategory, "The volume set holds no image");
    setStatus(UnusableInput);
    return;
  }
  LinearOperator const* op = p_projector.value().get();
  if (!op) {
    Log::error(kCategory, "No projection operator is set");
    setStatus(UnusableInput);
    return;
  }

  std::unique_ptr<SharedImageSet> ball;
  if (p_createBall) {
    ball = makeBallPhantom(m_volume);
    if (!ball) {
      Log::error(kCategory, "Cannot write the test ball: a volume image has no readable memory");
      setStatus(Error);
      return;
    }
  }
  SharedImageSet const& input = ball ? *ball : m_volume;
  // The projector samples a GPU copy of the volume: a volume nobody reads again keeps only that one.
  if (inputsExpendable() && !ball && &m_projections != &m_volume)
    for (int i = 0; i < m_volume.size(); ++i)
      if (m_volume.get(i)->gl()) m_volume.get(i)->makeExclusive(Image::Gpu);

  // A failed run leaves the set of an earlier run in place: only a successful one replaces it.
  std::unique_ptr<SharedImageSet> created;
  if (p_createNew) {
    std::vector<ImageDescriptor> const shapes = detail::cloneDescriptors(m_projections, std::nullopt, 0);
    // Input frames nobody reads again only gave the geometry and the frame size: their pixels go before the
    // new frames take memory of their own.
    if (inputsExpendable() && !ball && &m_projections != &m_volume)
      for (int i = 0; i < m_projections.size(); ++i) m_projections.get(i)->assign(nullptr);
    // New frames live in memory only: the projector draws them in batches and reads each batch back into
    // them, so that no GPU copy of the whole set is made (with a software renderer that is memory too).
    created = detail::cloneContainer(m_projections, shapes, true);
    if (!created) {
      Log::error(kCategory, "Cannot create the new projection set");
      setStatus(Error);
      return;
    }
  }
  SharedImageSet& target = created ? *created : m_projections;

  // The projector steps the algorithm's progress per frame and ends early on a cancellation.
  auto* projector = dynamic_cast<CBCTProjector*>(p_projector.value().get());
  if (projector) projector->setProgress(progress());
  // A new set that a cancellation throws away needs no frames rendered aside.
  auto* gl = dynamic_cast<GlCBCTProjector*>(projector);
  if (gl) gl->setOutputDisposable(created != nullptr);
  // A new set goes to the CPU when drawn: read back batch by batch whatever its size, never held twice in a GPU
  // copy (which pays off only for frames that stay on the GPU).
  double const memoryFromBytes = gl ? gl->memoryFramesFromBytes() : 0.0;
  if (gl && created) gl->setMemoryFramesFromBytes(0.0);
  CT::Status const s = op->apply(input, target, nullptr);
  if (gl) gl->setMemoryFramesFromBytes(memoryFromBytes);
  if (gl) gl->setOutputDisposable(false);
  if (projector) projector->setProgress(nullptr);
  setStatus(algorithmStatus(s));
  if (s != CT::Success) return;
  // Frames the projector had to draw on the GPU come to the CPU one at a time.
  if (created)
    for (int i = 0; i < created->size(); ++i)
      if (!created->get(i)->makeExclusive(Image::Memory)) {
        Log::error(kCategory, "Frame {} of the projections could not be read back", i);
        setStatus(Error);
        return;
      }
  if (created) m_newProjections = std::move(created);
}

OwningDataList ConeBeamForwardAlgorithm::takeOutput() {
  OwningDataList list;
  list.add(std::move(m_newProjections));
  return list;
}

}  // namespace Tessarin::CT
