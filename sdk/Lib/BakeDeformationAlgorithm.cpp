/*
 * Resamples by backward mapping: each output pixel is taken to world space, moved by the
 * displacement there, taken back to pixel coordinates, and the input is interpolated at that
 * point. compute() checks the frame counts, runs bake() on each frame and collects the results in
 * a local set, which becomes m_output only after the last frame has succeeded. takeOutput() then
 * moves that set out, so it belongs to the caller.
 */
#include "Lib/BakeDeformationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TrilinearCell.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Tessarin {

BakeDeformationAlgorithm::BakeDeformationAlgorithm(SharedImageSet& images, SharedImageSet* deformations)
    : m_images(images), m_deformations(deformations) {}

std::unique_ptr<MemImage> BakeDeformationAlgorithm::bake(SharedImage const& image, Deformation const* deformation,
                                                         bool nearest) {
  MemImage const* in = image.mem();
  if (!in) return nullptr;
  // The clone fixes type, size and channels of the result; its pixels are all overwritten below
  // unless there is no deformation.
  std::unique_ptr<MemImage> out = in->clone();
  if (!deformation) return out;
  ImageDescriptorWorld const world = image.descriptorWorld();
  Eigen::Matrix4d const pixelToWorld = world.pixelToWorldMatrix(), worldToPixel = world.worldToPixelMatrix();
  Eigen::Matrix4d const pixelToImage = world.pixelToImageMatrix();
  // Displacements are directions, so only the 3x3 part is applied; the translation of the pose
  // would shift them wrongly.
  Eigen::Matrix3d const rotation = world.imageToWorldMatrix().topLeftCorner<3, 3>();
  auto const* dense = dynamic_cast<GlDenseDeformation const*>(deformation);
  int const w = in->width(), h = in->height(), s = in->slices(), channels = in->channels();
  int const n[3] = {w, h, s};
  visitPixelType(in->type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T const* src = static_cast<TypedImage<T> const*>(in)->pointer();
    T* dst = static_cast<TypedImage<T>*>(out.get())->pointer();
#pragma omp parallel for schedule(static) if (std::int64_t(w) * h * s >= (1 << 15))
    // Threads split the slices and each writes only its own part of dst, but displacement lookups
    // run concurrently. Below 32768 pixels in total the loop stays serial.
    for (int z = 0; z < s; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          Eigen::Vector4d const pixel(x, y, z, 1);
          Eigen::Vector3d const p = (pixelToWorld * pixel).head<3>();
          // A dense deformation is asked at the world position, and its answer is added to p
          // unrotated. Other kinds are asked in image coordinates, and their answer is rotated
          // into world axes first.
          Eigen::Vector3d const d = dense ? dense->displacementAtWorld(p)
                                          : Eigen::Vector3d(rotation * deformation->displacement((pixelToImage * pixel).head<3>()));
          Eigen::Vector3d q = (worldToPixel * (p + d).homogeneous()).head<3>();
          detail::TrilinearCell const cell = detail::trilinearCell(q, n, nearest);
          for (int ch = 0; ch < channels; ++ch) {
            double v = 0.0;
            for (int k = 0; k < 8; ++k) {
              double const weight = cell.weight(k);
              // Skipping is more than a shortcut: a NaN or infinite neighbour with weight 0 would
              // still turn the sum into NaN.
              if (weight == 0.0) continue;
              // Channels are interleaved. With w = 4, h = 3 and 2 channels, channel 1 of pixel (1,
              // 2, 0) is at ((0 * 3 + 2) * 4 + 1) * 2 + 1 = 19.
              v += weight * double(src[((std::size_t(cell.z(k)) * h + cell.y(k)) * w + cell.x(k)) * channels + ch]);
            }
            dst[((std::size_t(z) * h + y) * w + x) * channels + ch] = saturateCast<T>(v);
          }
        }
  });
  return out;
}

void BakeDeformationAlgorithm::compute() {
  // Dropped before any check, so a failed run leaves no result of an earlier one behind.
  m_output.reset();
  if (m_images.empty() || (m_deformations && m_deformations->size() != m_images.size())) {
    Log::error("Lib.BakeDeformation", "Baking refused: {} images, {} deformation frames", m_images.size(),
               m_deformations ? m_deformations->size() : m_images.size());
    setStatus(UnusableInput);
    return;
  }
  auto output = m_images.clone(SharedImageSet::NoImages);
  for (int i = 0; i < m_images.size(); ++i) {
    SharedImage const& image = *m_images.get(i);
    // The shared pointer keeps the deformation alive while bake() works on the raw one.
    std::shared_ptr<Deformation> deformation = (m_deformations ? m_deformations->get(i) : &image)->deformation();
    std::unique_ptr<MemImage> baked = bake(image, deformation.get(), nearest);
    if (!baked) {
      Log::error("Lib.BakeDeformation", "Frame {} has no pixels", i);
      setStatus(Error);
      return;
    }
    auto frame = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(baked)));
    frame->setMatrixToWorld(image.matrixToWorld());
    frame->setMask(image.mask());
    output->add(frame);
  }
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList BakeDeformationAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
