// Helical CT projection data: geometry from the private projection-data attributes (focal-centre position in
// cylindrical coordinates, detector spacings, shape and central element, source shifts). Sums and products of
// these single-precision inputs are evaluated in float, as the format defines them.
#include "io/dicom/XrayPositioning.h"

#include "Core/Log.h"
#include "Lib/ImageProcessing.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/DetectorPropertiesDataComponent.h"

#include <cmath>
#include <cstring>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.DicomConeBeamIOD";

/// The k-th little-endian float of a value of exactly `count` floats; 0 otherwise.
float floatAt(Dicom::Element<Dicom::Bytes> const& e, size_t count, size_t k, bool* ok = nullptr) {
  Dicom::Bytes const b = e.value();
  // The length has to match exactly: with count 2 the value must hold 8 bytes, and k = 1 then
  // reads bytes 4 to 7. A shorter or longer value counts as absent and is never read in part.
  bool const good = e.isValid() && b.size() == 4 * count;
  if (ok) *ok = good;
  if (!good) return 0.0f;
  float v;
  // Copying the bytes avoids reading a float through a pointer that may be misaligned. Nothing is
  // swapped, so this relies on a little-endian host.
  std::memcpy(&v, b.data() + 4 * k, 4);
  return v;
}

std::string shapeText(Dicom::Bytes const& b) {
  std::string s(b.begin(), b.end());
  // Byte values are padded to even length with NUL; blanks and line ends are not part of the word either.
  char const* pad = " \t\f\v\r\n";
  auto isPad = [&](char c) { return c == '\0' || std::strchr(pad, c) != nullptr; };
  while (!s.empty() && isPad(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isPad(s[i])) ++i;
  // Text made only of padding is already empty here, so the result is "", which the caller reports
  // as an unknown shape.
  return s.substr(i);
}

}  // namespace

// Turns the stored image first, then derives this frame's projection, isocentre and model-view
// matrices from the turned size. The turned image stays in the set even when the geometry is
// refused further down.
void XrayPositioning::helicalFrameStep(SharedImageSet& set, int frame, ConeBeamGeometry& g) {
  MemImage* mem = set.mem(frame);
  if (!mem) return;
  auto rotated = ImageProcessing::createRotated(*mem, ImageProcessing::AxisZ, 90, ImageProcessing::NoAxis);
  if (!rotated) return;
  auto replacement = std::make_shared<SharedImage>(std::move(rotated));
  // The world matrix has to be taken over before the replacement, because afterwards
  // set.get(frame) yields the new image.
  replacement->setMatrixToWorld(set.get(frame)->matrixToWorld());
  set.replace(frame, replacement);
  // The earlier pointer belongs to the replaced image. The quarter turn swaps width and height, so
  // the sizes used below must come from the new one.
  mem = set.mem(frame);
  float const w = static_cast<float>(mem->width()), h = static_cast<float>(mem->height());

  bool axialOk = false, transverseOk = false;
  float const aa = floatAt(axialSpacing, 1, 0, &axialOk);
  if (!axialOk) Log::error(kCategory, "Missing axial spacing");
  float const at = floatAt(transverseSpacing, 1, 0, &transverseOk);
  if (!transverseOk) Log::error(kCategory, "Missing transverse spacing");
  float const phi0 = floatAt(focalCentreAngle, 1, 0);
  float const z0 = floatAt(focalCentreAxial, 1, 0);
  float const rho0 = floatAt(focalCentreRadial, 1, 0);
  float const d0 = floatAt(constantRadialDistance, 1, 0);
  (void)floatAt(sourceAngularShift, 1, 0);
  float const dz = floatAt(sourceAxialShift, 1, 0);
  float const drho = floatAt(sourceRadialShift, 1, 0);
  float const cCol = floatAt(centralElement, 2, 0);
  float const cRow = floatAt(centralElement, 2, 1);

  // Distance of the central element from the middle of the detector: with at = 1, w = 736 and cCol
  // = 369.5, u is 369.5 - 368 = 1.5.
  float const u = at * (cCol - w / 2.0f);
  float const v = aa * (cRow - h / 2.0f);
  float const W = at * w;
  float const H = aa * h;

  bool cylindrical = false;
  if (detectorShape.isValid()) {
    std::string const shape = shapeText(detectorShape.value());
    if (shape == "CYLINDRICAL") {
      auto& props = DetectorPropertiesDataComponent::getOrCreate(set);
      props.curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
      std::vector<Eigen::Vector2d> offsets = props.curvedOffsets.value();
      // Resizing keeps the offsets written by earlier frames and gives frames not loaded yet a
      // zero offset.
      offsets.resize(static_cast<size_t>(set.size()), Eigen::Vector2d::Zero());
      if (frame >= 0 && frame < set.size()) offsets[static_cast<size_t>(frame)] = Eigen::Vector2d(u, 0);
      props.curvedOffsets.setValue(offsets);
      cylindrical = true;
    } else if (shape != "FLAT") {
      // An unknown shape is only logged; the frame then goes on as a flat detector, as it does
      // without a shape attribute.
      Log::error(kCategory, "Unknown detector shape {}", shape);
    }
  }

  // phi0 is a float, so sine and cosine are evaluated in single precision and only then widened.
  double const sinPhi = std::sin(phi0), cosPhi = std::cos(phi0);
  if (rescaleIntercept.isValid() && rescaleSlope.isValid() && rescaleSlope.value() != 0.0) {
    mem->setScale(1.0 / rescaleSlope.value());
    mem->setShift(-rescaleIntercept.value());
    set.get(frame)->setDirtyMem();
  }

  // Without both spacings or a source-detector distance the frustum would be infinite: report, store nothing.
  float const F = d0 + drho;
  // Writing the test as !(F > 0) also catches NaN, which F <= 0 would let through.
  if (!axialOk || !transverseOk || aa == 0.0f || at == 0.0f || !(F > 0.0f)) {
    // One error is registered per frame, for the first cause in the order axial spacing,
    // transverse spacing, distance.
    DcmTagKey const tag = !axialOk || aa == 0.0f ? DcmTagKey(0x7029, 0x1006)
                          : !transverseOk || at == 0.0f ? DcmTagKey(0x7029, 0x1002)
                                                        : DcmTagKey(0x7031, 0x1031);
    std::string const what = tag == DcmTagKey(0x7029, 0x1006)   ? "Missing axial spacing"
                             : tag == DcmTagKey(0x7029, 0x1002) ? "Missing transverse spacing"
                                                                : "Missing source-detector distance";
    registerError(Dicom::Error(Dicom::Error::InvalidValue, Dicom::Error::ValueProblem,
                               what + " of frame " + std::to_string(frame), tag));
    return;
  }

  size_t const n = static_cast<size_t>(set.size());
  // The lists only grow, so matrices stored for other frames survive.
  if (g.modelViewMatrices.size() < n) g.modelViewMatrices.resize(n, Eigen::Matrix4d::Identity());
  if (g.frameIsoMatrices.size() < n) g.frameIsoMatrices.resize(n, Eigen::Matrix4d::Identity());
  if (g.projectionMatrices.size() < n) g.projectionMatrices.resize(n, Eigen::Matrix4d::Identity());
  if (frame < 0 || static_cast<size_t>(frame) >= n) return;
  size_t const f = static_cast<size_t>(frame);

  // A curved detector already carries u in its curved offsets; adding it to the frustum as well
  // would count it twice.
  float const ue = cylindrical ? 0.0f : u;
  // The near plane lies halfway to the detector, which is the far plane, so the detector bounds
  // below are halved too. With F = 1000, W = 800 and no shifts, l and r are -200 and 200, and the
  // horizontal scale is 1000 / 400 = 2.5, the same as 2F / W.
  float const N = F / 2.0f;
  double const l = (dz - W / 2.0f + ue) / 2.0f, r = (dz + W / 2.0f + ue) / 2.0f;
  // t is the smaller bound, so t - b equals -H / 2 and the vertical scale in P is negative.
  double const t = (v - H / 2.0f) / 2.0f, b = (v + H / 2.0f) / 2.0f;
  double const Nd = N, Fd = F;
  Eigen::Matrix4d P;
  P << 2 * Nd / (r - l), 0, (r + l) / (r - l), 0,  //
      0, 2 * Nd / (t - b), (t + b) / (t - b), 0,   //
      0, 0, -(Fd + Nd) / (Fd - Nd), -2 * Fd * Nd / (Fd - Nd),  //
      0, 0, -1, 0;
  g.projectionMatrices[f] = P;

  Eigen::Matrix4d T;
  T << cosPhi, -sinPhi, 0, 0,  //
      sinPhi, cosPhi, 0, 0,    //
      0, 0, 1, z0,             //
      0, 0, 0, 1;
  g.frameIsoMatrices[f] = T;

  // Algebraically this is -(rho0 + drho), since d0 cancels; simplifying it could change the float
  // rounding. With d0 = 1000, rho0 = 600 and drho = 0 it gives 400 - 1000 = -600.
  float const depth = (d0 - rho0) - (d0 + drho);
  Eigen::Matrix4d MV;
  // Permutes the axes: eye x is y + dz, eye y is z, and eye z is x + depth, so the origin lies in
  // front of the eye on its negative z axis.
  MV << 0, 1, 0, dz,  //
      0, 0, 1, 0,     //
      1, 0, 0, depth, //
      0, 0, 0, 1;
  g.modelViewMatrices[f] = MV;

  g.useMatrices = true;
  // These scalars hold the distances without the radial shift, which enters only the matrices.
  // Each frame overwrites them, so the last one loaded decides.
  g.sourceDetDistance = d0;
  g.sourcePatDistance = rho0;
  g.reconSize = 512;
  g.detSizeX = W;
  g.detSizeY = H;
}

}  // namespace Tessarin::CT
