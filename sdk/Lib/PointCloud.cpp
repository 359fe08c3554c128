/*
 * Stores points and their optional attributes as parallel lists, where index i means the same
 * point in each. Normals and colours count as absent when their list is empty, while a named
 * channel exists as long as its map entry does. The mutators rely on this to decide which lists to
 * grow, shrink or drop.
 */
#include "Lib/PointCloud.h"

#include <fmt/format.h>

namespace Tessarin {

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::string const& name) : m_points(std::move(points)) {
  setName(name);
}

Eigen::AlignedBox3d PointCloud::bounds() const {
  // Starts as Eigen's empty box, which is also the result for a cloud without points.
  Eigen::AlignedBox3d box;
  for (auto const& p : m_points) box.extend(p);
  return box;
}

std::string PointCloud::describe() const {
  std::string text = fmt::format("PointCloud of {} points", m_points.size());
  if (hasNormals()) text += ", normals";
  if (hasColors()) text += ", colors";
  for (auto const& [name, values] : m_attributes) text += ", " + name;
  return text;
}

void PointCloud::setPoints(std::vector<Eigen::Vector3d> points) {
  m_points = std::move(points);
  // Only lengths are compared: replacing 100 points by 100 others keeps the normals, replacing
  // them by 80 drops them.
  if (m_normals.size() != m_points.size()) m_normals.clear();
  if (m_colors.size() != m_points.size()) m_colors.clear();
  std::erase_if(m_attributes, [&](auto const& a) { return a.second.size() != m_points.size(); });
}

void PointCloud::addPoint(Eigen::Vector3d const& p) {
  m_points.push_back(p);
  if (!m_normals.empty()) m_normals.emplace_back(Eigen::Vector3d::Zero());
  if (!m_colors.empty()) m_colors.emplace_back(Eigen::Vector4f::Ones());
  for (auto& [name, values] : m_attributes) values.push_back(0.0);
}

bool PointCloud::removePoint(int i) {
  if (i < 0 || i >= size()) return false;
  auto erase = [i](auto& list) {
    // An absent list has no entry i; a present one matches the point count, so the check above
    // covers it too.
    if (!list.empty()) list.erase(list.begin() + i);
  };
  erase(m_points);
  erase(m_normals);
  erase(m_colors);
  for (auto& [name, values] : m_attributes) erase(values);
  return true;
}

void PointCloud::clear() {
  m_points.clear();
  m_normals.clear();
  m_colors.clear();
  m_attributes.clear();
}

bool PointCloud::setNormals(std::vector<Eigen::Vector3d> normals) {
  if (!normals.empty() && normals.size() != m_points.size()) return false;
  m_normals = std::move(normals);
  return true;
}

bool PointCloud::setColors(std::vector<Eigen::Vector4f> colors) {
  if (!colors.empty() && colors.size() != m_points.size()) return false;
  m_colors = std::move(colors);
  return true;
}

std::vector<double> const* PointCloud::attribute(std::string const& name) const {
  auto it = m_attributes.find(name);
  return it == m_attributes.end() ? nullptr : &it->second;
}

bool PointCloud::setAttribute(std::string const& name, std::vector<double> values) {
  // An empty list does not remove a channel here: it is refused unless the cloud itself has no
  // points.
  if (values.size() != m_points.size()) return false;
  m_attributes[name] = std::move(values);
  return true;
}

}  // namespace Tessarin
