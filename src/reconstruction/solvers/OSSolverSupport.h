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

/// Success when the set has images and every one holds float pixels; else WrongInput with a log line in
/// `category` naming the first other frame. The CPU kernels read every operand at the pixel type of their
/// float work sets, so projections of other types would be skipped there.
Status requireFloatFrames(SharedImageSet const* set, char const* category);

/// The number of frames of the largest subset; 0 for none.
int largestSubset(std::vector<Selection> const& subsets);

/// The relaxation factor frames / |subset|. An empty subset gives WrongInput and a log line in `category`.
Status subsetFactor(int frames, Selection const& subset, char const* category, double& factor);

}  // namespace Tessarin::CT::detail
