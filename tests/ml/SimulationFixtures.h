#pragma once
// Small volumes and items for the simulation operations: a 32^3 volume of unit spacing centred at the
// origin with an inner cube, its label map, and readers of single pixels.
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"

#include <functional>
#include <memory>

namespace Tessarin::ML::test {

/// An n^3 volume of the type whose stored value at voxel (x, y, z) is f(x, y, z), spacing `spacing`, centred
/// at `centre`.
inline std::shared_ptr<SharedImageSet> volume(int n, std::function<double(int, int, int)> const& f,
                                              PixelType type = PixelType::Float, double spacing = 1.0,
                                              Eigen::Vector3d const& centre = Eigen::Vector3d::Zero()) {
  auto mem = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(n, n, n), 1));
  mem->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  std::size_t i = 0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) mem->setElementFromDouble(i++, f(x, y, z));
  auto image = std::make_shared<SharedImage>(std::move(mem));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = centre;
  image->setMatrixToWorld(m);
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::move(image));
  return set;
}

/// 1 inside the centred cube of side `side` voxels of an n-grid, else 0.
inline std::function<double(int, int, int)> innerCube(int n, int side, double value = 1.0) {
  int const lo = (n - side) / 2, hi = lo + side;
  return [=](int x, int y, int z) {
    return (x >= lo && x < hi && y >= lo && y < hi && z >= lo && z < hi) ? value : 0.0;
  };
}

inline double pixel(SharedImageSet const& set, int frame, int x, int y, int c = 0) {
  return set.get(frame)->mem()->valueAt(x, y, 0, c);
}

inline std::shared_ptr<SharedImageSet> sisOf(DataItem const& item, std::string const& name) {
  auto* e = dynamic_cast<SISBasedElement*>(item.get(name).get());
  return e ? e->sis() : nullptr;
}

}  // namespace Tessarin::ML::test
