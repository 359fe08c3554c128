#pragma once
// A phantom of asymmetric ellipsoids: voxelised at 64^3 (1 mm) and projected analytically (chord lengths
// through each ellipsoid along the rays of a geometry's OpenGL matrices), so the shots do not come from the
// projector under test.
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Registration.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <memory>
#include <vector>

namespace Tessarin::CT::test {

constexpr int kN = 64;    // voxels per edge, 1 mm
constexpr int kDet = 64;  // shot pixels per edge

struct Ellipsoid {
  Eigen::Vector3d centre, axes;
  double angleZ;  // degrees
  double value;
  Eigen::Matrix3d toUnit() const {  // world direction -> unit-sphere frame
    Eigen::Matrix3d const R = Eigen::AngleAxisd(angleZ * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return axes.cwiseInverse().asDiagonal() * R.transpose();
  }
};

inline std::vector<Ellipsoid> const& phantom() {
  static std::vector<Ellipsoid> const e = {
      {{0, 0, 0}, {22, 15, 26}, 10, 0.010},
      {{8, -6, 5}, {6, 9, 4}, 30, 0.020},
      {{-10, 7, -9}, {4, 5, 8}, -20, 0.030},
      {{5, 9, 14}, {3, 3, 3}, 0, 0.040},
  };
  return e;
}

inline double density(Eigen::Vector3d const& p) {
  double v = 0;
  for (Ellipsoid const& e : phantom())
    if ((e.toUnit() * (p - e.centre)).squaredNorm() <= 1) v += e.value;
  return v;
}

// Line integral of the phantom along the ray from `src` in unit direction `dir`.
inline double lineIntegral(Eigen::Vector3d const& src, Eigen::Vector3d const& dir) {
  double sum = 0;
  for (Ellipsoid const& e : phantom()) {
    Eigen::Matrix3d const U = e.toUnit();
    Eigen::Vector3d const p = U * (src - e.centre), d = U * dir;
    double const a = d.squaredNorm(), b = 2 * p.dot(d), c = p.squaredNorm() - 1;
    double const disc = b * b - 4 * a * c;
    if (disc > 0) sum += e.value * std::sqrt(disc) / a;  // t2 - t1 along the unit direction
  }
  return sum;
}

inline std::unique_ptr<SharedImageSet> volume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kN, kN, kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        double v = 0;  // 2^3 samples per voxel soften the edges
        for (int k = 0; k < 8; ++k)
          v += density({x - 31.5 + (k % 2 - 0.5) / 2, y - 31.5 + (k / 2 % 2 - 0.5) / 2, z - 31.5 + (k / 4 - 0.5) / 2});
        (*mem)[(std::size_t(z) * kN + y) * kN + x] = float(v / 8);
      }
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  return set;
}

inline ConeBeamGeometry trueGeometry() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = g.detSizeY = 160;  // 80 mm at the iso-centre
  g.angleRange = 90;              // two frames at 0 and 90 degrees
  g.useMatrices = false;
  return g;
}

// Shots of the analytic phantom through the geometry's OpenGL matrices (row 0 at the top, clip y = +1).
inline std::unique_ptr<SharedImageSet> shots(ConeBeamGeometry const& g, int frames = 2, int width = kDet, int height = kDet) {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::XRAY);
  for (int i = 0; i < frames; ++i) {
    Eigen::Matrix4d const inv = g.matrix(i, frames).inverse();
    auto dehom = [](Eigen::Vector4d const& v) { return Eigen::Vector3d(v.head<3>() / v.w()); };
    Eigen::Vector3d const eye = dehom(inv * Eigen::Vector4d(0, 0, 1, 0));
    auto mem = TypedImage<float>::create(Eigen::Vector3i(width, height, 1), 1);
    mem->setSpacing(Eigen::Vector3d(g.detSizeX / width, g.detSizeY / height, 1), true);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        double const x = (c + 0.5) / width * 2 - 1, y = 1 - (r + 0.5) / height * 2;
        Eigen::Vector3d const dir = (dehom(inv * Eigen::Vector4d(x, y, 1, 1)) - eye).normalized();
        (*mem)[std::size_t(r) * width + c] = float(lineIntegral(eye, dir));
      }
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  }
  CT::Utils::makeConeBeamData(*set).geometry() = g;
  return set;
}

// The embedded reconstruction of the registration algorithms finds its problem and solver by name.
inline void registerFrameworkOnce() {
  static bool const done = [] {
    Registration::registerCTFrameworkComponents();
    return true;
  }();
  (void)done;
}

// A 48^3 grid of 5/3 mm over the 80 mm field keeps each reconstruction short.
inline void smallGrid(AlgorithmReconstructionDecoratorInterface& a) {
  ImageDescriptorWorld d = a.getReconAlgorithm()->volumeDescriptor();
  d.setDimensions(48, 48, 48);
  d.setSpacing(Eigen::Vector3d::Constant(80.0 / 48), true);
  a.getReconAlgorithm()->setVolumeDescriptor(d, true);
}

}  // namespace Tessarin::CT::test
