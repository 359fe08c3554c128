#include "ml/XRayFixtureOperation.h"

#include "ml/AppearanceKernels.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Tessarin::CT {

XRayFixtureOperation::XRayFixtureOperation()
    : ML::Operation("XRayFixtureOperation", ML::Operation::EverythingButLabels) {
  // A negative or NaN radius would zero every pixel: no configuration means that (0 says it).
  p_radius.accept(ValueRange::atLeast(0));
}
XRayFixtureOperation::~XRayFixtureOperation() = default;

std::shared_ptr<SharedImageSet> XRayFixtureOperation::processImages(std::shared_ptr<SharedImageSet> input) const {
  if (inputIsEmptyOrNull(input)) return input;
  prepareInputForDevice(*input);
  double const radius = p_radius.value();

  // Kept pixels are copied as stored (raw leaves), so no value passes through the intensity mapping and
  // back; the masked value is 0 of each image's value space, stored as (0 + shift) * scale. The selected
  // frames are therefore assigned in groups of one mapping, each group as a set that shares its frames.
  struct Group {
    double shift, scale;
    std::vector<int> frames;
  };
  std::vector<Group> groups;
  for (int i = 0; i < input->size(); ++i) {
    if (!input->selection().isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage const* image = input->get(i);
    if (!image) continue;
    double const shift = image->descriptor().shift(), scale = image->descriptor().scale();
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](Group const& x) { return x.shift == shift && x.scale == scale; });
    if (g == groups.end()) groups.push_back({shift, scale, {i}});
    else g->frames.push_back(i);
  }
  for (Group const& g : groups) {
    SharedImageSet frames;
    for (int i : g.frames) frames.add(input->getShared(i));
    auto coordinates = ImageMath::makeCoordinates(frames, ImageMath::CoordinateType::Texture);
    ImageMath::SetLeaf target(frames, true);
    if (!(target = AppearanceKernels::fixtureExpr(ImageMath::SetLeaf(frames, true), coordinates, radius,
                                                  (0.0 + g.shift) * g.scale)))
      throwOperationError("Failed to draw the fixture");
  }
  return input;
}

}  // namespace Tessarin::CT
