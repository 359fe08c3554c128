/*
 * Turns a frame's projection matrix into ray geometry and uses it in both directions. derive()
 * inverts the matrix to find the source and the detector plane, scale() supplies the factor from
 * matrix units to millimetres, and project() and backproject() then adjust the flat result to the
 * detector shape. Both work in texture coordinates, 0 to 1 across the image; project() converts to
 * the requested kind last, backproject() converts from it first. Non-finite results are passed on
 * to the caller and cause one warning per call.
 */
#include "geometry/DetectorProjection.h"

#include <Eigen/LU>

#include <cmath>
#include <optional>
#include <tuple>

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"

namespace Tessarin::CT::Utils {

namespace {

using Eigen::Matrix4d;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;

// A zero w yields infinities or NaN rather than an error; the callers look for these at the end.
Vector3d dehom(Vector4d const& a) { return a.head<3>() / a.w(); }

// A zero vector is returned unchanged, which avoids a division by zero.
Vector3d normalised(Vector3d v) {
  double const n2 = v.squaredNorm();
  return n2 > 0 ? Vector3d(v / std::sqrt(n2)) : v;
}

/// What both directions derive from the frame matrix.
struct Frame {
  // P takes homogeneous world points to clip coordinates, where the image spans -1 to 1 in x and
  // y; Q is its inverse.
  Matrix4d P, Q;
  // Source position, unit normal of the detector plane, and the middles of the image edges at x =
  // -1 and x = 1.
  Vector3d S, n, A, B;
  // Width of the plane at normalised depth 1 and its distance from the source, both in matrix
  // units.
  double w = 0, d = 0;
};

// P must be invertible, as the inverse is not checked.
Frame derive(Matrix4d const& P) {
  Frame f;
  f.P = P;
  f.Q = P.inverse();
  // The source is the point that P sends to x = y = w = 0, where the projection is undefined.
  f.S = dehom(f.Q * Vector4d(0, 0, 1, 0));
  f.n = normalised(Vector3d(P(3, 0), P(3, 1), P(3, 2)));
  f.A = dehom(f.Q * Vector4d(-1, 0, 1, 1));
  f.B = dehom(f.Q * Vector4d(1, 0, 1, 1));
  f.w = (f.B - f.A).norm();
  f.d = std::abs(f.n.dot(f.S) - f.n.dot(f.A));
  return f;
}

// The detector width takes precedence over the source distance. With detSizeX 400 and w = 2 the
// factor is 200. Fan-beam geometries skip the width, and the tests for positive values keep zero
// sizes out of the divisions.
double scale(Frame const& f, ConeBeamGeometry const* g) {
  if (!g)
    return 1.0;
  if (g->detSizeX > 0 && !g->useFanBeam && f.w > 0)
    return g->detSizeX / f.w;
  if (g->sourceDetDistance > 0 && f.d > 0)
    return g->sourceDetDistance / f.d;
  return 1.0;
}

/// The legacy geometry when the set uses it; its sizes mean nothing for a modern set.
ConeBeamGeometry const* legacyGeometry(ConeBeamMetadata const& m) {
  return m.usingLegacyGeometry ? &m.geometry() : nullptr;
}

// Products apply right to left, so pixel output goes from texture to image to pixel. Texture
// coordinates need no conversion and take the identity.
Matrix4d textureToOutput(SharedImage const& image, CoordinateType type) {
  switch (type) {
    case WorldCoordinates:
      return image.textureToWorldMatrix();
    case ImageCoordinates:
      return image.textureToImageMatrix();
    case PixelCoordinates:
      return image.descriptorWorld().imageToPixelMatrix() * image.textureToImageMatrix();
    default:
      return Matrix4d::Identity();
  }
}

// Reverse of textureToOutput(); a coordinate kind added to one needs its counterpart in the other.
Matrix4d inputToTexture(SharedImage const& image, CoordinateType type) {
  switch (type) {
    case WorldCoordinates:
      return image.worldToTextureMatrix();
    case ImageCoordinates:
      return image.imageToTextureMatrix();
    case PixelCoordinates:
      return image.imageToTextureMatrix() * image.descriptorWorld().pixelToImageMatrix();
    default:
      return Matrix4d::Identity();
  }
}

// Shifts the clip range -1 to 1 into 0 to 1, for example 0.5 to 0.75.
Vector2d flatTexture(Matrix4d const& P, Vector3d const& X) {
  Vector4d const h = P * X.homogeneous();
  return Vector2d((h.x() / h.w() + 1) / 2, (h.y() / h.w() + 1) / 2);
}

/// The frame's curved offset (mm) and radius: the radius list's entry when present, else the distance of
/// the detector from the source, so that both directions use the same cylinder.
std::pair<double, double> cylinder(DetectorPropertiesDataComponent const* props, int frame, double defaultRadius) {
  double ox = 0, R = defaultRadius;
  if (!props)
    return {ox, R};
  auto const& offsets = props->curvedOffsets.value();
  if (frame >= 0 && static_cast<size_t>(frame) < offsets.size())
    ox = offsets[static_cast<size_t>(frame)].x();
  // The list is optional and may be shorter than the set; frames beyond its end keep the default
  // radius.
  if (auto const& radii = props->radii.value(); radii && frame >= 0 && static_cast<size_t>(frame) < radii->size())
    R = (*radii)[static_cast<size_t>(frame)];
  return {ox, R};
}

/// Height (mm) of the frame's image: its per-frame descriptor, else the focus image.
double imageHeight(SharedImageSet const& set, int frame) {
  if (auto rep = GeometryUtils::frameGeometry(set, frame); rep && rep->imageDescriptor)
    return rep->imageDescriptor->extent().y();
  SharedImage const* focus = set.get(-1);
  return focus ? focus->descriptor().extent().y() : 0.0;
}

// A legacy fan-beam flag overrides the component, and a set without the component counts as flat.
int curvatureOf(SharedImageSet const& set, ConeBeamGeometry const* g) {
  if (g && g->useFanBeam)
    return DetectorPropertiesDataComponent::FANFLAT;
  if (auto const* props = DetectorPropertiesDataComponent::get(set))
    return props->curvature.value();
  return DetectorPropertiesDataComponent::FLAT;
}

void warnNonFinite(bool any, char const* what, int frame) {
  if (any)
    Log::warn("CT.Utils", "{}: some points of frame {} cannot be mapped (on the source plane or off the detector "
              "cylinder); they are NaN", what, frame);
}

}  // namespace

// With detSizeX 400, no fan beam, w = 2 and d = 3, k is 200 and the result is (400, 600, 200).
Eigen::Vector3d getDetectorScaling(Eigen::Matrix4d P, ConeBeamGeometry const& g) {
  Frame const f = derive(P);
  double const k = scale(f, &g);
  return Vector3d(f.w * k, f.d * k, k);
}

std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points,
                                     CoordinateType type) {
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(static_cast<SharedImageSet const&>(set));
  // Negative frames are stopped here because set.get(-1) returns the focus image, as imageHeight()
  // uses it.
  SharedImage const* image = frame >= 0 ? set.get(frame) : nullptr;
  if (!meta || !image)
    return {};
  ConeBeamGeometry const* g = legacyGeometry(*meta);
  Matrix4d const P = GeometryUtils::matrixGlToImageTopLeft(set, frame);
  if (P.hasNaN())
    return {};
  int const shape = curvatureOf(set, g);
  if (shape != DetectorPropertiesDataComponent::FLAT && shape != DetectorPropertiesDataComponent::CYLINDRICAL &&
      shape != DetectorPropertiesDataComponent::FANFLAT)
    return {};
  Frame const f = derive(P);
  Matrix4d const M = textureToOutput(*image, type);
  double const k = scale(f, g);

  std::vector<Vector2d> out;
  out.reserve(points.size());
  bool nonFinite = false;
  if (shape == DetectorPropertiesDataComponent::FLAT) {
    for (auto const& X : points)
      out.push_back(flatTexture(P, X));
  } else if (shape == DetectorPropertiesDataComponent::CYLINDRICAL) {
    double const W = f.w * k;
    auto const [ox, R] = cylinder(DetectorPropertiesDataComponent::get(set), frame, f.d * k);
    // From here lengths are in detector widths, the unit of texture x, so radius and distance are
    // divided by W.
    double const Rn = R / W, D = f.d * k / W;
    // The principal point is the image of the principal direction (a point at infinity).
    Vector4d const hc = P * Vector4d(P(3, 0), P(3, 1), P(3, 2), 0);
    Vector2d const cp((hc.x() / hc.w() + 1) / 2, (hc.y() / hc.w() + 1) / 2);
    // Intersects the ray with a circle centred at x = 0.5, Rn in front of the flat detector. L is
    // the distance from source to flat point, e the unit vector back to the source, a the distance
    // along e to the point nearest the centre, and q that point's squared distance from the
    // centre.
    for (auto const& X : points) {
      Vector2d const t = flatTexture(P, X);
      double const L = std::sqrt((cp.x() - t.x()) * (cp.x() - t.x()) + D * D);
      Vector2d const e((cp.x() - t.x()) / L, D / L);
      double const a = (0.5 - t.x()) * e[0] + Rn * e[1];
      double const q = (t.x() + a * e[0] - 0.5) * (t.x() + a * e[0] - 0.5) + (a * e[1] - Rn) * (a * e[1] - Rn);
      // Fraction of the way from source to flat point at which the ray meets the cylinder, on the
      // detector's side. If the ray misses, q exceeds Rn * Rn and the root gives NaN.
      double const lambda = (L - a + std::sqrt(Rn * Rn - q)) / L;
      Vector2d const p = cp + lambda * (t - cp);
      // Unrolls the arc to a length. With Rn = D = 2, cp.x = 0.5 and no offset, flat x = 1 has
      // lambda 0.970, p.x 0.985 and ends at about 0.990.
      out.emplace_back(0.5 + Rn * std::asin((p.x() - 0.5) / Rn) - ox / W, p.y());
    }
  } else {
    Vector3d const m = normalised((f.Q * Vector4d(0, 1, 0, 0)).head<3>());
    double const height = g && g->useFanBeam ? g->detSizeY : imageHeight(set, frame);
    // Fan-flat rays do not diverge along m. The point is moved to the source's height, projected
    // flat, and its height h is added as a share of the image: 50 mm of 200 mm adds 0.25.
    for (auto const& X : points) {
      double const h = m.dot(X - f.S);
      Vector2d t = flatTexture(P, X - h * m);
      t.y() += h / height;
      out.push_back(t);
    }
  }
  // Takes x and y without dividing by w, so M has to be affine.
  for (auto& t : out) {
    Vector4d const o = M * Vector4d(t.x(), t.y(), 0, 1);
    t = o.head<2>();
    nonFinite |= !t.allFinite();
  }
  warnNonFinite(nonFinite, "project", frame);
  return out;
}

std::vector<LineSegment> backproject(SharedImageSet const& set, int frame, std::vector<Eigen::Vector2d> points,
                                     CoordinateType type) {
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(set);
  SharedImage const* image = frame >= 0 ? set.get(frame) : nullptr;
  if (!meta || !image)
    return {};
  ConeBeamGeometry const* g = legacyGeometry(*meta);
  Matrix4d const P = GeometryUtils::matrixGlToImageTopLeft(set, frame);
  if (P.hasNaN())
    return {};
  Matrix4d const T = inputToTexture(*image, type);
  Frame const f = derive(P);
  Vector3d const C1 = dehom(f.Q * Vector4d(1, 1, 1, 1));
  Vector3d const Cf = dehom(f.Q * Vector4d(0, 0, 1, 1));
  double const k = scale(f, g);

  auto const* props = DetectorPropertiesDataComponent::get(set);
  int const curvature = props ? static_cast<int>(props->curvature.value()) : DetectorPropertiesDataComponent::FLAT;
  // Unless the shape is cylindrical, these two stay unused by the loop.
  double ox = 0, R = f.d * k;
  if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL)
    std::tie(ox, R) = cylinder(props, frame, R);
  // Unit vectors along detector x and y in world space, taken from points on the image border.
  Vector3d const eu = normalised(f.B - f.A), ev = normalised(C1 - f.B);
  // Scaling about the source by k moves the plane centre to its physical distance without changing
  // the ray's direction.
  Vector3d const C0 = f.S + k * (Cf - f.S);
  bool const legacyFan = g && g->useFanBeam;
  // Being set also marks a modern fan-flat detector; legacy fan beams use detSizeY instead.
  std::optional<double> height;
  if (!legacyFan && curvature == DetectorPropertiesDataComponent::FANFLAT)
    height = imageHeight(set, frame);

  std::vector<LineSegment> out;
  out.reserve(points.size());
  bool nonFinite = false;
  for (auto const& p : points) {
    Vector4d const r = T * Vector4d(p.x(), p.y(), 0, 1);
    Vector2d const t(r.x() / r.w(), r.y() / r.w());
    Vector3d const F = dehom(f.Q * Vector4d(2 * t.x() - 1, 2 * t.y() - 1, 1, 1));
    Vector3d D = f.S + k * (F - f.S);
    LineSegment s;
    if (legacyFan || height) {
      // Height above the image centre in mm: t.y = 0.75 on a 200 mm detector gives 50. Start and
      // end are both shifted by it, which keeps the rays parallel along ev.
      double const h = (t.y() - 0.5) * (legacyFan ? g->detSizeY : *height);
      Vector3d const F0 = dehom(f.Q * Vector4d(2 * t.x() - 1, 0, 1, 1));
      Vector3d const D0 = f.S + k * (F0 - f.S);
      s = {f.S + h * ev, D0 + h * ev};
    } else {
      if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL) {
        // The flat offset a is read as arc length and wrapped onto the cylinder. With R = 1000, ox
        // = 0 and a = 100, theta is 0.1, so the point lies 99.8 mm along eu and 5.0 mm back
        // against n.
        double const a = eu.dot(D - C0), b = ev.dot(D - C0);
        double const theta = (ox + a) / R;
        D = C0 + b * ev + R * std::sin(theta) * eu - R * (1 - std::cos(theta)) * f.n;
      }
      s = {f.S, D};
    }
    nonFinite |= !s.start.allFinite() || !s.end.allFinite();
    out.push_back(s);
  }
  warnNonFinite(nonFinite, "backproject", frame);
  return out;
}

}  // namespace Tessarin::CT::Utils
