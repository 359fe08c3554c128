/*
 * Turns the geometry of one X-ray frame into projection and space matrices and back, with
 * FullGeometryRepresentation as the common form in the middle. Incoming OpenCV, OpenGL and legacy
 * cone-beam matrices are decomposed and end in frameGeometryFromOpenCVMatrixComponents; outgoing
 * matrices are built from the source position, the world-to-detector matrix and the optional
 * descriptor. The overloads taking a set and a frame fetch a representation through frameGeometry
 * and delegate, except that the GL matrices and the distance of a legacy set come from its
 * ConeBeamGeometry. The applyFullGeometryRepresentation overloads write representations back into
 * a set.
 */
#include "geometry/GeometryUtils.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <cmath>

#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace GeometryUtils {

// The descriptor may be absent; the matrix functions then use an identity in its place, so image
// space coincides with detector space.
FullGeometryRepresentation::FullGeometryRepresentation(SourceDataComponent const& source,
                                                       DetectorDataComponent const& detector,
                                                       std::optional<ImageDescriptorWorld> descriptor)
    : locationSourceInDetectorSpace(source.locationSourceInDetectorSpace.value()),
      matrixWorldToDetector(detector.matrixWorldToDetector.value()),
      persistentIndexAndRange(detector.persistentIndexAndRange.value()),
      imageDescriptor(std::move(descriptor)) {}

namespace {

/// The y spacing that makes the pixel aspect of K and of the spacing agree.
Eigen::Vector2d consistentSpacing(Eigen::Matrix3d const& K, Eigen::Vector2d s) {
  // Both quotients need a non-zero divisor, otherwise the spacing is returned as given. The focal
  // length in millimetres is K(0, 0) * s.x() as well as K(1, 1) * s.y(), hence the comparison of
  // s.y() / s.x() with K(0, 0) / K(1, 1). A diagonal of 2000 and 1000 with spacing 0.5 x 1.0 gives
  // 2 on both sides and passes through unchanged.
  if (K(1, 1) != 0.0 && s.x() != 0.0) {
    double const ratio = K(0, 0) / K(1, 1);
    if (std::abs(s.y() / s.x() - ratio) > 1e-6)
      s.y() *= ratio;
  }
  return s;
}

// A set without cone-beam metadata counts as modern. A true result also proves that the metadata
// exists, which is why callers dereference ConeBeamMetadata::get(set) without another null test.
bool legacyInUse(SharedImageSet const& set) {
  ConeBeamMetadata const* m = ConeBeamMetadata::get(set);
  return m && m->usingLegacyGeometry;
}

/// Frame i of n of the legacy geometry in the modern form (image of 1 x 1 pixels of the detector's size).
FullGeometryRepresentation legacyFrame(ConeBeamGeometry const& geometry, int i, int n) {
  Matrix34d P;
  ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, n), 1, 1, P);
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  // A mirrored detector keeps its reflection in R: forcing a proper rotation would negate the depth.
  ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, false);
  Eigen::Vector2d const size(geometry.detSizeX, geometry.detSizeY);
  FullGeometryRepresentation rep =
      frameGeometryFromOpenCVMatrixComponents(K, R, t, consistentSpacing(K, size), Eigen::Vector2i(1, 1));
  // The conversion from matrix components leaves this field unassigned, so the pair has to be
  // filled in here.
  rep.persistentIndexAndRange = Eigen::Vector2i(i, n);
  return rep;
}

}  // namespace

FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(Eigen::Matrix3d const& K,
                                                                   Eigen::Matrix3d const& R,
                                                                   Eigen::Vector3d const& t,
                                                                   Eigen::Vector2d const& s,
                                                                   Eigen::Vector2i const& size) {
  // The principal point is measured from the image centre, which lies at pixel index (size - 1) /
  // 2 because integer indices denote pixel centres. For 512 columns of 0.5 mm and K(0, 2) = 255.5
  // this is 127.75 - 127.75 = 0, a source straight above the centre; K(0, 0) = 2000 then puts it
  // at z = -1000.
  double const ox = s.x() * K(0, 2) - 0.5 * s.x() * (size.x() - 1);
  double const oy = s.y() * K(1, 2) - 0.5 * s.y() * (size.y() - 1);
  double const oz = -K(0, 0) * s.x();
  FullGeometryRepresentation rep;
  rep.locationSourceInDetectorSpace = Eigen::Vector3d(ox, oy, oz);
  rep.matrixWorldToDetector.setIdentity();
  rep.matrixWorldToDetector.topLeftCorner<3, 3>() = R;
  // R * x + t has its origin at the source, while detector space has it at the image centre.
  // Adding the source location moves the origin, so the world source position maps exactly onto
  // locationSourceInDetectorSpace.
  rep.matrixWorldToDetector.topRightCorner<3, 1>() = t + rep.locationSourceInDetectorSpace;
  ImageDescriptor d(PixelType::Float, size.x(), size.y(), 1, 1);
  d.setSpacing(Eigen::Vector3d(s.x(), s.y(), 1.0), false);
  d.setShiftAndScale(0.0, 1.0);
  rep.imageDescriptor = ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
  return rep;
}

FullGeometryRepresentation frameGeometryFromOpenCVMatrix(Matrix34d const& P, int width, int height,
                                                         Eigen::Vector2d const& spacing) {
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  // K keeps a positive diagonal and the depth its sign; a mirrored detector (det < 0) leaves its reflection
  // in R, so the world-to-detector matrix maps onto the detector axes exactly as the matrix counts pixels.
  ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, false);
  return frameGeometryFromOpenCVMatrixComponents(K, R, t, consistentSpacing(K, spacing), Eigen::Vector2i(width, height));
}

FullGeometryRepresentation frameGeometryFromOpenGLMatrix(Eigen::Matrix4d const& M, int width, int height,
                                                         Eigen::Vector2d const& spacing) {
  Matrix34d P;
  // The same width and height must go into this conversion and into the call below: the first
  // fixes the pixel units of P, the second the image centre subtracted from its principal point.
  ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(M, width, height, P);
  return frameGeometryFromOpenCVMatrix(P, width, height, spacing);
}

FullGeometryRepresentation frameGeometryFromOpenGLMatrix(Eigen::Matrix4d const& M, Eigen::Vector2d const& spacing) {
  return frameGeometryFromOpenGLMatrix(M, 1, 1, spacing);
}

std::vector<FullGeometryRepresentation> convertConeBeamGeometryToPerFrameGeometry(ConeBeamGeometry const& geometry,
                                                                                  int n) {
  std::vector<FullGeometryRepresentation> reps;
  // This also keeps a negative count from being cast to a huge size_t in the reserve below.
  if (n <= 0)
    return reps;
  reps.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    reps.push_back(legacyFrame(geometry, i, n));
  return reps;
}

std::optional<FullGeometryRepresentation> frameGeometry(SharedImageSet const& set, int frame, bool withDescriptor) {
  SourceDataComponent const* s = SourceDataComponent::get(set, frame);
  DetectorDataComponent const* d = DetectorDataComponent::get(set, frame);
  if (!s || !d) {
    Log::error("", "Either Source- or DetectorDataComponent is not available (frame {})", frame);
    return std::nullopt;
  }
  // A frame that has both components but no image still yields a representation, just without a
  // descriptor.
  std::optional<ImageDescriptorWorld> descriptor;
  if (withDescriptor)
    if (SharedImage const* image = set.get(frame))
      descriptor = image->descriptorWorld();
  return FullGeometryRepresentation(*s, *d, std::move(descriptor));
}

std::vector<std::optional<FullGeometryRepresentation>> perFrameGeometry(SharedImageSet const& set) {
  int const n = set.size();
  std::vector<std::optional<FullGeometryRepresentation>> out;
  out.reserve(static_cast<size_t>(n));
  ConeBeamMetadata const* metadata = ConeBeamMetadata::get(set);
  // The legacy branch computes its entries from the metadata alone and needs no source or detector
  // components on the frames.
  if (metadata && metadata->usingLegacyGeometry) {
    for (auto& rep : convertConeBeamGeometryToPerFrameGeometry(metadata->geometry(), n)) {
      int const i = static_cast<int>(out.size());
      // The detector's physical extent is kept and spread over the real image's pixels.
      if (SharedImage const* image = set.get(i); image && rep.imageDescriptor) {
        ImageDescriptorWorld d = *rep.imageDescriptor;
        Eigen::Vector3i const dims = image->descriptor().size();
        // The extent has to be read before spacing and dimensions change. A 1 x 1 pixel descriptor
        // with spacing 400 x 300 becomes 0.5 x 0.5 for an image of 800 x 600 pixels. An image with
        // a zero dimension would divide by zero, so it keeps the 1 x 1 form.
        Eigen::Vector3d const extent = d.extent();
        if ((dims.array() > 0).all()) {
          d.setSpacing(extent.cwiseQuotient(dims.cast<double>()), false);
          d.setDimensions(dims);
        }
        rep.imageDescriptor = d;
      }
      out.emplace_back(std::move(rep));
    }
    return out;
  }
  for (int i = 0; i < n; ++i)
    out.push_back(frameGeometry(set, i));
  return out;
}

bool applyFullGeometryRepresentation(SharedImageSet& set, FullGeometryRepresentation const& rep, int frame) {
  SharedImage* image = frame < 0 ? nullptr : set.get(frame);
  if (!image) {
    Log::error("", "Cannot apply a geometry to frame {} of a set of {} frames", frame, set.size());
    return false;
  }
  // The image keeps its own pixel count and takes over the physical extent, so a representation
  // made for another resolution still covers the same detector area. Without a descriptor, spacing
  // and matrix stay as they are, but source and detector are still written and the call succeeds.
  if (rep.imageDescriptor) {
    Eigen::Vector3i const dims = image->descriptor().size();
    if ((dims.array() > 0).all())
      image->setSpacing(rep.imageDescriptor->extent().cwiseQuotient(dims.cast<double>()), false);
    // The descriptor's matrix leads from image to detector space; the set is given the opposite
    // direction.
    set.setMatrix(frame, rep.imageDescriptor->matrixToWorld().inverse(), false);
  } else {
    Log::warn("", "Trying to apply full x-ray geometry representation without ImageDescriptorWorld");
  }
  // Missing components are created here, so a frame without geometry gains one.
  SourceDataComponent::getOrCreate(set, frame).locationSourceInDetectorSpace.setValue(rep.locationSourceInDetectorSpace);
  DetectorDataComponent& d = DetectorDataComponent::getOrCreate(set, frame);
  d.matrixWorldToDetector.setValue(rep.matrixWorldToDetector);
  d.persistentIndexAndRange.setValue(rep.persistentIndexAndRange);
  return true;
}

bool applyFullGeometryRepresentation(SharedImageSet& set, std::vector<FullGeometryRepresentation> const& reps) {
  if (reps.size() != static_cast<size_t>(set.size())) {
    Log::error("", "{} geometries cannot be applied to a set of {} frames", reps.size(), set.size());
    return false;
  }
  // There is no rollback: when a frame fails, the frames before it keep their new geometry.
  for (int i = 0; i < set.size(); ++i)
    if (!applyFullGeometryRepresentation(set, reps[static_cast<size_t>(i)], i)) return false;
  return true;
}

bool applyFullGeometryRepresentation(SharedImageSet& set,
                                     std::vector<std::optional<FullGeometryRepresentation>> const& reps) {
  if (reps.size() != static_cast<size_t>(set.size())) {
    Log::error("", "{} geometries cannot be applied to a set of {} frames", reps.size(), set.size());
    return false;
  }
  // The test for an empty entry must come first, since the second operand dereferences it. A list
  // of empty entries changes nothing and returns true.
  for (int i = 0; i < set.size(); ++i)
    if (reps[static_cast<size_t>(i)] && !applyFullGeometryRepresentation(set, *reps[static_cast<size_t>(i)], i))
      return false;
  return true;
}

void resetPersistentIndexAndRange(SharedImageSet& set) {
  int const n = set.size();
  // Frame 3 of a set of 10 ends up with (3, 10), whatever pair it held before.
  for (int i = 0; i < n; ++i)
    if (DetectorDataComponent* d = DetectorDataComponent::get(set, i))
      d->persistentIndexAndRange.setValue(Eigen::Vector2i(i, n));
}

// --- matrices of a representation --------------------------------------------------------------

OpenCVComponents matrixComponentsOpenCVToImage(FullGeometryRepresentation const& rep) {
  Eigen::Matrix4d const W =
      rep.imageDescriptor ? Eigen::Matrix4d(rep.imageDescriptor->matrixToWorld().inverse()) : Eigen::Matrix4d::Identity();
  // Source and world matrix are both taken to image space first; subtracting s then puts the
  // origin at the source, as the OpenCV camera model expects.
  Eigen::Vector3d const s = (W * rep.locationSourceInDetectorSpace.homogeneous()).head<3>();
  Eigen::Matrix4d T = W * rep.matrixWorldToDetector;
  T.topRightCorner<3, 1>() -= s;
  OpenCVComponents c;
  // The orthonormal factor of the linear part, reflection included (a polar decomposition through the SVD).
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(T.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
  // Leaving out the singular values removes scale and shear from the linear part, so R is
  // orthonormal even when the matrices are slightly off.
  c.R = svd.matrixU() * svd.matrixV().transpose();
  c.t = T.topRightCorner<3, 1>();
  // Units are those of image space, not pixels. With s = (5, 0, -1000), the image point (10, 20,
  // 0) becomes (5, 20, 1000) relative to the source; K turns that into (10000, 20000, 1000), which
  // divides back to (10, 20).
  c.K << -s.z(), 0, s.x(), 0, -s.z(), s.y(), 0, 0, 1;
  if (c.R.determinant() < 0) {
    // A mirrored detector: K carries the sign of the row axis, so R stays a rotation and the depth its sign.
    Eigen::Matrix3d const D = Eigen::Vector3d(1, -1, 1).asDiagonal();
    // D is its own inverse, so K * D * D * R equals K * R and the composed 3x4 matrix does not
    // change. All three factors must be altered together.
    c.R = D * c.R;
    c.t = D * c.t;
    c.K = c.K * D;
  }
  return c;
}

OpenCVComponents matrixComponentsOpenCVToPixel(FullGeometryRepresentation const& rep) {
  OpenCVComponents c = matrixComponentsOpenCVToImage(rep);
  Eigen::Matrix4d const B =
      rep.imageDescriptor ? rep.imageDescriptor->imageToPixelMatrix() : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
  Eigen::Matrix3d Bp;
  // Points on the image plane have z = 0, so the z row and column of the 4x4 matrix drop out and
  // x, y and the homogeneous coordinate remain. With a spacing of 0.5 a focal length of 1000
  // becomes 2000 pixels, while R and t stay in millimetres.
  int const idx[3] = {0, 1, 3};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      Bp(r, k) = B(idx[r], idx[k]);
  c.K = Bp * c.K;
  return c;
}

namespace {
Matrix34d compose(OpenCVComponents const& c) {
  Matrix34d Rt;
  Rt.leftCols<3>() = c.R;
  Rt.col(3) = c.t;
  return c.K * Rt;
}
}  // namespace

Matrix34d matrixOpenCVToImage(FullGeometryRepresentation const& rep) { return compose(matrixComponentsOpenCVToImage(rep)); }
Matrix34d matrixOpenCVToPixel(FullGeometryRepresentation const& rep) { return compose(matrixComponentsOpenCVToPixel(rep)); }

std::pair<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(FullGeometryRepresentation const& rep) {
  OpenCVComponents const c = matrixComponentsOpenCVToPixel(rep);
  double const w = rep.imageDescriptor ? rep.imageDescriptor->width() : 1.0;
  double const h = rep.imageDescriptor ? rep.imageDescriptor->height() : 1.0;
  // The source has negative z, so the negated values passed below are positive: z = -1000 gives
  // near 250 and far 1000.
  double const sz = rep.locationSourceInDetectorSpace.z();
  Eigen::Matrix4d projection, modelView;
  ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, w, h, -0.25 * sz, -sz, projection,
                                                                    modelView, false);
  return {projection, modelView};
}

Eigen::Matrix4d matrixGlToImage(FullGeometryRepresentation const& rep) {
  auto const [projection, modelView] = matrixComponentsGl(rep);
  return projection * modelView;
}

Eigen::Matrix4d matrixGlToImageTopLeft(FullGeometryRepresentation const& rep) {
  auto [projection, modelView] = matrixComponentsGl(rep);
  // Negating the clip-space y row before multiplying mirrors the image vertically: normalised
  // (0.2, 0.7) becomes (0.2, -0.7), with depth and w untouched.
  projection.row(1) *= -1.0;
  return projection * modelView;
}

Eigen::Matrix4d matrixFromWorldToImage(FullGeometryRepresentation const& rep) {
  Eigen::Matrix4d const W =
      rep.imageDescriptor ? Eigen::Matrix4d(rep.imageDescriptor->matrixToWorld().inverse()) : Eigen::Matrix4d::Identity();
  return W * rep.matrixWorldToDetector;
}

Eigen::Matrix4d matrixFromImageToWorld(FullGeometryRepresentation const& rep) {
  return matrixFromWorldToImage(rep).inverse();
}

Eigen::Vector3d sourcePositionWorld(FullGeometryRepresentation const& rep) {
  // The source is known in detector space, so the world-to-detector matrix is run backwards and
  // must be invertible.
  Eigen::Vector4d const p = rep.matrixWorldToDetector.inverse() * rep.locationSourceInDetectorSpace.homogeneous();
  return p.head<3>() / p.w();
}

double sourceToDetectorDistance(FullGeometryRepresentation const& rep) { return -rep.locationSourceInDetectorSpace.z(); }

// --- set-and-frame forms -----------------------------------------------------------------------

OpenCVComponents matrixComponentsOpenCVToImage(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  // The fallback is K = R = identity and t = 0, which callers cannot tell from a real result;
  // those who need the difference should ask frameGeometry.
  return rep ? matrixComponentsOpenCVToImage(*rep) : OpenCVComponents();
}

OpenCVComponents matrixComponentsOpenCVToPixel(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  return rep ? matrixComponentsOpenCVToPixel(*rep) : OpenCVComponents();
}

Matrix34d matrixOpenCVToImage(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  // Identity() is an Eigen expression of its own type, so it is wrapped to give both branches of
  // the conditional the type Matrix34d.
  return rep ? matrixOpenCVToImage(*rep) : Matrix34d(Matrix34d::Identity());
}

Matrix34d matrixOpenCVToPixel(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  return rep ? matrixOpenCVToPixel(*rep) : Matrix34d(Matrix34d::Identity());
}

std::pair<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  if (!rep)
    return {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
  return matrixComponentsGl(*rep);
}

Eigen::Matrix4d matrixGlToImage(SharedImageSet const& set, int frame) {
  // The stored legacy matrix is returned directly, without a round trip through decomposition that
  // would replace its depth range.
  if (legacyInUse(set))
    return ConeBeamMetadata::get(set)->geometry().matrix(frame, set.size());
  auto rep = frameGeometry(set, frame);
  return rep ? matrixGlToImage(*rep) : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
}

Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame) {
  if (legacyInUse(set))
    return ConeBeamMetadata::get(set)->geometry().matrixWorldToNormalizedImage(frame, set.size());
  auto rep = frameGeometry(set, frame);
  return rep ? matrixGlToImageTopLeft(*rep) : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
}

Eigen::Matrix4d matrixFromWorldToImage(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  return rep ? matrixFromWorldToImage(*rep) : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
}

Eigen::Matrix4d matrixFromImageToWorld(SharedImageSet const& set, int frame) {
  auto rep = frameGeometry(set, frame);
  return rep ? matrixFromImageToWorld(*rep) : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
}

Eigen::Vector3d sourcePositionWorld(SharedImageSet const& set, int frame) {
  // The descriptor has no influence on the world source position, so fetching it is skipped.
  auto rep = frameGeometry(set, frame, false);
  return rep ? sourcePositionWorld(*rep) : Eigen::Vector3d(Eigen::Vector3d::Zero());
}

double sourceToDetectorDistance(SharedImageSet const& set, int frame) {
  if (legacyInUse(set)) {
    ConeBeamGeometry const& g = ConeBeamMetadata::get(set)->geometry();
    // The measured distance in millimetres needs the detector width; without it (or across a fan) the
    // nominal distance stands in.
    if ((g.detSizeX <= 0.0 || g.useFanBeam) && g.sourceDetDistance > 0.0)
      return g.sourceDetDistance;
    // An index outside the set has no projection matrix to measure from, so the nominal distance
    // is returned before legacyFrame is reached.
    if (frame < 0 || frame >= set.size())
      return g.sourceDetDistance;
    return sourceToDetectorDistance(legacyFrame(g, frame, set.size()));
  }
  auto rep = frameGeometry(set, frame, false);
  return rep ? sourceToDetectorDistance(*rep) : 0.0;
}

std::array<Eigen::Vector3d, 4> detectorCornersInPixelOrder(Eigen::Vector3d const& p0, Eigen::Vector3d const& p1,
                                                           Eigen::Vector3d const& p2, Eigen::Vector3d const& p3) {
  // For a detector of 400 x 300 the result runs (-200, 150), (200, 150), (200, -150), (-200, -150)
  // in (u, v). Numerical order would step from P1 to P2 across the diagonal.
  return {p0, p2, p3, p1};
}

void shrinkDetectorCorners(std::array<Eigen::Vector3d, 4>& c, double fw, double fh) {
  // Centre and edge vectors must be fixed before the loop, because it overwrites the corners they
  // are computed from.
  Eigen::Vector3d const centre = (c[0] + c[1] + c[2] + c[3]) / 4;
  Eigen::Matrix<double, 3, 2> B;
  B.col(0) = ((c[1] - c[0]) + (c[2] - c[3])) / 2;  // along the width
  B.col(1) = ((c[3] - c[0]) + (c[2] - c[1])) / 2;  // along the height
  auto const solver = B.colPivHouseholderQr();
  for (Eigen::Vector3d& p : c) {
    Eigen::Vector3d const d = p - centre;
    // The least-squares solution expresses the offset in edge vectors; for an exact parallelogram
    // both coordinates are +0.5 or -0.5. A 400 x 300 detector with fw = 0.5 and fh = 1 ends at 200
    // x 300.
    Eigen::Vector2d const ab = solver.solve(d);
    // This is what the two edge vectors cannot express, zero for an exact parallelogram. It is
    // scaled by fw rather than dropped, so factors of 1 reproduce the corners.
    Eigen::Vector3d const rest = d - B * ab;
    p = centre + fw * ab.x() * B.col(0) + fh * ab.y() * B.col(1) + fw * rest;
  }
}

}  // namespace GeometryUtils

}  // namespace Tessarin::CT
