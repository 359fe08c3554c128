/*
 * Gathers the selected frames of several cone-beam sets into one set whose geometry is a list of
 * stored matrices. createCompatible accepts the sets and builds the algorithm, compute fills a
 * local output and passes it to m_output only after the last frame has succeeded, and takeOutput
 * moves it out. A second takeOutput therefore returns an empty list until compute runs again.
 */
#include "geometry/CombineConeBeamData.h"

#include <Eigen/LU>

#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryUtils.h"

namespace Tessarin::CT {

CombineConeBeamData::CombineConeBeamData(std::vector<SharedImageSet*> inputs) : m_inputs(std::move(inputs)) {}

CombineConeBeamData::~CombineConeBeamData() = default;

void CombineConeBeamData::compute() {
  m_output.reset();
  if (m_inputs.empty() || !m_inputs[0] || !Utils::isConeBeamData(*m_inputs[0])) {
    setStatus(UnusableInput);
    return;
  }
  auto output = Utils::makeConeBeamData();
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*output);
  ConeBeamMetadata const& m0 = *ConeBeamMetadata::get(*m_inputs[0]);
  ConeBeamGeometry& G = m.geometry();
  G = m0.geometry();
  // The copied lists belong to the first input's frames. They must start empty because the loop
  // appends one entry per output frame, which keeps matrix index and frame index equal.
  G.projectionMatrices.clear();
  G.modelViewMatrices.clear();
  // Per-frame lists of the first input would otherwise act on the combined frames.
  G.frameIsoMatrices.clear();
  G.framePars.clear();
  G.setIsoOffset(Eigen::Vector3d::Zero());
  G.reconRotX = G.reconRotY = G.angleStart = 0;
  m.p_folder = m0.p_folder;
  m.p_globalScaling = m0.p_globalScaling;
  m.p_i0 = m0.p_i0;

  for (SharedImageSet* input : m_inputs) {
    if (!input || !Utils::isConeBeamData(*input)) {
      setStatus(UnusableInput);
      return;
    }
    ConeBeamMetadata const& mi = *ConeBeamMetadata::get(*input);
    Selection const& selection = input->selection();
    int const n = input->size();
    for (int j = 0; j < n; ++j) {
      if (!selection.isSelected(j, Selection::EmptyIsAll)) continue;
      Eigen::Matrix4d projection, modelView;
      if (mi.usingLegacyGeometry) {
        // Index and count are those of the input, not of the output: the first frame of a second
        // set is asked for as 0 of n even if it becomes output frame 100.
        modelView = mi.geometry().modelMatrix(j, n);
        projection = mi.geometry().matrix(j, n) * modelView.inverse();
      } else {
        auto rep = GeometryUtils::frameGeometry(*input, j);
        if (!rep) {
          setStatus(UnusableInput);
          return;
        }
        std::tie(projection, modelView) = GeometryUtils::matrixComponentsGl(*rep);
      }
      output->add(input->getShared(j));
      G.projectionMatrices.push_back(projection);
      G.modelViewMatrices.push_back(modelView);
      if (input->hasTimestamps()) output->setTimestamp(output->size() - 1, input->timestamp(j));
    }
  }
  G.useMatrices = true;
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList CombineConeBeamData::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

bool CombineConeBeamData::createCompatible(DataList const& data, Algorithm** out) {
  std::vector<SharedImageSet*> sets = data.getImages(Data::IMAGE, Data::XRAY);
  for (SharedImageSet* s : data.getImages(Data::IMAGESET, Data::XRAY)) sets.push_back(s);
  // Only X-ray images and image sets were collected, so a differing count means that the selection
  // holds something else.
  if (sets.size() < 2 || sets.size() != data.size()) return false;
  for (SharedImageSet* s : sets)
    if (!Utils::isConeBeamData(*s)) return false;
  if (out) *out = new CombineConeBeamData(std::move(sets));
  return true;
}

}  // namespace Tessarin::CT
