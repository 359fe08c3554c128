/*
 * compute() handles each frame in two passes, first its value range, then the bounding box of the
 * pixels above the threshold. Masks go straight into the borrowed images, so there is no output to
 * take.
 */
#include "Seg/MaskFluoroImageAlgorithm.h"

#include "Core/Log.h"
#include "Lib/CroppingMask.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <limits>

namespace Tessarin {

MaskFluoroImageAlgorithm::MaskFluoroImageAlgorithm(SharedImageSet& images) : m_images(images) {}

MaskFluoroImageAlgorithm::~MaskFluoroImageAlgorithm() = default;

void MaskFluoroImageAlgorithm::compute() {
  setStatus(UnusableInput);
  if (m_images.empty()) return;
  for (int i = 0; i < m_images.size(); ++i) {
    SharedImage& image = *m_images.get(i);
    MemImage const* mem = image.mem();
    if (!mem) {
      Log::error("Seg.MaskFluoro", "Frame {} has no pixels", i);
      return;
    }
    int const w = mem->width(), h = mem->height();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double const v = mem->valueAt(x, y);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    // Cleared first, so a frame skipped below does not keep a mask from an earlier run.
    image.setMask(nullptr);
    if (!(hi > lo)) continue;
    // Values from 100 to 1100 with 0.05 give a cut at 150.
    double const t = lo + p_threshold.value() * (hi - lo);
    // An inverted box: the first hit sets both corners, and last.x() still at -1 means no hit.
    Eigen::Vector2i first(w, h), last(-1, -1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (mem->valueAt(x, y) > t) {
          first = first.cwiseMin(Eigen::Vector2i(x, y));
          last = last.cwiseMax(Eigen::Vector2i(x, y));
        }
    if (last.x() < 0) continue;
    auto mask = std::make_shared<CroppingMask>(mem->descriptor().size());
    // Borders are widths, not positions: bright columns 10 to 89 of 100 give 10 on either side.
    mask->setBorder(Eigen::Vector3i(first.x(), first.y(), 0), Eigen::Vector3i(w - 1 - last.x(), h - 1 - last.y(), 0));
    image.setMask(mask);
  }
  setStatus(Success);
}

}  // namespace Tessarin
