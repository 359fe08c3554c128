// C-arm geometry from the private positioning attributes of the "Ziehm" profile.
#include "io/dicom/XrayPositioning.h"

#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/ImageProcessing.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryUtils.h"
#include "geometry/StandardProjectionGeometries.h"

#include <array>
#include <sstream>

namespace Tessarin::CT {

namespace {

// Both sides together take 32 pixels off each axis, so a frame of 1024 columns keeps 992.
constexpr int kBorder = 16;  // pixels cut from every side of the frames

template <typename T>
T readNumber(std::istringstream& in, std::string const& text) {
  // Reading a number up to the end of the text sets the stream's end flag; without clear() the
  // next read from the shared stream would fail.
  in.clear();
  in.str(text);
  // Empty text leaves the initial zero in place, and characters after the number are ignored.
  T v{};
  in >> v;
  return v;
}

/// Grows a per-frame matrix list to n entries (identity) so that frame i owns entry i.
void ensureSize(std::vector<Eigen::Matrix4d>& list, size_t n) {
  // Never shrinks the list, so entries of frames already loaded stay.
  if (list.size() < n) list.resize(n, Eigen::Matrix4d::Identity());
}

}  // namespace

// Takes the first source that applies: the image-spot item of this frame, the corner list with the
// source position, then the RFD attributes. The first two yield five points for ziehmProjection;
// the RFD branch sets only scalar geometry values and stores no matrix. A frame past the end of
// the image-spot sequence falls through to the later sources.
void XrayPositioning::ziehmFrameStep(SharedImageSet& set, int frame, ConeBeamGeometry& g) {
  SharedImage const* image = set.get(frame);
  if (!image) return;
  int const w = image->descriptor().width(), h = image->descriptor().height();
  std::vector<Eigen::Vector3d> pts;  // P0, P1, P2, P3, S
  if (frame >= 0 && static_cast<size_t>(frame) < imageSpotPositions.size()) {
    // The size is set only at frame 0 and read back from the geometry by later frames, so frame 0
    // has to be loaded first.
    if (frame == 0 && detectorElementSpacing.isValid())
      setDetectorSizeFromSpacing(g, detectorElementSpacing.value(), w, h);
    double const sx = g.detSizeX, sy = g.detSizeY;
    auto const* item = imageSpotPositions[static_cast<size_t>(frame)];
    std::vector<double> const spot = item->spotPosition.value();
    std::vector<double> const pose = item->imagePose.value();
    if (item->spotPosition.isValid() && item->imagePose.isValid() && spot.size() >= 3 && pose.size() == 16) {
      Eigen::Matrix4d M;
      // Filled element by element because the attribute is stored row by row, while Eigen stores
      // matrices by column unless told otherwise.
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) M(r, c) = pose[static_cast<size_t>(4 * r + c)];
      // The corners lie in the plane z = 0 of the pose. The fourth coordinate is dropped without a
      // division, so the pose is taken as affine. eval() makes a real vector; without it the
      // returned expression would refer to temporaries that are gone.
      auto corner = [&](double x, double y) { return (M * Eigen::Vector4d(x, y, 0, 1)).head<3>().eval(); };
      pts = {corner(-sx / 2, sy / 2), corner(-sx / 2, -sy / 2), corner(sx / 2, sy / 2), corner(sx / 2, -sy / 2),
             Eigen::Vector3d(spot[0], spot[1], spot[2])};
      // This stays on for the rest of the import, including later frames whose own item is
      // unusable.
      m_flipAndCrop = true;
    } else {
      // An unusable item still gets a camera: a centred detector at z = 100 and the source at z =
      // -100, 200 apart.
      pts = {{-sx / 2, sy / 2, 100}, {-sx / 2, -sy / 2, 100}, {sx / 2, sy / 2, 100}, {sx / 2, -sy / 2, 100},
             {0, 0, -100}};
    }
  } else if (detectorCorners.isValid() && sourcePosition.isValid()) {
    if (frame == 0) Log::debug("DICOM", "Loading Ziehm private tags");
    std::vector<double> v = detectorCorners.value();
    std::vector<double> const src = sourcePosition.value();
    v.insert(v.end(), src.begin(), src.end());
    // With twelve corner numbers followed by three for the source, the triples start at 0, 3, 6, 9
    // and 12, which puts the source last, where ziehmProjection expects it. Every frame gets the
    // same points.
    for (size_t k = 0; k < 5; ++k) pts.emplace_back(v[3 * k], v[3 * k + 1], v[3 * k + 2]);
  } else {
    // All ten attributes are needed; if one is invalid, the frame gets no geometry here.
    bool const rfd = rfdPixelSpacing.isValid() && rfdFirstColumn.isValid() && rfdLastColumn.isValid() &&
                     rfdFirstRow.isValid() && rfdLastRow.isValid() && rfdDetectorOffset.isValid() &&
                     rfdVolumeRotation.isValid() && rfdStartAngle.isValid() && rfdVolumeOffsetX.isValid() &&
                     rfdVolumeOffsetY.isValid();
    if (rfd) rfdStep(g);
    return;
  }
  ziehmProjection(set, frame, g, pts);
}

// Computes the camera from the corners p[0] to p[3] and the source p[4], then crops and mirrors
// the image to match it. Both early error returns come before any change to the image or the
// matrices.
void XrayPositioning::ziehmProjection(SharedImageSet& set, int frame, ConeBeamGeometry& g,
                                      std::vector<Eigen::Vector3d> const& p) {
  MemImage* mem = set.mem(frame);
  int const w = set.get(frame)->descriptor().width(), h = set.get(frame)->descriptor().height();
  // Applies even when cropping is off. At 32 pixels the remaining share of the axis would be 1 -
  // 32 / 32 = 0, an empty detector.
  if (w <= 2 * kBorder || h <= 2 * kBorder) {
    registerError(Dicom::Error(Dicom::Error::InvalidValue, Dicom::Error::ValueProblem,
                               "Frame " + std::to_string(frame) + " is too small for the detector border"));
    return;
  }
  // The camera is that of the frame as it is stored: the whole frame, or with flip-and-crop the frame less its
  // border (the border shrinks the detector by its share of each axis: width for u, height for v), mirrored
  // left-right, so that the corners trade places along the rows.
  bool const cropAndMirror = m_flipAndCrop && mem;
  // For 1024 columns fx is 1 - 32 / 1024 = 0.96875.
  double const fx = 1.0 - 2.0 * kBorder / w, fy = 1.0 - 2.0 * kBorder / h;
  std::array<Eigen::Vector3d, 4> corners = GeometryUtils::detectorCornersInPixelOrder(p[0], p[1], p[2], p[3]);
  if (cropAndMirror) {
    GeometryUtils::shrinkDetectorCorners(corners, fx, fy);
    corners = {corners[1], corners[0], corners[3], corners[2]};
  }
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  if (!ProjectiveGeometry::computeProjectionMatrix(p[4], corners[0], corners[1], corners[2], corners[3], 1, 1, K, R,
                                                   t)) {
    registerError(Dicom::Error(Dicom::Error::InvalidValue, Dicom::Error::ValueProblem,
                               "Detector corners and source of frame " + std::to_string(frame) +
                                   " describe no projection"));
    return;
  }
  Eigen::Matrix4d P, MV;
  ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, 1, 1, 10, 10000, P, MV, false);
  // Also covers a frame index at or beyond the set's size, so the two writes below stay within the
  // lists.
  size_t const n = static_cast<size_t>(std::max(set.size(), frame + 1));
  ensureSize(g.projectionMatrices, n);
  ensureSize(g.modelViewMatrices, n);
  g.projectionMatrices[static_cast<size_t>(frame)] = P;
  g.modelViewMatrices[static_cast<size_t>(frame)] = MV;
  if (frame == 0) {
    g.reconRotX = -90;
    g.reconRotY = -90;
  }
  // The same condition as cropAndMirror, so the camera and the pixels are either both changed or
  // both left alone.
  if (!m_flipAndCrop || !mem) return;
  if (frame == 0) Log::info("DICOM", "Cropping and flipping Ziehm ConeBeamData");
  auto cropped = ImageProcessing::createCropped(*mem, Eigen::Vector3i(w - 2 * kBorder, h - 2 * kBorder, mem->slices()),
                                                Eigen::Vector3i(kBorder, kBorder, -1));
  if (!cropped) return;
  ImageProcessing::computeFlipped(*cropped, ImageProcessing::AxisX);
  auto replacement = std::make_shared<SharedImage>(std::move(cropped));
  replacement->setMatrixToWorld(set.get(frame)->matrixToWorld());
  set.replace(frame, replacement);
  // Image-spot corners are computed from detSizeX and detSizeY at each frame, so shrinking the
  // size before the last frame would shrink the following detectors twice. A width of 300 with fx
  // = 0.96875 ends as 290.625.
  if (frame == set.size() - 1) {
    g.detSizeX *= fx;
    g.detSizeY *= fy;
  }
}

// Each field is assigned, not accumulated, so running this again for every frame gives the same
// result.
void XrayPositioning::rfdStep(ConeBeamGeometry& g) {
  Log::info("CT.DicomConeBeamIOD", "RFD system detected");
  std::istringstream in;
  int const columns = readNumber<int>(in, rfdLastColumn.value()) - readNumber<int>(in, rfdFirstColumn.value());
  int const rows = readNumber<int>(in, rfdLastRow.value()) - readNumber<int>(in, rfdFirstRow.value());
  Eigen::Vector2d const spacing = rfdPixelSpacing.value();
  g.detSizeX = spacing[0] * columns;
  g.detSizeY = spacing[1] * rows;
  // A fixed distance, not read from any attribute.
  g.sourcePatDistance = 590;
  g.detOffsetX = readNumber<double>(in, rfdDetectorOffset.value());
  g.reconRotX = readNumber<double>(in, rfdVolumeRotation.value());
  // The start angle changes sign, so "15" becomes -15; the X offset below is negated as well, the
  // Y offset is not.
  g.angleStart = -readNumber<double>(in, rfdStartAngle.value());
  g.reconOffsetY = readNumber<double>(in, rfdVolumeOffsetY.value());
  g.reconOffsetX = -readNumber<double>(in, rfdVolumeOffsetX.value());
}

void XrayPositioning::ziehmFinalStep(ConeBeamMetadata& meta, ConeBeamGeometry& g) {
  // Device values need both the corner list and the source position; an object with only
  // image-spot items or RFD attributes leaves here unchanged.
  if (!detectorCorners.isValid() || !sourcePosition.isValid()) return;
  SpecificProjectionGeometries::ZiehmCArm::applyDeviceValues(meta, g);
}

}  // namespace Tessarin::CT
