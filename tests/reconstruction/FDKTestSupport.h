#pragma once
// Small cone-beam projection sets for the weight, ramp-filter and FDK tests, and the CT shader repository.
#include "Core/Resource.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"

#include <functional>
#include <memory>

namespace Tessarin::CT::Test {

struct ScanSpec {
  int frames = 4;
  int width = 16;
  int height = 8;
  double detSizeX = 160;  // mm
  double detSizeY = 80;
  double sdd = 1000;
  double spd = 500;
  double angleRange = 360;
  double detShearX = 0;  // lateral shift of the principal point, mm
};

/// A projection set with legacy geometry; pixel (x, y) of frame f is value(f, x, y).
inline std::unique_ptr<SharedImageSet> makeProjections(ScanSpec const& s,
                                                       std::function<float(int, int, int)> const& value = {}) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < s.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(s.width, s.height, 1), 1);
    mem->setSpacing(Eigen::Vector3d(s.detSizeX / s.width, s.detSizeY / s.height, 1.0), true);
    float* p = mem->pointer();
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) p[y * s.width + x] = value ? value(f, x, y) : 0.0f;
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = s.sdd;
  g.sourcePatDistance = s.spd;
  g.detSizeX = s.detSizeX;
  g.detSizeY = s.detSizeY;
  g.angleRange = s.angleRange;
  g.detShearX = s.detShearX;
  g.useMatrices = false;
  return set;
}

/// Registers the CT shader repository for the lifetime of the object.
class ShaderRepository {
public:
  ShaderRepository() { Resource::addRepository(&m_repository); }
  ~ShaderRepository() { Resource::removeRepository(&m_repository); }

private:
  Repository_TessarinCT m_repository;
};

}  // namespace Tessarin::CT::Test
