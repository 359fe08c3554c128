#pragma once
// A set of 3-D points in the cloud's own coordinates (mm), with optional per-point attributes: normals, RGBA
// colours and named scalar channels. An attribute, once present, has exactly one entry per point; `addPoint`
// and `removePoint` keep every present attribute in step (new entries: zero normal, opaque white, 0).
// Setting an attribute of the wrong length is refused. Tests: tests/sdk/Lib/PointCloudTest.cpp.
#include "Lib/Data.h"

#include <Eigen/Core>

#include <map>
#include <string>
#include <vector>

namespace Tessarin {

class PointCloud : public Data {
public:
  PointCloud() = default;
  explicit PointCloud(std::vector<Eigen::Vector3d> points, std::string const& name = {});

  Kind kind() const override { return POINTSET; }
  Eigen::AlignedBox3d bounds() const override;
  std::string describe() const override;

  int size() const { return static_cast<int>(m_points.size()); }
  bool empty() const { return m_points.empty(); }
  std::vector<Eigen::Vector3d> const& points() const { return m_points; }
  Eigen::Vector3d const& point(int i) const { return m_points[static_cast<std::size_t>(i)]; }
  /// Replaces the points; attributes whose length no longer matches are dropped.
  void setPoints(std::vector<Eigen::Vector3d> points);
  void addPoint(Eigen::Vector3d const& p);
  /// False when out of range.
  bool removePoint(int i);
  void clear();

  bool hasNormals() const { return !m_normals.empty(); }
  std::vector<Eigen::Vector3d> const& normals() const { return m_normals; }
  /// An empty list removes the normals; false (nothing changed) for any other length than size().
  bool setNormals(std::vector<Eigen::Vector3d> normals);

  bool hasColors() const { return !m_colors.empty(); }
  std::vector<Eigen::Vector4f> const& colors() const { return m_colors; }
  bool setColors(std::vector<Eigen::Vector4f> colors);

  /// Named scalar channels ("radius", "weight", ...), in name order.
  std::map<std::string, std::vector<double>> const& attributes() const { return m_attributes; }
  bool hasAttribute(std::string const& name) const { return m_attributes.count(name) != 0; }
  /// The channel, or null when absent.
  std::vector<double> const* attribute(std::string const& name) const;
  /// False (nothing changed) unless values has one entry per point.
  bool setAttribute(std::string const& name, std::vector<double> values);
  void removeAttribute(std::string const& name) { m_attributes.erase(name); }

private:
  std::vector<Eigen::Vector3d> m_points;
  std::vector<Eigen::Vector3d> m_normals;
  std::vector<Eigen::Vector4f> m_colors;
  std::map<std::string, std::vector<double>> m_attributes;
};

}  // namespace Tessarin
