#pragma once
// Distance fronts on 2-D grids.
// Tests: tests/sdk/Lib/LevelSetTest.cpp.
#include <Eigen/Core>

#include <vector>

namespace Tessarin::LevelSet {

/// Arrival values of a unit-speed front started at the seed pixels (x, y), written into the W x H buffer:
/// the Euclidean distance to the nearest seed, capped at maxValue (pixels farther away hold maxValue).
/// Without seeds every pixel holds maxValue.
void fastMarching2D(float* buffer, int width, int height, std::vector<Eigen::Vector2i> const& seeds,
                    double maxValue);

}  // namespace Tessarin::LevelSet
