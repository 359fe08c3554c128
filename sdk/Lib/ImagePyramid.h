#pragma once
// Coarser copies of an image, each half the size of the one before (2 x 2 box means; a 3-D image keeps
// its slices). Level 0 is the image itself (borrowed); levels 1.. are owned and keep the physical extent and
// pose of level 0, so a volume seen through any level lands on the same place. `propagateDown(j)` refreshes
// level j + 1 from level j, pixels and mask (a mask that can be resized follows, any other is dropped).
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include <memory>
#include <vector>

namespace Tessarin {

class SharedImage;

class ImagePyramid {
public:
  explicit ImagePyramid(SharedImage* base);
  ~ImagePyramid();

  /// Rebuilds the pyramid with `count` levels in all (level 0 included; at least 1).
  void createLevels(int count);
  int levels() const { return static_cast<int>(m_levels.size()); }
  /// Level i, null outside 0 .. levels() - 1.
  SharedImage* level(int i) const;
  std::shared_ptr<SharedImage> levelShared(int i) const;
  void propagateDown(int level);

private:
  std::vector<std::shared_ptr<SharedImage>> m_levels;
};

}  // namespace Tessarin
