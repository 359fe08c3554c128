#include "reconstruction/solvers/OSSolverSupport.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "Lib/PixelType.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>

namespace Tessarin::CT::detail {

void makeResident(SharedImageSet const& set) {
  if (GL::Context::current()) set.uploadGl();
}

Status requireFloatFrames(SharedImageSet const* set, char const* category) {
  if (!set || set->empty()) {
    Log::error(category, "There are no projections");
    return WrongInput;
  }
  for (int i = 0; i < set->size(); ++i) {
    PixelType const t = set->get(i)->descriptor().pixelType();
    if (t != PixelType::Float) {
      Log::error(category, "The projections must hold float pixels; frame {} holds {} pixels", i, pixelTypeName(t));
      return WrongInput;
    }
  }
  return Success;
}

int largestSubset(std::vector<Selection> const& subsets) {
  int n = 0;
  for (Selection const& s : subsets) n = std::max(n, s.size());
  return n;
}

Status subsetFactor(int frames, Selection const& subset, char const* category, double& factor) {
  if (subset.size() < 1) {
    Log::error(category, "A subset without projection frames cannot be processed");
    return WrongInput;
  }
  factor = static_cast<double>(frames) / static_cast<double>(subset.size());
  return Success;
}

}  // namespace Tessarin::CT::detail
