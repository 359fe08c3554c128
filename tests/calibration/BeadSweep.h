#pragma once
// A bead-phantom sweep drawn on the CPU from first principles: each pixel's ray from the source is intersected
// with every bead sphere and attenuated by exp(-mu * chord), 3x3 samples per pixel, over a sloped background
// with 1 % noise. The truth (K, poses, phantom) is kept for the checks.
#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "Core/Properties.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

namespace Tessarin::CT::Testing {

struct BeadSweep {
  int width = 1024, height = 768, frames = 90;
  double pixelSize = 0.3, sdd = 1200, spd = 700, range = 200, detectorRoll = 2;
  Eigen::Vector2d principalOffset{12, -8};
  double beadRadius = 1.0, mu = 0.45, noise = 0.01;
  // Helix of the test phantom: 12 beads, 8 mm, 30 degrees, 120 mm.
  int beads = 12;
  double deltaHeight = 8, deltaAngle = 30, diameter = 120;
  /// (frame, bead) pairs left out of the drawing.
  std::set<std::pair<int, int>> missing;

  Eigen::Matrix3d K() const {
    Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
    k(0, 0) = k(1, 1) = sdd / pixelSize;
    k(0, 2) = (width - 1) * 0.5 + principalOffset.x();
    k(1, 2) = (height - 1) * 0.5 + principalOffset.y();
    return k;
  }
  double angle(int frame) const { return range * frame / (frames - 1); }
  Eigen::Vector3d source(int frame) const {
    double const a = angle(frame) * M_PI / 180;
    return spd * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
  }
  /// Camera y (image rows) runs along world +z, so the highest bead is imaged lowest.
  Eigen::Matrix3d unrolledRotation(int frame) const {
    Eigen::Vector3d const z = -source(frame).normalized();
    Eigen::Vector3d const y = Eigen::Vector3d::UnitZ();
    Eigen::Vector3d const x = y.cross(z);
    Eigen::Matrix3d r;
    r.row(0) = x.transpose();
    r.row(1) = y.transpose();
    r.row(2) = z.transpose();
    return r;
  }
  Eigen::Matrix3d rotation(int frame) const {
    return Eigen::AngleAxisd(detectorRoll * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
           unrolledRotation(frame);
  }
  Eigen::Vector3d translation(int frame) const { return -rotation(frame) * source(frame); }

  /// The helix written out independently: bead i at angle i·Δα and height (n-1)/2·Δh - i·Δh, then turned about
  /// z so that the last bead lies on -y.
  std::vector<Eigen::Vector3d> phantom() const {
    std::vector<Eigen::Vector3d> out;
    double const r = diameter / 2;
    double const lastAngle = (beads - 1) * deltaAngle * M_PI / 180;
    double const turn = -M_PI / 2 - lastAngle;
    for (int i = 0; i < beads; ++i) {
      double const a = i * deltaAngle * M_PI / 180 + turn;
      out.emplace_back(r * std::cos(a), r * std::sin(a), (beads - 1) * deltaHeight / 2 - i * deltaHeight);
    }
    return out;
  }
  Eigen::Vector2d project(int frame, Eigen::Vector3d const& X) const {
    Eigen::Vector3d const p = K() * (rotation(frame) * X + translation(frame));
    return p.head<2>() / p.z();
  }

  std::shared_ptr<SharedImage> drawFrame(int frame, unsigned seed) const {
    auto image = TypedImage<unsigned short>::create(Eigen::Vector3i(width, height, 1));
    std::mt19937 rng(seed + 7919u * static_cast<unsigned>(frame));
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> attenuation(static_cast<std::size_t>(width) * height, 0.0);
    Eigen::Matrix3d const Rt = rotation(frame).transpose();
    Eigen::Matrix3d const Kinv = K().inverse();
    Eigen::Vector3d const s = source(frame);
    auto const ph = phantom();
    for (int b = 0; b < beads; ++b) {
      if (missing.count({frame, b})) continue;
      Eigen::Vector2d const c = project(frame, ph[static_cast<std::size_t>(b)]);
      double const reach = beadRadius * sdd / ((ph[static_cast<std::size_t>(b)] - s).norm() - beadRadius) / pixelSize + 3;
      for (int y = std::max(0, int(c.y() - reach)); y <= std::min(height - 1, int(c.y() + reach)); ++y)
        for (int x = std::max(0, int(c.x() - reach)); x <= std::min(width - 1, int(c.x() + reach)); ++x) {
          double sum = 0;
          for (int sy = 0; sy < 3; ++sy)
            for (int sx = 0; sx < 3; ++sx) {
              Eigen::Vector3d const d = (Rt * Kinv * Eigen::Vector3d(x + (sx - 1) / 3.0, y + (sy - 1) / 3.0, 1)).normalized();
              Eigen::Vector3d const w = ph[static_cast<std::size_t>(b)] - s;
              double const along = w.dot(d);
              double const dist2 = w.squaredNorm() - along * along;
              double const h2 = beadRadius * beadRadius - dist2;
              if (h2 > 0) sum += 2 * std::sqrt(h2);
            }
          attenuation[static_cast<std::size_t>(y) * width + x] += sum / 9;
        }
    }
    unsigned short* p = image->pointer();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double const background = 30000 * (1 + 0.2 * x / width - 0.1 * y / height);
        double v = background * std::exp(-mu * attenuation[static_cast<std::size_t>(y) * width + x]);
        v *= 1 + noise * gauss(rng);
        p[static_cast<std::size_t>(y) * width + x] = static_cast<unsigned short>(std::clamp(std::lround(v), 0L, 65535L));
      }
    return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image)));
  }

  /// The calibration keys that describe this sweep's detector and phantom.
  Properties calibrationKeys() const {
    Properties p;
    p.setParam("pixelSize", pixelSize);
    p.setParam("phantomSpheres", beads);
    p.setParam("phantomDeltaHeight", deltaHeight);
    p.setParam("phantomDeltaAngle", deltaAngle);
    p.setParam("phantomDiameter", diameter);
    return p;
  }

  std::unique_ptr<SharedImageSet> draw(unsigned seed = 1) const {
    auto set = std::make_unique<SharedImageSet>();
    for (int j = 0; j < frames; ++j) set->add(drawFrame(j, seed));
    ConeBeamMetadata& meta = Utils::makeConeBeamData(*set);
    meta.p_i0.setValue(30000);
    return set;
  }
};

}  // namespace Tessarin::CT::Testing
