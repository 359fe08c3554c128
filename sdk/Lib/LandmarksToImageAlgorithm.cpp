/*
 * Rasterises point clouds into a new set of float images, one for each reference frame. Each point
 * is taken from world to pixel coordinates by its frame and drawn as a disc within a single slice.
 * The set becomes the output only once every frame is done, and takeOutput then gives it away.
 */
#include "Lib/LandmarksToImageAlgorithm.h"

#include "Core/Log.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Tessarin {

LandmarksToImageAlgorithm::LandmarksToImageAlgorithm(SharedImageSet& reference,
                                                     std::vector<std::vector<PointCloud const*>> clouds)
    : m_reference(reference), m_clouds(std::move(clouds)) {
  p_radius.setAttribute("min", "0");
}

LandmarksToImageAlgorithm::~LandmarksToImageAlgorithm() = default;

void LandmarksToImageAlgorithm::compute() {
  m_output.reset();
  // Set up front so that the early return below already carries the right status; later exits
  // overwrite it.
  setStatus(UnusableInput);
  int const r = p_radius.value();
  // Fewer cloud lists than frames is accepted: the remaining frames are still produced, without
  // discs.
  if (m_reference.empty() || m_clouds.size() > std::size_t(m_reference.size()) || r < 0) {
    Log::error("Lib.LandmarksToImage", "Landmarks need a reference frame per list of clouds and a radius of 0 or more");
    return;
  }
  auto output = m_reference.clone(SharedImageSet::NoImages);
  for (int i = 0; i < m_reference.size(); ++i) {
    SharedImage const& ref = *m_reference.get(i);
    ImageDescriptor d(PixelType::Float, ref.descriptor().size(), 1);
    d.setSpacing(ref.descriptor().spacing(), ref.descriptor().isMetric());
    auto mem = TypedImage<float>::create(d);
    if (!mem) {
      setStatus(Error);
      return;
    }
    int const w = d.width(), h = d.height(), s = d.slices();
    if (std::size_t(i) < m_clouds.size())
      for (PointCloud const* cloud : m_clouds[std::size_t(i)]) {
        if (!cloud) continue;
        for (Eigen::Vector3d const& point : cloud->points()) {
          Eigen::Vector3d const p = ref.worldToPixel(point);
          // A point marks only its nearest slice: z = 2.4 draws into slice 2, z = 2.6 into slice
          // 3, and points beyond the stack are skipped.
          int const z = int(std::lround(p.z()));
          if (!p.allFinite() || z < 0 || z >= s) continue;
          // The box is clipped to the image, so discs may hang over the border. For p.x = 10.3 and
          // r = 3 it spans 7 to 14, and the distance test then rejects both ends.
          int const x0 = std::max(0, int(std::floor(p.x() - r))), x1 = std::min(w - 1, int(std::ceil(p.x() + r)));
          int const y0 = std::max(0, int(std::floor(p.y() - r))), y1 = std::min(h - 1, int(std::ceil(p.y() + r)));
          for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
              if ((x - p.x()) * (x - p.x()) + (y - p.y()) * (y - p.y()) <= double(r) * r) mem->at(x, y, z) = 1.f;
        }
      }
    auto frame = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
    frame->setMatrixToWorld(ref.matrixToWorld());
    output->add(frame);
  }
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList LandmarksToImageAlgorithm::takeOutput() {
  OwningDataList out;
  // Ownership moves out, so a second call without a new compute returns an empty list.
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
