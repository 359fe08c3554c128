/*
 * Intersects a segment with each triangle by solving for two barycentric coordinates and the
 * position along the segment. The positions are gathered as plain numbers, sorted and thinned, and
 * become points at the end.
 */
#include "Lib/MeshProcessing.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "Lib/Mesh.h"

namespace Tessarin::MeshProcessing::Geometry {

std::vector<Eigen::Vector3d> intersection(std::vector<Eigen::Vector3d> const& vertices,
                                          std::vector<Eigen::Vector3i> const& triangles,
                                          Tessarin::Geometry::LineSegment const& segment) {
  // Hits are o + tt * d with tt from 0 to 1, so d has to span the whole segment.
  Eigen::Vector3d const o = segment.start(), d = segment.direction();
  std::vector<double> ts;
  int const n = static_cast<int>(vertices.size());
  for (auto const& t : triangles) {
    if (t.minCoeff() < 0 || t.maxCoeff() >= n) continue;
    Eigen::Vector3d const a = vertices[std::size_t(t[0])], e1 = vertices[std::size_t(t[1])] - a,
                          e2 = vertices[std::size_t(t[2])] - a;
    Eigen::Vector3d const p = d.cross(e2);
    double const det = e1.dot(p);
    // Triangles without area also give a zero determinant and are dropped here.
    if (std::abs(det) < 1e-14 * std::max(1.0, e1.norm() * e2.norm() * d.norm())) continue;  // parallel
    Eigen::Vector3d const s = o - a;
    double const u = s.dot(p) / det;
    if (u < 0 || u > 1) continue;
    Eigen::Vector3d const q = s.cross(e1);
    double const v = d.dot(q) / det;
    if (v < 0 || u + v > 1) continue;
    // For corners (0,0,0), (1,0,0), (0,1,0), o = (0.25,0.25,1) and d = (0,0,-2), det is 2, u and v
    // are 0.25 and tt is 0.5, giving z = 0.
    double const tt = e2.dot(q) / det;
    if (tt < 0 || tt > 1) continue;
    ts.push_back(tt);
  }
  std::sort(ts.begin(), ts.end());
  // Neighbouring triangles both report a crossing through their common edge.
  double const eps = 1e-12;
  ts.erase(std::unique(ts.begin(), ts.end(), [&](double x, double y) { return std::abs(x - y) <= eps; }), ts.end());
  std::vector<Eigen::Vector3d> out;
  out.reserve(ts.size());
  for (double tt : ts) out.push_back(o + tt * d);
  return out;
}

std::vector<Eigen::Vector3d> intersection(Mesh const& mesh, Tessarin::Geometry::LineSegment const& segment) {
  return intersection(mesh.vertices(), mesh.faces(), segment);
}

}  // namespace Tessarin::MeshProcessing::Geometry
