#pragma once
// Shared pieces of the CT user-interface tests: the Qt application (offscreen) and small projection sets.
#include <QApplication>

#include "sdk/Widgets/QtTestApp.h"

#include <cstdlib>
#include <memory>

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"

namespace Tessarin::CT::GuiTest {

inline QApplication& qtApp() { return ::Tessarin::Test::qtApp(); }

/// A projection set of `frames` frames (w x h pixels over detSizeX x detSizeY mm) with a full circle of
/// legacy geometry (SDD 1000, SPD 500); pixel values from `value` (0 without).
inline std::unique_ptr<SharedImageSet> projections(int frames, int w = 8, int h = 6, double detSizeX = 160,
                                                   double detSizeY = 120, float (*value)(int, int, int) = nullptr) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
    mem->setSpacing(Eigen::Vector3d(detSizeX / w, detSizeY / h, 1.0), true);
    float* p = mem->pointer();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[y * w + x] = value ? value(f, x, y) : 0.0f;
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setModalityOverride(Data::XRAY);
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = detSizeX;
  g.detSizeY = detSizeY;
  g.angleRange = 360;
  g.useMatrices = false;
  return set;
}

}  // namespace Tessarin::CT::GuiTest
