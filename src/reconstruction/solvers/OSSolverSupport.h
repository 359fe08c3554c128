#pragma once
// Set-up shared by the ordered-subsets solvers (SART, SQS, MLEM).
#include "reconstruction/Status.h"

#include "Lib/Selection.h"

#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::detail {

/// Uploads every image of the set when this thread has a current GL context, so that the solvers'
/// expressions and the projector run on the GPU; without a context nothing happens.
void makeResident(SharedImageSet const& set);

/// The number of frames of the largest subset; 0 for none.
int largestSubset(std::vector<Selection> const& subsets);

/// The relaxation factor frames / |subset|. An empty subset gives WrongInput and a log line in `category`.
Status subsetFactor(int frames, Selection const& subset, char const* category, double& factor);

}  // namespace Tessarin::CT::detail
