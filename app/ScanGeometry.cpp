/*
 * Builds a stack of zero-filled square float frames and attaches the circular scan's geometry to
 * it as a data component. The component is created by its id through the factory and receives its
 * values through a property tree, so no plug-in header is needed here. Either failure sets the
 * error text and returns null, and the partly built set is released with its owner.
 */
#include "ScanGeometry.h"

#include "Core/Properties.h"
#include "Lib/DataComponent.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>

namespace Tessarin::App {

std::unique_ptr<SharedImageSet> circularScanFrames(CircularScan const& scan, std::string& error) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < scan.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(scan.pixels, scan.pixels, 1), 1);
    if (!mem) {
      error = "cannot allocate the projection frames";
      return nullptr;
    }
    mem->setSpacing(Eigen::Vector3d(scan.pixelSize(), scan.pixelSize(), 1.0), true);
    std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), 0.f);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setName("projections");
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);

  if (!DataComponentFactory::get().has("ConeBeamMetadata")) {
    error = "the CT plug-in is not loaded (no ConeBeamMetadata component)";
    return nullptr;
  }
  auto metadata = DataComponentFactory::get().create("ConeBeamMetadata");
  Properties config;
  config.setParam("usingLegacyGeometry", true);
  config.setParam("i0", scan.i0);
  Properties* g = config.subProperties("Geometry", true);
  g->setParam("sourceDetDistance", scan.sourceDetector);
  g->setParam("sourcePatDistance", scan.sourceAxis);
  g->setParam("detSizeX", scan.detectorSize);
  g->setParam("detSizeY", scan.detectorSize);
  // With the default 180 frames the range below is 360 * 179 / 180 = 358 degrees, which puts the
  // views 2 degrees apart; a single frame gets 0.
  g->setParam("angleStart", 0.0);
  // Frame i is at angleRange * i / (frames - 1): stop one step short of 360 so no view repeats.
  g->setParam("angleRange", scan.frames > 1 ? 360.0 * (scan.frames - 1) / scan.frames : 0.0);
  g->setParam("useMatrices", false);
  metadata->configure(&config);
  set->components().add(std::move(metadata));
  return set;
}

}  // namespace Tessarin::App
