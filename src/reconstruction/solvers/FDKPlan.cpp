#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "reconstruction/LinearResidual.h"

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {

using namespace fdk;

namespace {

std::vector<int> selectedFrames(SharedImageSet const& b) {
  std::vector<int> frames;
  for (int i = 0; i < b.size(); ++i)
    if (b.selection().isSelected(i, Selection::EmptyIsAll)) frames.push_back(i);
  return frames;
}

// Subsets of `o` consecutive frame indices, each holding the selected frames among them; empty ones left out.
std::vector<std::vector<int>> subsets(std::vector<int> const& frames, int count, int o) {
  std::vector<std::vector<int>> blocks(std::size_t((count + o - 1) / o));
  for (int f : frames) blocks[std::size_t(f / o)].push_back(f);
  std::erase_if(blocks, [](auto const& b) { return b.empty(); });
  return blocks;
}

// Columns added left and right of every filtered frame. With offset-detector weights the detector is made
// symmetric about where the rotation axis projects: the ramp-filtered rows do not end at the short edge, and
// the backprojection must see what they spill beyond it, or the region only the long side covers comes out
// too bright. Every form of geometry (parametric, matrices, frame components) describes the wider detector.
std::pair<int, int> offsetPadding(SharedImageSet const& b, Weights::ScanFrames const& scan,
                                  std::vector<int> const& frames, int weights) {
  auto const* meta = ConeBeamMetadata::get(b);
  if (!(weights & FDK::Wang) || !meta || frames.empty() || scan.axisU.size() != std::size_t(b.size())) return {0, 0};
  int const W = b.get(frames[0])->descriptor().width();
  double mean = 0, widest = 0;
  for (int f : frames) {
    double const u = std::clamp(scan.axisU[std::size_t(f)], 0.0, 1.0);
    mean += u;
    widest = std::max(widest, std::abs(2.0 * u - 1.0) * W);
  }
  mean /= double(frames.size());
  int const pad = std::min(int(std::ceil(widest - 1e-6)), 4 * W);
  if (pad <= 0) return {0, 0};
  return mean < 0.5 ? std::make_pair(pad, 0) : std::make_pair(0, pad);
}

// Columns the filtered frames reach beyond the detector on each side so that every voxel of x projects onto
// them (at most W a side). The ramp filter spills negative tails past the detector's edges; a voxel outside
// the field of view that misses a view's detector lacks exactly that view's share of them, and the shares it
// does get from the other views sum to a positive haze where the truth is 0. The filter
// treats the samples beyond the edges as zeros, so its values there are the same ones the detector would
// have measured of an object that it covers.
std::pair<int, int> fieldPadding(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames,
                                 int W) {
  double left = 0, right = 0;
  for (int k = 0; k < x.size(); ++k) {
    if (!x.get(k)) continue;
    Eigen::Matrix4d const toWorld = x.get(k)->textureToWorldMatrix();
    for (int f : frames) {
      auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
      if (!P) return {0, 0};
      for (int c = 0; c < 8; ++c) {
        Eigen::Vector4d const h = *P * Eigen::Vector4d(c & 1, (c >> 1) & 1, (c >> 2) & 1, 1);
        if (!(h.w() > 0)) return {W, W};  // the volume reaches behind the source
        double const u = h.x() / h.w() * W;
        left = std::max(left, -u);
        right = std::max(right, u - W);
      }
    }
  }
  // One column more for the interpolation at the last one.
  auto const columns = [W](double d) { return d > 0 ? std::min(W, int(std::ceil(d)) + 1) : 0; };
  return {columns(left), columns(right)};
}

// A warning when the rotation axis projects off the detector's middle (a displaced detector, or a source
// beside the central ray) and no offset-detector weights are asked for: the region only the long side covers
// is measured once and comes out too bright.
// Where the rotation axis projects on average (texture x), 0.5 without frames.
double meanAxisU(Weights::ScanFrames const& scan, std::vector<int> const& frames) {
  if (frames.empty() || scan.axisU.empty()) return 0.5;
  double mean = 0;
  for (int f : frames) mean += scan.axisU[std::size_t(std::min(f, int(scan.axisU.size()) - 1))];
  return mean / double(frames.size());
}

void warnDisplacedDetector(Weights::ScanFrames const& scan, std::vector<int> const& frames, int weights) {
  if (frames.empty() || scan.axisU.empty()) return;
  double const mean = meanAxisU(scan, frames);
  if (std::abs(mean - 0.5) <= 0.05) return;
  if (weights & FDK::Wang) {
    // The lines that only the long side sees are measured once per turn, so a shorter scan misses some.
    int const n = int(scan.viewAngles.size());
    double const range = std::abs(scan.angleRange);
    if (n > 1 && range + range / (n - 1) < 359.0)
      Log::warn(kCategory, "The detector is displaced by {:.0f}% of its width and the scan covers {:.0f} degrees: "
                "the part of the volume only one side of the detector covers is seen over part of a turn and "
                "comes out wrong. A displaced detector needs a full turn.", std::abs(mean - 0.5) * 100.0, range);
    return;
  }
  Log::warn(kCategory, "The detector is displaced by {:.0f}% of its width from the central ray: the part of the "
            "volume only one side of it covers comes out too bright. Set \"additionalWeights\" to Wang (2) or "
            "Parker+Wang (3).", std::abs(mean - 0.5) * 100.0);
}

// A warning when the frames do not close a turn and no short-scan weights are asked for: the lines measured
// twice count double, those measured once single, and the volume comes out wrong.
void warnShortScan(Weights::ScanFrames const& scan, std::vector<int> const& frames, bool fullTurn, int weights) {
  if (weights & FDK::Parker || frames.size() < 3 || fullTurn) return;
  double lowest = 1e300, highest = -1e300;
  for (int f : frames) {
    if (std::size_t(f) >= scan.viewAngles.size()) return;
    lowest = std::min(lowest, scan.viewAngles[std::size_t(f)]);
    highest = std::max(highest, scan.viewAngles[std::size_t(f)]);
  }
  Log::warn(kCategory, "The scan covers {:.0f} degrees, less than a full turn: the lines it measures twice count "
            "double and the volume comes out wrong. Set \"additionalWeights\" to Parker (1) or Parker+Wang (3).",
            (highest - lowest) * 180.0 / kPi);
}

// Short-scan weights spread each line over the angle the scan covers: over no angle (every frame seen from one
// direction) every weight is 0 and the volume would come out empty. True when that is so (logged).
bool refuseShortScanWeightsWithoutAngle(Weights::ScanFrames const& scan, std::vector<int> const& frames, int weights) {
  if (!(weights & FDK::Parker) || frames.empty()) return false;
  double lowest = 1e300, highest = -1e300;
  for (int f : frames) {
    if (std::size_t(f) >= scan.viewAngles.size()) return false;
    lowest = std::min(lowest, scan.viewAngles[std::size_t(f)]);
    highest = std::max(highest, scan.viewAngles[std::size_t(f)]);
  }
  if (highest - lowest > 1e-9) return false;
  Log::error(kCategory, "The {} selected frames are all seen from one direction: the scan covers no angle, and "
             "short-scan weights (\"additionalWeights\" {}) over it are all 0. Nothing reconstructed: give a scan "
             "over an angle, or \"additionalWeights\" None (0) or Wang (2).",
             frames.size(), weights);
  return true;
}

}  // namespace

namespace fdk {

// Whether every voxel of x projects onto every frame, the frames `left` and `right` columns wider than b's
// (`width` wide): the box's eight corners do (a projection keeps the box's points between its corners' on
// each side of a plane through the source), with the flat detector the check assumes and no deformation.
bool seenByEveryFrame(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames, int width,
                      int left, int right) {
  double const margin = 1e-4;
  return everyFrameAndCorner(b, x, frames, [&](Eigen::Matrix4d const&, Eigen::Vector4d const& h) {
    double const u = h.x() / h.w(), v = h.y() / h.w();
    return u >= margin - double(left) / width && u <= 1.0 + double(right) / width - margin && v >= margin &&
           v <= 1.0 - margin;
  });
}

// The grid's and the detector's scale, the normaliser's kind where the frames alone decide it, the update's
// factor U and the blocks of frames.
Status planScale(Plan& p) {
  SharedImageSet const& b = *p.b;
  SharedImageSet const& x = *p.x;
  // The adjoint weighs every ray by the voxel volume over the detector pixel's area at the voxel: at the
  // iso-centre a gain of (voxel volume) / (magnified pixel area). The normalisation divides it out; without
  // it the sum is scaled back here, so the volume does not depend on the voxel and pixel sizes.
  p.voxel = x.get(0)->descriptor().spacing();
  p.pixelArea = p.s * p.pitchY * (p.s / p.pitchX);
  p.channels = x.get(0)->descriptor().channels();
  // Without redundancy weights D is A^T 1 over the frames' own detector: the GPU projector adds it up in the
  // passes of the backprojection below, which costs one addition per voxel and frame instead of a second
  // backprojection.
  // Without redundancy weights the padding only widens the frames to the volume's reach: D counts it as the
  // frames' own, as a detector that wide would.
  // Uneven steps weigh the frames by their angular shares, which a count of views cannot follow: such a scan's D
  // is the angle each frame's share subtends at the voxel instead, over the same padded frames.
  p.angularCount = p.normalize && p.gl && p.weights == FDK::None && !p.shares->empty();
  p.fused = p.normalize && p.gl && p.weights == FDK::None && p.channels == 1 && !p.angularCount;
  p.countWeight = p.voxel.prod() / p.pixelArea;
  // A volume that every frame sees whole would be counted N times in every voxel: the normalisation is then
  // the scale without it, and neither D nor its pass is needed. So with redundancy weights, whose backprojection
  // over the frames' own detector then is what their identity gives every voxel (conjugate rays sum to 1).
  p.seenWhole = p.normalize &&
                (p.fused || p.angularCount ? seenByEveryFrame(b, x, p.frames, p.frameDesc.width(), p.padLeft, p.padRight)
                                           : p.weights != FDK::None && seenByEveryFrame(b, x, p.frames, p.frameDesc.width(), 0, 0));
  double const gain = p.normalize && !p.seenWhole ? 1.0 : p.pixelArea / (p.voxel.x() * p.voxel.y() * p.voxel.z());
  // pi / N is half the angular step of a full circle: every ray is measured twice. Redundancy weights make
  // every ray count once, so the step is the scan's own (range / (frames - 1) over the whole set, or the mean
  // angular share of an uneven scan).
  double step = kPi / p.N;
  if (p.weights != FDK::None && (!p.normalize || p.seenWhole) && b.size() > 1)
    step = !p.shares->empty() ? p.meanShare
                              : std::abs(p.trajectory.angleRange) * kPi / 180.0 / (b.size() - 1) * b.size() / p.N;
  p.U = step * gain;
  int const o = p.wholeSet() ? b.size() : std::min(p.subsetSize, b.size());
  p.blocks = subsets(p.frames, b.size(), o);
  return Success;
}

}  // namespace fdk

Status FDK::planPasses(Plan& p) {
  // Checks, all before anything is computed.
  auto const* A = m_residual ? dynamic_cast<CBCTProjector const*>(m_residual->A()) : nullptr;
  if (!A || !m_residual->b()) {
    Log::error(kCategory, "Problem not suitable for FDK.");
    return WrongInput;
  }
  p.A = A;
  p.gl = dynamic_cast<GlCBCTProjector const*>(A);
  p.b = m_residual->b();
  SharedImageSet const& b = *p.b;
  SharedImageSet& x = problem().currentSolution();
  p.x = &x;
  if (!Utils::isConeBeamData(b) || b.size() == 0) {
    Log::error(kCategory, "Input to FDK solver must have ConeBeamData type");
    return WrongInput;
  }
  if (x.size() == 0 || !x.get(0)) {
    Log::error(kCategory, "Problem not suitable for FDK.");
    return WrongInput;
  }
  p.weights = p_additionalWeights.value();
  if (p.weights < None || p.weights > ParkerWang) {
    Log::error(kCategory, "Invalid additional weights {}", p.weights);
    return WrongInput;
  }
  p.normalize = p_normalize.value();
  p.subsetSize = p_subsetSize.value();
  p.frames = selectedFrames(b);
  p.N = static_cast<int>(p.frames.size());
  if (p.N == 0) {
    Log::error(kCategory, "No projection selected");
    return WrongInput;
  }
  p.frameDesc = b.get(p.frames[0])->descriptor();
  for (int f : p.frames)
    if (b.get(f)->descriptor().width() != p.frameDesc.width() || b.get(f)->descriptor().height() != p.frameDesc.height()) {
      Log::error(kCategory, "Projection frames differ in size");
      return WrongInput;
    }
  p.W = p.frameDesc.width();

  // The detector pixel magnified to the iso-centre, from the geometry the projector uses (parametric, matrices or
  // frame components alike).
  p.trajectory = Weights::trajectory(b);
  Weights::FrameValues const detector = Weights::frameValues(b, p.frames[0]);
  p.pitchX = detector.width > 0 ? detector.width / p.frameDesc.width() : p.frameDesc.spacing().x();
  p.pitchY = detector.height > 0 ? detector.height / p.frameDesc.height() : p.frameDesc.spacing().y();
  double const sdd = p.trajectory.sourceDetDistance;
  p.s = sdd != 0 ? p.pitchX * p.trajectory.sourcePatDistance / sdd : 0.0;
  p.scan = Weights::scanFrames(b);
  warnDisplacedDetector(p.scan, p.frames, p.weights);
  // Every frame weighs by its angular share about the axis: uneven steps count as the angles they cover.
  p.shares = std::make_shared<std::vector<double> const>(Weights::angularShares(p.scan, p.frames, &p.fullTurn,
                                                                                 &p.meanShare));
  warnShortScan(p.scan, p.frames, p.fullTurn, p.weights);
  if (refuseShortScanWeightsWithoutAngle(p.scan, p.frames, p.weights)) return WrongInput;
  // A curved detector is not padded: its columns lie on a cylinder whose offsets the padding would have to move
  // with the frame, and the reach is measured with the flat matrix.
  auto const* detectorProps = DetectorPropertiesDataComponent::get(b);
  bool const curved = detectorProps && detectorProps->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
  auto const [offsetLeft, offsetRight] = curved ? std::pair(0, 0) : offsetPadding(b, p.scan, p.frames, p.weights);
  auto const [fieldLeft, fieldRight] = curved ? std::pair(0, 0) : fieldPadding(b, x, p.frames, p.frameDesc.width());
  p.padLeft = std::max(offsetLeft, fieldLeft);
  p.padRight = std::max(offsetRight, fieldRight);
  // A scan short of a turn measures the lines beyond a detector edge that cuts the object off by no other view
  // (those of a displaced detector's short edge mostly): the filter ringing on the step there gave a bright ring
  // of up to three times the object's value, with or without normalisation. The row's edge value fades out beyond
  // it instead, over a quarter of the detector's width, whatever the padding (which only decides how much of the
  // filtered rows the backprojection sees). Over a full turn the conjugate views measure those lines, and the
  // faded values would count them twice.
  m_convolution.setPadding(p.padLeft, p.padRight);
  m_convolution.setEdgeFade(p.fullTurn ? 0 : std::max(1, p.frameDesc.width() / 4));
  return Success;
}

}  // namespace Tessarin::CT
