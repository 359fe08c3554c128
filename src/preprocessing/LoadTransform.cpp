#include "preprocessing/LoadTransform.h"

#include "Lib/ImageProcessing.h"

#include <fmt/format.h>

namespace Tessarin::CT::Preprocessing {

std::string LoadTransform::checkCrop(int width, int height) const {
  if (!crops()) return {};
  Eigen::Vector4i const& c = cropping;
  if ((c.array() < 0).any())
    return fmt::format("the cropping {} {} {} {} has a negative entry", c[0], c[1], c[2], c[3]);
  if (c[0] + c[1] >= width || c[2] + c[3] >= height)
    return fmt::format("the cropping {} {} {} {} leaves no pixel of a {} x {} frame", c[0], c[1], c[2], c[3], width,
                       height);
  return {};
}

void cropBox(LoadTransform const& t, int width, int height, Eigen::Vector3i& size, Eigen::Vector3i& offset) {
  Eigen::Vector4i const& c = t.cropping;
  size = Eigen::Vector3i(width - (c[0] + c[1]), height - (c[2] + c[3]), -1);
  offset = Eigen::Vector3i(c[0], c[2], -1);
}

bool applyLoadTransform(SharedImage& frame, LoadTransform const& t) {
  if (!t.any()) return true;
  MemImage* mem = frame.mem();
  if (!mem) return false;
  if (!t.checkCrop(mem->width(), mem->height()).empty()) return false;
  std::shared_ptr<MemImage> current;
  MemImage* image = mem;
  auto replace = [&](std::unique_ptr<MemImage> next) {
    if (!next) return false;
    current = std::move(next);
    image = current.get();
    return true;
  };
  if (t.crops()) {
    Eigen::Vector3i size, offset;
    cropBox(t, image->width(), image->height(), size, offset);
    if (!replace(ImageProcessing::createCropped(*image, size, offset))) return false;
  }
  if (t.downsample && !replace(ImageProcessing::createDownsampled(*image, 2, 2, 1, false, ImageProcessing::Mean)))
    return false;
  if (t.rotateLeft || t.rotateRight) {
    int flip = t.flipHorizontal ? 0 : (t.flipVertical ? 1 : -1);
    if (!replace(ImageProcessing::createRotated(*image, 2, t.rotateLeft ? 270.0 : 90.0, flip))) return false;
  } else if (t.flipHorizontal || t.flipVertical) {
    if (t.flipHorizontal) ImageProcessing::computeFlipped(*image, 0);
    if (t.flipVertical) ImageProcessing::computeFlipped(*image, 1);
    if (!current) {
      frame.setDirtyMem();
      return true;
    }
  }
  frame.assign(current);
  return true;
}

}  // namespace Tessarin::CT::Preprocessing
