#pragma once
// FDK through the plug-in's reconstruction algorithm, as a user's pipeline step runs it: the projections and
// an empty grid in, the volume out. Tests that compare inputs from different sources reconstruct each the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Core/Filesystem.h"
#include "Core/Properties.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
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

/// Frames and their matrices as another toolkit hands them over: the frames converted to cone-beam data, the
/// matrices written to `dir`/P_CV.txt (3 x 4, row by row, one frame a line) and loaded into the set's geometry
/// (its frame components with `frameComponents`), with the loader's "flipDirection". Null on any failure.
inline std::unique_ptr<SharedImageSet> loadWithMatrixFile(CT::CTAlgorithmFactory const& factory,
                                                          std::unique_ptr<SharedImageSet> frames,
                                                          std::vector<ProjectiveGeometry::Matrix34d> const& matrices,
                                                          std::string const& dir, int flip = 0,
                                                          bool frameComponents = false) {
  std::string text;
  for (auto const& P : matrices) {
    char value[40];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        std::snprintf(value, sizeof(value), " %.17g", P(r, c));
        text += value;
      }
    text += "\n";
  }
  std::string const file = dir + "/P_CV.txt";
  if (!frames || !Filesystem::writeFileAtomic(file, text)) return nullptr;
  auto convert = factory.instantiateAlgorithm("CT.ConvertToConeBeamData", DataList{frames.get()});
  if (!convert) return nullptr;
  convert->compute();
  if (convert->status() != 0) return nullptr;
  auto converted = convert->takeOutput().extractFirstImage();
  if (!converted) return nullptr;
  // The matrices go into the frames' own components instead of the legacy geometry.
  if (frameComponents) CT::ConeBeamMetadata::get(*converted)->enableModernGeometry();
  auto io = factory.instantiateAlgorithm("CT.ProjectionMatrixIoAlgorithm", DataList{converted.get()});
  if (!io) return nullptr;
  Properties config;
  config.setParam("mode", 0);
  config.setParam("matrixFormat", 0);
  config.setParam("flipDirection", flip);
  config.setParam("path", file);
  io->configure(&config);
  io->compute();
  EXPECT_EQ(io->status(), 0);
  return io->status() == 0 ? std::move(converted) : nullptr;
}

}  // namespace Tessarin::Test
