/*
 * Calibrates the parameters of a cone-beam geometry by reconstructing the volume for each trial
 * and scoring the result. The optimiser started in compute() calls evaluate(), which writes the
 * trial vector into the projections' metadata, runs the embedded reconstruction and hands the
 * volume to cost(). Depending on the mode, cost() judges the volume by itself, against the
 * measured projections or against a reference volume. The mode also decides whether the cost is
 * minimised or maximised, so the optimiser's direction and the value for a failed trial have to
 * follow it. Trials overwrite the geometry in place; the one found at construction is kept for
 * resetGeometry().
 */
#include "registration/GeometrySelfCalibration.h"

#include "Core/Log.h"
#include "Lib/DataLogger.h"
#include "Lib/DataList.h"
#include "Lib/OptimizerNL.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/IsotropicTV.h"
#include "reconstruction/L2Pow2.h"
#include "reconstruction/Solver.h"
#include "reconstruction/SparseSharedImageSet.h"

#include <cmath>
#include <limits>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT:GeometrySelfCalibration";
constexpr int kGrid = 128;
}  // namespace

GeometrySelfCalibration::GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* volume)
    : AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections), m_volume(volume) {
  // Taken before any trial can change the geometry, because evaluate() writes straight into the
  // metadata.
  if (auto const* md = ConeBeamMetadata::get(projections)) m_initialGeometry = md->geometry();
  if (ReconstructionAlgorithm* recon = getReconAlgorithm()) {
    ImageDescriptorWorld d = recon->volumeDescriptor();
    if (m_volume && m_volume->get(0)) {
      // The reconstruction takes the reference volume's grid because the 3D modes compare the two
      // volumes and cost() rejects descriptors that do not match.
      ImageDescriptor const& v = m_volume->get(0)->descriptor();
      d.setDimensions(v.size());
      d.setSpacing(v.spacing(), v.isMetric());
    } else {
      // Keeps the physical extent and changes only the sampling: 512 voxels of 0.5 cover 256,
      // which gives 128 voxels of 2.0. This bounds the work per trial, as every evaluation
      // reconstructs the volume.
      Eigen::Vector3d const extent = d.size().cast<double>().cwiseProduct(d.spacing());
      d.setDimensions(kGrid, kGrid, kGrid);
      d.setSpacing(extent / kGrid);
    }
    d.setMatrixToWorld(Eigen::Matrix4d::Identity());
    recon->setVolumeDescriptor(d, true);
    if (recon->solver()) recon->solver()->forcePositivity = true;
  }
  // The modes that need a reference volume are offered only when there is one. compute() checks
  // again, since the parameter can be set without regard to this list.
  p_mode.setAttribute("values", m_volume ? "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D"
                                         : "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D");
  p_mode.setParamType(8);
  m_similarity.setPatchSize(9, 1, 0);
}

GeometrySelfCalibration::~GeometrySelfCalibration() = default;

// Accepts projections with cone-beam metadata, alone or with a CT volume as the second item; a
// second item of another kind is refused rather than ignored. With a null out this is a pure test
// and nothing is created.
bool GeometrySelfCalibration::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  SharedImageSet* volume = data.getImage(Data::VOLUME, Data::CT);
  if (!projections || !ConeBeamMetadata::get(*projections)) return false;
  if (data.size() == 2 && !volume) return false;
  if (out) *out = new GeometrySelfCalibration(*projections, data.size() == 2 ? volume : nullptr);
  return true;
}

void GeometrySelfCalibration::configure(Properties const* p) {
  if (!p) return;
  AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configure(p);
  // The mode may just have changed, so the direction is set again after the base class has read
  // its keys.
  if (auto opt = optimizer()) opt->minimize = minimises(p_mode);
}

void GeometrySelfCalibration::configuration(Properties* p) const {
  if (!p) return;
  AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(p);
  bool const thresholds = p_enableThresholds;
  p->setParamAttribute("sharpnessMinIntensity", "hidden", thresholds ? "false" : "true");
  p->setParamAttribute("sharpnessMaxIntensity", "hidden", thresholds ? "false" : "true");
}

std::shared_ptr<Optimizer> GeometrySelfCalibration::createDefaultOptimizer() const {
  Log::info(kCategory, "Initialize default optimizer");
  std::vector<std::string> names;
  for (int i = 0; i < ConeBeamGeometry::numPars(); ++i) names.emplace_back(ConeBeamGeometry::parName(i));
  auto opt = std::make_shared<OptimizerNL>(ConeBeamGeometry::numPars(), OptimizerNL::kDefaultAlgorithm, nullptr, names);
  opt->initialStep = 1.0;
  opt->minimize = minimises(p_mode);
  // Five geometry parameters are selected by default. The indices count in the order of
  // ConeBeamGeometry::parName, and the vector keeps its full length, so evaluate() still receives
  // the unselected values too.
  std::vector<bool> sel(std::size_t(ConeBeamGeometry::numPars()), false);
  for (int i : {4, 5, 6, 15, 16}) sel[std::size_t(i)] = true;
  opt->setSelection(sel);
  return opt;
}

// Score of a failed trial: plus infinity when minimising, minus infinity when maximising, so that
// any finite score beats it.
double GeometrySelfCalibration::worst() const {
  return minimises(p_mode) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

void GeometrySelfCalibration::compute() {
  ConeBeamMetadata* md = ConeBeamMetadata::get(projections());
  if (projections().size() == 0 || !md || !getReconAlgorithm()) {
    Log::error(kCategory, "Invalid cone-beam data configuration");
    setStatus(UnusableInput);
    return;
  }
  Mode const mode = p_mode;
  if ((mode == LocalNCC3D || mode == Residual3D) && !m_volume) {
    Log::error(kCategory, "The mode needs a reference volume as second input");
    setStatus(UnusableInput);
    return;
  }
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  opt->setCostFunction(this);
  opt->setProgress(progress());
  opt->minimize = minimises(mode);
  // Constructing a VectorXd from the map copies the values, so the optimiser works on its own
  // vector and the geometry changes only through evaluate().
  Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd>(md->geometry().parameters(), ConeBeamGeometry::numPars());
  opt->execute(x);
  // Leave the best vector in the geometry (not the last trial) and the reconstruction that goes with it.
  double const final = evaluate(int(x.size()), x.data(), nullptr);
  // The status must be set after the last evaluate(), which leaves it at Error. Cancellation is
  // tested first, so a cancelled run reports that even if its final score is infinite.
  if (opt->runStatus() == Optimizer::Cancelled) setStatus(Cancelled);
  else if (!std::isfinite(final)) setStatus(kFailedEvaluation);
  else setStatus(Success);
}

// Scores one parameter vector. The gradient argument is ignored, so an optimiser that relies on
// derivatives gets none from here. A null x scores the geometry as it stands, and a vector shorter
// than the geometry replaces just its leading values.
double GeometrySelfCalibration::evaluate(int n, double const* x, double*) {
  ConeBeamMetadata* md = ConeBeamMetadata::get(projections());
  ReconstructionAlgorithm* recon = getReconAlgorithm();
  if (projections().size() == 0 || !md || !recon) return worst();
  setStatus(Error);
  if (x && n > 0) std::copy(x, x + std::min(n, ConeBeamGeometry::numPars()), md->geometry().parameters());
  recon->compute();
  SharedImageSet* r = recon->reconstruction();
  if (recon->status() != Success || !r || r->size() == 0) {
    Log::info(kCategory, "Failed to compute CT reconstruction");
    return worst();
  }
  return cost(*r);
}

double GeometrySelfCalibration::cost(SharedImageSet const& r) {
  SharedImageSet& p = projections();
  switch (p_mode.value()) {
    case Residual2D: {
      L2Pow2 term(std::make_unique<GlCBCTProjector>(r, p), &p);
      double const v = term.eval(r);
      // A NaN would compare false with every other score, so non-finite results are turned into
      // the worst score.
      return std::isfinite(v) ? v : worst();
    }
    case Sharpness3D:
      return sharpness(r, p_sharpnessMinIntensity, p_sharpnessMaxIntensity, p_sharpnessBorder, p_enableThresholds);
    case IsotropicTotalVariation: {
      IsotropicTV term(r);
      double const v = term.eval(r);
      return std::isfinite(v) ? v : worst();
    }
    case LocalNCC2D: {
      // The forward projections go into a separate single-channel float set, which leaves the
      // measured frames untouched.
      auto fp = detail::cloneContainer(p, PixelType::Float, 1);
      GlCBCTProjector A(r, p);
      if (!fp || A.apply(r, *fp, nullptr) != CT::Success) {
        Log::error(kCategory, "Failed to compute forward projections");
        return worst();
      }
      Selection sel = p.selection();
      if (sel.isNone()) sel.setAll(p.size());
      double sum = 0;
      int count = 0;
      m_similarity.setPatchSize(9, 1, 0);
      for (int i : sel.indices(p.size(), Selection::EmptyIsAll)) {
        m_similarity.setImage1(nullptr);
        m_similarity.setImage2(nullptr);
        if (!m_similarity.setImage1(fp->get(i))) {
          Log::error(kCategory, "Unable to set image 1 in similarity measure");
          continue;
        }
        if (!m_similarity.setImage2(p.get(i))) {
          Log::error(kCategory, "Unable to set image 2 in similarity measure");
          continue;
        }
        double v = 0;
        // A frame that cannot be compared is left out of the mean instead of failing the trial: if
        // 3 of 4 frames succeed, the sum is divided by 3. The worst score is returned only when
        // none succeeds.
        if (m_similarity.compute(&v)) sum += v, ++count;
      }
      // fp is local to this case, so the measure must let go of its frames before the set is
      // destroyed.
      m_similarity.setImage1(nullptr);
      m_similarity.setImage2(nullptr);
      if (p_debugMode) DataLogger::addImage(*fp, "DRR");
      return count > 0 ? sum / count : worst();
    }
    case LocalNCC3D:
    case Residual3D: {
      if (!m_volume || !m_volume->get(0) || !m_volume->get(0)->descriptor().isApprox(r.get(0)->descriptor(), 113)) {
        Log::warn(kCategory, "{}", p_mode == LocalNCC3D ? "Volumes not compatible" : "Volumes are not compatible");
        return worst();
      }
      if (p_mode == Residual3D) {
        // With no projector the term compares the reconstruction directly with the reference
        // volume.
        L2Pow2 term(nullptr, m_volume);
        double const v = term.eval(r);
        return std::isfinite(v) ? v : worst();
      }
      m_similarity.setPatchSize(9, 1, 0);
      m_similarity.enableMasks(false);
      bool const ok = m_similarity.setImage1(r.get(0)) && m_similarity.setImage2(m_volume->get(0));
      double v = 0;
      if (!ok || !m_similarity.compute(&v)) v = worst();
      m_similarity.setImage1(nullptr);
      m_similarity.setImage2(nullptr);
      return v;
    }
  }
  return worst();
}

// Mean squared gradient per voxel from central differences, in intensity per voxel step without
// regard to spacing. Neighbours of 10 and 14 along x give gx = 2 and add 4 to the sum. Images
// without CPU pixels are skipped, and the rest are pooled by voxel count.
double GeometrySelfCalibration::sharpness(SharedImageSet const& r, double minI, double maxI, double border,
                                          bool thresholds) {
  double sum = 0;
  long count = 0;
  for (int k = 0; k < r.size(); ++k) {
    MemImage const* m = r.mem(k);
    if (!m) continue;
    int const W = m->width(), H = m->height(), D = m->slices();
    // The margin is a fraction of each dimension: 0.1 of 128 skips 12 voxels on both sides. It is
    // at least 1 because the differences read x - 1 and x + 1. Volumes of one or two slices get no
    // z margin and no z gradient, otherwise no voxel would be left.
    int const bx = std::max(1, int(border * W)), by = std::max(1, int(border * H)), bz = D > 2 ? std::max(1, int(border * D)) : 0;
    for (int z = bz; z < D - bz; ++z)
      for (int y = by; y < H - by; ++y)
        for (int x = bx; x < W - bx; ++x) {
          double const v = m->valueAt(x, y, z);
          // The thresholds test the centre voxel alone; its neighbours enter the differences
          // whatever their intensity.
          if (thresholds && (v < minI || v > maxI)) continue;
          double const gx = (m->valueAt(x + 1, y, z) - m->valueAt(x - 1, y, z)) / 2;
          double const gy = (m->valueAt(x, y + 1, z) - m->valueAt(x, y - 1, z)) / 2;
          double const gz = D > 2 ? (m->valueAt(x, y, z + 1) - m->valueAt(x, y, z - 1)) / 2 : 0.0;
          sum += gx * gx + gy * gy + gz * gz;
          ++count;
        }
  }
  // Zero when no voxel counts, for instance with a border of 0.5 or thresholds that exclude
  // everything.
  return count > 0 ? sum / double(count) : 0.0;
}

// Restores the geometry only; the last reconstruction stays until the next evaluation.
void GeometrySelfCalibration::resetGeometry() {
  if (projections().size() == 0) {
    Log::error(kCategory, "Invalid cone-beam data configuration");
    return;
  }
  if (auto* md = ConeBeamMetadata::get(projections())) md->geometry() = m_initialGeometry;
}

}  // namespace Tessarin::CT
