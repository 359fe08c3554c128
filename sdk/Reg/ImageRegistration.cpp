#include "Reg/ImageRegistration.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TrilinearCell.h"

#include <cmath>
#include <limits>
#include <vector>

namespace Tessarin {

ImageRegistration::ImageRegistration(SharedImageSet& fixed, SharedImageSet& moving, int, bool)
    : m_fixed(fixed), m_moving(moving) {}

ImageRegistration::~ImageRegistration() = default;

void ImageRegistration::compute() {
  setStatus(UnusableInput);
  SharedImage* fixed = m_fixed.get(0);
  SharedImage* moving = m_moving.get(0);
  MemImage const* f = fixed ? fixed->mem() : nullptr;
  MemImage const* m = moving ? moving->mem() : nullptr;
  if (!f || !m) {
    Log::error("Reg.ImageRegistration", "Registration needs a fixed and a moving image with pixels");
    return;
  }
  int const n[3] = {f->width(), f->height(), f->slices()};
  std::vector<double> mv;
  std::vector<Eigen::Vector3d> positions;  // moving pixels in moving image space
  Eigen::Matrix4d const pixelToImage = moving->descriptorWorld().pixelToImageMatrix();
  for (int y = 0; y < m->height(); ++y)
    for (int x = 0; x < m->width(); ++x) {
      mv.push_back(m->valueAt(x, y));
      positions.push_back((pixelToImage * Eigen::Vector4d(x, y, 0, 1)).head<3>());
    }
  double mean = 0;
  for (double v : mv) mean += v;
  mean /= double(mv.size());
  double norm = 0;
  for (double& v : mv) {
    v -= mean;
    norm += v * v;
  }
  Eigen::Matrix4d const start = moving->matrixToWorld();
  Eigen::Matrix4d const worldToFixed = fixed->descriptorWorld().worldToPixelMatrix();
  Eigen::Vector3d const ux = start.block<3, 1>(0, 0).normalized(), uy = start.block<3, 1>(0, 1).normalized();
  auto poseAt = [&](Eigen::Vector2d const& t) {
    Eigen::Matrix4d p = start;
    p.block<3, 1>(0, 3) += t.x() * ux + t.y() * uy;
    return p;
  };
  auto score = [&](Eigen::Vector2d const& t) {
    Eigen::Matrix4d const toFixed = worldToFixed * poseAt(t);
    double sf = 0, sff = 0, sfm = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
      Eigen::Vector3d const q = (toFixed * positions[k].homogeneous()).head<3>();
      detail::TrilinearCell const cell = detail::trilinearCell(q, n);
      double v = 0;
      for (int c = 0; c < 8; ++c) {
        double const weight = cell.weight(c);
        if (weight != 0.0) v += weight * f->valueAt(cell.x(c), cell.y(c), cell.z(c));
      }
      sf += v;
      sff += v * v;
      sfm += v * mv[k];
    }
    double const count = double(positions.size());
    double const varF = sff - sf * sf / count;
    if (!(varF > 0) || !(norm > 0)) return -std::numeric_limits<double>::infinity();
    return sfm / std::sqrt(varF * norm);
  };
  double const pixel = moving->descriptor().spacing().x();
  Eigen::Vector2d t = Eigen::Vector2d::Zero();
  double best = score(t);
  for (double step = 2 * pixel; step >= pixel / 64; step /= 2) {
    for (bool moved = true; moved;) {
      moved = false;
      for (Eigen::Vector2d d : {Eigen::Vector2d(step, 0), Eigen::Vector2d(-step, 0), Eigen::Vector2d(0, step),
                                Eigen::Vector2d(0, -step)}) {
        Eigen::Vector2d const candidate = t + d;
        Eigen::Vector3d const centre = (worldToFixed * poseAt(candidate).col(3)).head<3>();
        if (centre.x() < 0 || centre.y() < 0 || centre.x() > n[0] - 1 || centre.y() > n[1] - 1) continue;
        double const s = score(candidate);
        if (s > best) {
          best = s;
          t = candidate;
          moved = true;
        }
      }
    }
  }
  moving->setMatrixToWorld(poseAt(t));
  m_similarity = best;
  setStatus(Success);
}

}  // namespace Tessarin
