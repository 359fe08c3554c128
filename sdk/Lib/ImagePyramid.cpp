/*
 * Keeps a chain of images in which each level is computed from the one before it by averaging
 * pixel blocks. Building the chain is repeated propagation from level i - 1 to level i. One
 * propagation refreshes one level only, so after a change to level 0 the calls must run in
 * ascending order to reach the coarsest level.
 */
#include "Lib/ImagePyramid.h"

#include "Core/WorkCounts.h"

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <algorithm>

namespace Tessarin {

namespace {

// Box mean of the 2 x 2 pixels (fewer at an odd border) of each channel; float result.
std::shared_ptr<SharedImage> halve(SharedImage const& src) {
  MemImage const* in = src.mem();
  if (!in) return std::make_shared<SharedImage>();
  ImageDescriptor const& d = in->descriptor();
  int const w = d.width(), h = d.height(), s = d.slices(), ch = d.channels();
  // Rounding up keeps the odd last column or row: width 5 becomes 3, and width 1 stays 1.
  int const nw = std::max(1, (w + 1) / 2), nh = std::max(1, (h + 1) / 2);
  auto out = TypedImage<float>::create(Eigen::Vector3i(nw, nh, s), ch);
  Eigen::Vector3d const sp = d.spacing();
  // Dividing the extent by the new count, not doubling the spacing, preserves the physical size: 5
  // pixels of spacing 1 become 3 of spacing 5/3.
  out->setSpacing(Eigen::Vector3d(sp.x() * w / nw, sp.y() * h / nh, sp.z()), d.isMetric());
  float* o = out->data();
  for (int z = 0; z < s; ++z)
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x)
        for (int c = 0; c < ch; ++c) {
          double sum = 0;
          int n = 0;
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              int const sx = 2 * x + dx, sy = 2 * y + dy;
              if (sx >= w || sy >= h) continue;
              sum += in->valueAt(sx, sy, z, c);
              ++n;
            }
          o[((std::size_t(z) * nh + y) * nw + x) * ch + c] = float(n ? sum / n : 0.0);
        }
  auto img = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(out)));
  img->setMatrixToWorld(src.matrixToWorld());
  return img;
}

}  // namespace

ImagePyramid::ImagePyramid(SharedImage* base) {
  // The empty deleter leaves ownership with the caller, so the base must outlive the pyramid and
  // every pointer handed out for level 0.
  if (base) m_levels.push_back(std::shared_ptr<SharedImage>(base, [](SharedImage*) {}));
}

ImagePyramid::~ImagePyramid() = default;

void ImagePyramid::createLevels(int count) {
  if (m_levels.empty()) return;
  m_levels.resize(1);
  for (int i = 1; i < count; ++i) {
    // The empty slot makes level i count in levels(), which propagateDown checks, and sends it
    // down the branch that stores a new object.
    m_levels.push_back(nullptr);
    propagateDown(i - 1);
  }
}

SharedImage* ImagePyramid::level(int i) const {
  return i >= 0 && i < levels() ? m_levels[std::size_t(i)].get() : nullptr;
}

std::shared_ptr<SharedImage> ImagePyramid::levelShared(int i) const {
  return i >= 0 && i < levels() ? m_levels[std::size_t(i)] : nullptr;
}

void ImagePyramid::propagateDown(int j) {
  if (j < 0 || j + 1 >= levels() || !m_levels[std::size_t(j)]) return;
  countWork(Work::Resampling);
  SharedImage const& src = *m_levels[std::size_t(j)];
  std::shared_ptr<SharedImage> fresh = halve(src);
  std::shared_ptr<SharedImage>& dst = m_levels[std::size_t(j) + 1];
  // Keep the level's object so whoever holds it (a level copy of a set) sees the new pixels.
  if (dst) {
    dst->assign(fresh->sharedMem());
    dst->setMatrixToWorld(src.matrixToWorld());
  } else {
    dst = fresh;
  }
  // The mask is fitted after the pixels are assigned, because it takes its size from the refreshed
  // level.
  std::shared_ptr<Mask> m = src.mask();
  dst->setMask(m ? m->resizedMask(dst->descriptor().size()) : nullptr);
}

}  // namespace Tessarin
