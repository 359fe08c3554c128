/*
 * compute() walks the spline in steps of about a quarter voxel and stamps a ball of values at each
 * sample into a zeroed volume. Positions are pixel indices of the reference grid, while distances
 * are scaled back to mm by the spacing. setSpline() has to come before compute(), and takeOutput()
 * moves the result out once.
 */
#include "Seg/SplineLabelPainterAlgorithm.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tessarin {

SplineLabelPainterAlgorithm::SplineLabelPainterAlgorithm(SharedImageSet const& reference) : m_reference(reference) {}
SplineLabelPainterAlgorithm::~SplineLabelPainterAlgorithm() = default;

void SplineLabelPainterAlgorithm::compute() {
  m_output.reset();
  setStatus(UnusableInput);
  SharedImage const* ref = m_reference.size() > 0 ? m_reference.get(0) : nullptr;
  if (!ref || m_spline.controlPoints().empty()) {
    Log::error("Seg.SplineLabelPainterAlgorithm", "Need a reference image and a curve");
    return;
  }
  ImageDescriptorWorld const grid = ref->descriptorWorld();
  Eigen::Vector3i const n = grid.size();
  auto mem = TypedImage<float>::create(n, 1);
  mem->setSpacing(grid.spacing(), grid.isMetric());
  float* v = mem->pointer();
  std::fill(v, v + mem->elementCount(), 0.f);

  double const radius = std::max(0.0, p_radius.value()), falloff = std::max(0.0, p_falloff.value());
  double const reach = radius + falloff;
  // The floor of 1e-6 keeps the division below finite. A 100 mm curve on 0.5 mm voxels gets 0.125
  // mm steps, so 800 of them; a single point has length 0 and still gets one step.
  double const step = 0.25 * std::max(grid.spacing().minCoeff(), 1e-6);
  int const samples = std::clamp(int(std::ceil(m_spline.length() / step)), 1, 1 << 20);
  Eigen::Matrix4d const worldToPixel = grid.worldToPixelMatrix();
  Eigen::Vector3d const sp = grid.spacing();
  // x runs fastest; the cast on z makes the whole product std::size_t, so large volumes do not
  // overflow int.
  auto at = [&](int x, int y, int z) -> float& { return v[(std::size_t(z) * n.y() + y) * n.x() + x]; };
  for (int i = 0; i <= samples; ++i) {
    Eigen::Vector3d const w = m_spline(double(i) / samples);
    Eigen::Vector3d const p = (worldToPixel * w.homogeneous()).head<3>();
    // A reach of 2 mm at 0.5 mm spacing is 4 voxels to each side. Clipping to the grid leaves an
    // empty range for a ball wholly outside it.
    Eigen::Vector3i const lo = (p - (reach / sp.array()).matrix()).array().floor().cast<int>().max(0);
    Eigen::Vector3i const hi = (p + (reach / sp.array()).matrix()).array().ceil().cast<int>().min(n.array() - 1);
    for (int z = lo.z(); z <= hi.z(); ++z)
      for (int y = lo.y(); y <= hi.y(); ++y)
        for (int x = lo.x(); x <= hi.x(); ++x) {
          // In mm: with radius 1 and falloff 2, a distance of 2 gives 1 - (2 - 1) / 2 = 0.5.
          double const d = ((Eigen::Vector3d(x, y, z) - p).array() * sp.array()).matrix().norm();
          float value = 0.f;
          if (d <= radius) value = 1.f;
          else if (falloff > 0 && d < reach) value = float(1.0 - (d - radius) / falloff);
          // Neighbouring balls overlap; without the max a later, farther sample would dim a voxel.
          at(x, y, z) = std::max(at(x, y, z), value);
        }
    // At 1 mm spacing, a sample at index 3.4 is 0.4 mm from the nearest centre, which a radius of
    // 0.1 misses. The bounds test is needed as the curve may leave the grid.
    Eigen::Vector3i const nearest = p.array().round().cast<int>();
    if ((nearest.array() >= 0).all() && (nearest.array() < n.array()).all()) at(nearest.x(), nearest.y(), nearest.z()) = 1.f;
  }
  auto out = std::make_unique<SharedImageSet>();
  auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
  image->setMatrixToWorld(grid.matrixToWorld());
  out->add(std::move(image));
  out->setModality(Data::LABEL);
  m_output = std::move(out);
  setStatus(Success);
}

OwningDataList SplineLabelPainterAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin
