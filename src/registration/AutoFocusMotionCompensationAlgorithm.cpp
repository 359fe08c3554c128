/*
 * Estimates per-frame rigid motion of a cone-beam scan by maximising an image quality score of a
 * coarse reconstruction. compute() fits the motion model to the matrices already in the geometry
 * and hands the parameters to the optimizer, which calls back into evaluate(). There the
 * parameters become frame matrices, writeMotion() stores them in the projections' metadata, the
 * decorated reconstruction runs, and the volume is scored. The geometry is thus shared working
 * state: it changes with the trials and holds the final motion afterwards. The settings must reach
 * the model through syncModel() before its parameters are counted.
 */
#include "registration/AutoFocusMotionCompensationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/OptimizerNL.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "reconstruction/IsotropicTV.h"
#include "registration/GeometrySelfCalibration.h"

#include <cmath>
#include <limits>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.AutoFocusMotionCompensation";
constexpr int kGrid = 128;
// The score is maximised, so a failed evaluation returns minus infinity and ranks below any finite
// score.
constexpr double kWorst = -std::numeric_limits<double>::infinity();
}  // namespace

AutoFocusMotionCompensationAlgorithm::AutoFocusMotionCompensationAlgorithm(SharedImageSet& projections)
    : AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections), m_model(std::max(1, projections.size())) {
  p_mode.setAttribute("values", "Sharpness3D,IsotropicTotalVariation");
  p_motionMode.setAttribute("values", "Rigid-iso,Rigid-SourceDetector");
  if (ReconstructionAlgorithm* recon = getReconAlgorithm()) {
    ImageDescriptorWorld d = recon->volumeDescriptor();
    // The physical extent is taken before the dimensions change, so the coarse grid covers the
    // same volume: 256 voxels of 1 mm become 128 of 2 mm.
    Eigen::Vector3d const extent = d.size().cast<double>().cwiseProduct(d.spacing());
    d.setDimensions(kGrid, kGrid, kGrid);
    d.setSpacing(extent / kGrid);
    d.setMatrixToWorld(Eigen::Matrix4d::Identity());
    recon->setVolumeDescriptor(d, true);
  }
  syncModel();
}

AutoFocusMotionCompensationAlgorithm::~AutoFocusMotionCompensationAlgorithm() = default;

// With a null `out` this only tests the data; otherwise the caller receives a newly allocated
// object.
bool AutoFocusMotionCompensationAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!projections || !ConeBeamMetadata::get(*projections)) return false;
  if (out) *out = new AutoFocusMotionCompensationAlgorithm(*projections);
  return true;
}

void AutoFocusMotionCompensationAlgorithm::syncModel() {
  m_model.p_numControlPoints = p_numControlPoints;
  m_model.p_useLastControlPoint = p_useLastControlPoint;
  m_model.p_blockMode = p_blockMode;
  m_model.p_optimizeCPPositions = p_optimizeControlPointPosition;
}

// One flag per model parameter: the six pose flags repeated for the control points being
// optimised, then true for what remains. With 3 points and 20 parameters, 18 flags come from the
// pose selection and the last 2 are true.
std::vector<bool> AutoFocusMotionCompensationAlgorithm::selection() const {
  std::vector<bool> pose = p_poseParameterSelection;
  pose.resize(6, false);
  int const points = m_model.numberOfControlPointsToOptimize();
  std::vector<bool> sel;
  for (int c = 0; c < points; ++c) sel.insert(sel.end(), pose.begin(), pose.end());
  sel.resize(std::size_t(m_model.numberOfParameters()), true);  // free locations
  return sel;
}

void AutoFocusMotionCompensationAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(p);
  bool const notSharpness = p_mode != Sharpness3D;
  // The intensity bounds and border matter only to the sharpness score with thresholds enabled, so
  // they are hidden otherwise.
  bool const noBounds = notSharpness || !p_enableThresholds;
  p->setParamAttribute("enableThresholds", "hidden", notSharpness ? "1" : "0");
  for (char const* key : {"sharpnessMinIntensity", "sharpnessMaxIntensity", "sharpnessBorder"})
    p->setParamAttribute(key, "hidden", noBounds ? "1" : "0");
}

std::shared_ptr<Optimizer> AutoFocusMotionCompensationAlgorithm::createDefaultOptimizer() const {
  auto opt = std::make_shared<OptimizerNL>(std::max(1, m_model.numberOfParameters()), OptimizerNL::kDefaultAlgorithm);
  opt->initialStep = 0.5;
  opt->minimize = false;
  return opt;
}

// Sums how far the eight corners of a box with half-size `half` move between consecutive frames.
// It is a total, not a mean: a shift of 1 mm between two frames gives 8. Constant motion, or fewer
// than two matrices, gives 0.
double AutoFocusMotionCompensationAlgorithm::cornerMotion(std::vector<Eigen::Matrix4d> const& m,
                                                          Eigen::Vector3d const& half) {
  double p = 0;
  for (std::size_t k = 1; k < m.size(); ++k)
    for (int c = 0; c < 8; ++c) {
      // The three low bits of c pick the signs of x, y and z; c = 5 is the corner (+, -, +).
      Eigen::Vector4d const corner((c & 1 ? 1 : -1) * half.x(), (c & 2 ? 1 : -1) * half.y(), (c & 4 ? 1 : -1) * half.z(), 1);
      p += (m[k] * corner - m[k - 1] * corner).norm();
    }
  return p;
}

void AutoFocusMotionCompensationAlgorithm::compute() {
  ConeBeamMetadata* md = ConeBeamMetadata::get(projections());
  if (projections().size() == 0 || !md || !getReconAlgorithm()) {
    Log::error(kCategory, "Invalid cone-beam data configuration");
    setStatus(UnusableInput);
    return;
  }
  // The model's frame count is set in the constructor, so a projection set that has since changed
  // size is rejected here.
  if (m_model.numberOfFrames() != projections().size()) {
    Log::error(kCategory, "The motion model covers {} frames, the projections have {}", m_model.numberOfFrames(),
               projections().size());
    setStatus(UnusableInput);
    return;
  }
  syncModel();
  int const n = m_model.numberOfParameters();
  if (n < 1) {
    Log::error(kCategory, "The motion model has no free parameter");
    setStatus(UnusableInput);
    return;
  }
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  // The settings may have changed the parameter count since the optimizer was created; its
  // dimension must equal n, as must the length of the selection.
  if (opt->dimension() != n) opt->setDimension(n);
  opt->setSelection(selection());
  opt->setCostFunction(this);
  opt->setProgress(progress());
  opt->minimize = false;
  // Start from the motion the geometry holds now (none for a fresh scan).
  ConeBeamFramePars& pars = md->geometry().framePars;
  pars.resize(projections().size());
  std::vector<Eigen::Matrix4d> current(std::size_t(projections().size()));
  for (int f = 0; f < projections().size(); ++f)
    current[std::size_t(f)] = p_motionMode == RigidSourceDetector ? pars.detMatrix(f) : pars.isoMat(f);
  std::vector<double> const fitted = m_model.fit(current);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  // A fit that yields a different number of values is dropped, and the search starts from zero.
  if (int(fitted.size()) == n) x = Eigen::Map<Eigen::VectorXd const>(fitted.data(), n);
  opt->execute(x);
  double const final = evaluate(n, x.data(), nullptr);  // the best motion stays in the geometry
  // This comes after the last evaluate(), which sets the status itself and would overwrite it.
  // Cancellation takes precedence over a non-finite score.
  if (opt->runStatus() == Optimizer::Cancelled) setStatus(Cancelled);
  else if (!std::isfinite(final)) setStatus(kFailedEvaluation);
  else setStatus(Success);
}

double AutoFocusMotionCompensationAlgorithm::evaluate(int n, double const* x, double*) {
  ConeBeamMetadata* md = ConeBeamMetadata::get(projections());
  ReconstructionAlgorithm* recon = getReconAlgorithm();
  if (!md || !recon || m_model.numberOfFrames() != projections().size()) return kWorst;
  setStatus(Error);
  // Without parameters the motion in the geometry is left alone and scored as it stands.
  if (x && n > 0) {
    if (!m_model.applyParameters(n, x)) return kWorst;
    writeMotion(m_model.matrices());
  }
  // Must follow writeMotion(), so that the volume is computed with the trial motion.
  recon->compute();
  SharedImageSet* r = recon->reconstruction();
  if (recon->status() != Success || !r || r->size() == 0) {
    Log::info(kCategory, "Failed to compute CT reconstruction");
    return kWorst;
  }
  double s = 0;
  if (p_mode == IsotropicTotalVariation) {
    IsotropicTV term(*r);
    s = term.eval(*r);
  } else {
    s = GeometrySelfCalibration::sharpness(*r, p_sharpnessMinIntensity, p_sharpnessMaxIntensity, p_sharpnessBorder,
                                           p_enableThresholds);
  }
  // NaN would make the optimizer's comparisons meaningless, so it counts as a failure too.
  if (!std::isfinite(s)) return kWorst;
  // Penalises jerky motion at the corners of the reconstructed volume: a weight of 0.1 and a
  // corner path of 8 lower the score by 0.8.
  if (p_regWeight.value() != 0) s -= p_regWeight * cornerMotion(m_model.matrices(), r->get(0)->descriptor().extent() / 2);
  return s;
}

void AutoFocusMotionCompensationAlgorithm::writeMotion(std::vector<Eigen::Matrix4d> const& m) {
  ConeBeamMetadata* md = ConeBeamMetadata::get(projections());
  if (!md) return;
  ConeBeamFramePars& pars = md->geometry().framePars;
  pars.resize(projections().size());
  // Frames beyond the shorter of the two lists are left untouched.
  int const frames = std::min(int(m.size()), projections().size());
  if (p_motionMode == RigidSourceDetector) {
    for (int f = 0; f < frames; ++f) pars.setDetMatrix(f, m[std::size_t(f)]);
    return;
  }
  for (int f = 0; f < frames; ++f) pars.setIsoMatrix(f, m[std::size_t(f)]);
}

// Sets identity for all the model's frames, in the matrices that the current motion mode selects.
void AutoFocusMotionCompensationAlgorithm::resetTrajectory() {
  std::vector<Eigen::Matrix4d> const rest(std::size_t(m_model.numberOfFrames()), Eigen::Matrix4d::Identity());
  m_model.fit(rest);
  writeMotion(rest);
}

}  // namespace Tessarin::CT
