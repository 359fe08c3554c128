#pragma once
// FDK through the plug-in's reconstruction algorithm, as a user's pipeline step runs it: the projections and
// an empty grid in, the volume out. Tests that compare inputs from different sources reconstruct each the same way.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "plugin/CTAlgorithmFactory.h"

namespace Tessarin::Test {

/// Null when the algorithm cannot be made; a failed run fails the calling test.
inline std::unique_ptr<SharedImageSet> reconstructFdk(CT::CTAlgorithmFactory const& factory, SharedImageSet& projections,
                                                      SharedImageSet& grid, Properties solver = Properties()) {
  auto recon = factory.instantiateAlgorithm("CT.Reconstruction", DataList{&projections, &grid});
  if (!recon) return nullptr;
  Properties problem;
  problem.setParam("problem", std::string("LeastSquaresProblem"));
  recon->configure(&problem);
  solver.setParam("solver", std::string("FDK"));
  recon->configure(&solver);
  recon->compute();
  EXPECT_EQ(recon->status(), 0);
  return recon->takeOutput().extractFirstImage();
}

}  // namespace Tessarin::Test
