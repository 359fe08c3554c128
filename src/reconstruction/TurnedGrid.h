#pragma once
// A grid turned so that a scan's rotation axis is its z, for the paths that follow the grid's z (FDK's
// backprojection by columns and its normalisers, the footprint pair's columns and drifting columns). The turned
// grid holds the same box and the same voxels with its axes turned (a rotation, not a mirror: the box keeps its
// handedness), its matrixToWorld such that every frame's matrix sees the same physical voxel. FDK turns its grid
// (solvers/FDKGrid.cpp), every iterative solver its volume (Solver::solve, TurnedSolve below).
// Tests: tests/reconstruction/FDKTest (FDKGl.AGridAlongAnyAxisTakesTheFastPaths),
// tests/reconstruction/TurnedSolveTest.
#include "reconstruction/Status.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {
class Solver;
}

namespace Tessarin::CT::detail {

/// The axis of x's grid (0, 1, 2 for its x, y, z) that every frame's detector columns and depth ignore to 1e-7,
/// the axis of a circle about it seen by an upright detector; -1 for none (a tilted axis or detector, no matrix).
int uprightRotationAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames);

/// The axis of x's grid along which the voxel columns run on every frame within the footprints' drifting columns'
/// reach: projected within 10 degrees of the detector's v, each column sweeping at most the 256 pixel columns the
/// projector takes (the rows it covers on the detector times the tangent of its angle to v, plus its voxels'
/// width), their depth changing by at most 5% along the grid (a detector turned a few degrees in its plane, as a
/// calibrated C-arm's matrices have it). -1 where frames disagree or one has no such axis (a tilted axis), or no
/// matrix.
int columnAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames);

/// Whether x can be reconstructed turned: one plain float volume of one channel without mask or deformation.
bool turnable(SharedImageSet const& x);

/// A float GPU volume over x's box and voxels with its axes turned so that x's axis `axis` (0 or 1) is its z,
/// cleared to 0; null when the texture cannot be made.
std::unique_ptr<SharedImageSet> turnedGrid(SharedImageSet const& x, int axis);

/// Voxel q of `to` is voxel origin + Q q of `from`, Q a signed permutation, where the two grids hold the same
/// voxels with their axes turned; false (logged in `category`) when they do not.
bool turnedVoxels(SharedImage const& from, SharedImage const& to, Eigen::Vector3i& origin, Eigen::Matrix3i& Q,
                  char const* category);

/// Writes every voxel of `to`'s GPU copy from the voxel of `from`'s at the same place (both float textures, the
/// grids turned against each other); false (logged) when they are not so related or the copy cannot run.
bool copyTurned(SharedImage const& from, SharedImage& to, char const* category);

/// `into` (x's grid) gets the turned grid's voxels in its own layout, read back slab by slab into a new CPU copy:
/// its old copies go first, so that the volume is never held twice on the GPU.
Status readTurnedBack(SharedImage const& turned, SharedImage& into, char const* category);

/// While alive, an iterative solver's volume is its grid turned so that the scan's rotation axis is its z, where
/// that is sound: one plain float volume, the footprint projector's data term alone (no regularisation entry, no
/// handler that reads the grid's axes), a rotation axis along the grid's x or y (columnAxis). The set keeps its
/// place (the problem, the projector and the handlers see the turned image in it); `handBack` writes the result
/// into the caller's image in its own layout and puts that image back. Without it (a cancellation, a failure)
/// the caller's image goes back as it was.
class TurnedSolve {
public:
  TurnedSolve(Solver& solver, bool allowed);
  ~TurnedSolve();
  TurnedSolve(TurnedSolve const&) = delete;
  TurnedSolve& operator=(TurnedSolve const&) = delete;

  /// Whether the solve runs turned, and about which of the caller's grid axes (-1: not turned).
  bool turned() const { return m_original != nullptr; }
  int axis() const { return m_axis; }
  /// Success when the turn went as planned or did not apply; a failure to make the turned grid.
  Status status() const { return m_status; }
  /// The caller's image gets the turned solve's voxels; false (logged) when they cannot be written, the image
  /// then as it was.
  Status handBack();

private:
  void putBack();

  SharedImageSet* m_x = nullptr;
  std::shared_ptr<SharedImage> m_original;
  int m_axis = -1;
  Status m_status = Success;
};

}  // namespace Tessarin::CT::detail
