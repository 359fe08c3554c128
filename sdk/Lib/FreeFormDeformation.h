#pragma once
// A free-form deformation of an image: a regular grid of control-point displacements interpolated by uniform
// cubic B-splines. Along an axis with s > 0 subdivisions the image extent is split into s cells and the grid
// has s + 3 control points (one beyond each edge); an axis with 0 subdivisions has one control plane and no
// variation. Displacements are in image-space mm (x, y; z stays 0). Tests: tests/sdk/Lib/FreeFormDeformationTest.cpp.
#include "Lib/Deformation.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin {

class SharedImage;

class FreeFormDeformation : public Deformation {
public:
  FreeFormDeformation(Eigen::Vector3i const& subdivisions, SharedImage const& image);

  /// Control points per axis; x fastest in the displacement list.
  Eigen::Vector3i const& gridSize() const { return m_grid; }
  /// One displacement per control point in grid order; false (nothing changed) for a list of another length.
  bool setDisplacement(std::vector<Eigen::Vector2f> const& displacements);
  std::vector<Eigen::Vector2f> const& displacements() const { return m_displacements; }

  Eigen::Vector3d displacement(Eigen::Vector3d const& imagePoint) const override;

private:
  Eigen::Vector3i m_subdivisions;
  Eigen::Vector3i m_grid;
  Eigen::Vector3d m_origin;  ///< image-space position of the image's lower edge
  Eigen::Vector3d m_cell;    ///< cell size in mm per axis
  std::vector<Eigen::Vector2f> m_displacements;
};

}  // namespace Tessarin
