/*
 * Supplies projection weights and a voxel mask as leaves of image expressions, with CPU values and
 * matching GLSL text. leafGeometry reduces the frames to ratios in units of the detector width,
 * and the base class keeps these, names the leaf's GLSL variables and emits the geometry block
 * that leaves on the same set and frame share. A weight leaf built for the whole scan is copied
 * and bound to one frame through convertToSharedImgExpr, which recomputes its derived values. For
 * the GPU path, names must be assigned before definitions, expression and uniform upload.
 */
#include "reconstruction/weights/GeometricLeaves.h"

#include "Core/Log.h"
#include "Core/String.h"
#include "GL/Program.h"
#include "Lib/ImageMath/Runtime.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/weights/ProjectionGeometry.h"
#include "reconstruction/weights/WeightFormulas.h"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <typeindex>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.Weights";

struct GeometryBlockTag {};

// The overlap band of an offset detector: the angle of the axis ray from the principal ray and the band edge
// (the mirror of the short edge) from the axis ray, both radians; the edge in texture units from the axis
// projection. All 0 without a usable ratio or when the axis projects off the detector.
struct Band {
  double axisAngle = 0, thetaAngle = 0, theta = 0;
};

Band offsetBand(double detSrcRatio, double u0, double axis) {
  Band b;
  double const r = detSrcRatio;
  if (!(r > 0)) return b;
  b.axisAngle = std::atan2(axis - u0, r);
  // With r = 2, u0 = 0.5 and the axis at 0.6, axisAngle is 0.050 and the edges lie at -0.295 and
  // 0.195 from the axis ray.
  double const left = std::atan2(-u0, r) - b.axisAngle, right = std::atan2(1.0 - u0, r) - b.axisAngle;
  // On this return axisAngle keeps its value and the two band values stay 0.
  if (!(left < 0 && right > 0)) return b;
  // The sign tells which side is short: the values above give -0.195, so a ray's angle over
  // thetaAngle is -1 at the short edge, where the weight reaches 0, and +1 at its mirror, where it
  // reaches 1.
  b.thetaAngle = -left < right ? -left : -right;
  b.theta = Weights::wangTheta(axis);
  return b;
}

}  // namespace

LeafGeometry leafGeometry(SharedImageSet const& set, int frame) {
  LeafGeometry g;
  std::vector<int> frames;
  if (frame >= 0) frames.push_back(std::clamp(frame, 0, std::max(set.size() - 1, 0)));
  else
    for (int i = 0; i < set.size(); ++i) frames.push_back(i);
  // The clamp above yields frame 0 even for an empty set, so that entry is removed before its
  // metadata is read.
  if (set.size() == 0) frames.clear();
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  for (int f : frames) {
    g.principalPoints.push_back(Weights::frameValues(set, f).principalPoint);
    sum += g.principalPoints.back();
  }
  // One point is kept even without frames, because axisOffset reads the first and the GLSL array
  // and its mean need a length above 0.
  if (g.principalPoints.empty()) g.principalPoints.push_back(g.meanPrincipalPoint);
  else g.meanPrincipalPoint = sum / double(g.principalPoints.size());
  Weights::FrameSums const s = Weights::frameSums(set, frames);
  // Degenerate geometry (no metadata, zero sizes) gives ratios 0: cosine 1, weights 1.
  if (s.width > 0) {
    g.detVerRatio = s.height / s.width;
    g.detSrcRatio = s.distance / s.width;
  }
  // Sums of width 400 and distance 1000 give detSrcRatio 2.5, invDetSrcRatioSquared 0.16 and a
  // half fan of atan(0.2) = 0.197 rad.
  if (s.distance > 0) {
    g.invDetSrcRatioSquared = (s.width / s.distance) * (s.width / s.distance);
    g.maxFanBeamAngle = std::atan(0.5 * s.width / s.distance);
  }
  return g;
}

namespace detail {

GeometricLeafBase::GeometricLeafBase(SharedImageSet const& set, int frame) : m_set(&set), m_frame(frame) {
  if (set.size() > 0 && set.get(0)) {
    m_width = std::max(set.get(0)->descriptor().width(), 1);
    m_height = std::max(set.get(0)->descriptor().height(), 1);
  }
  // updateDerived is left to the constructors of the leaves, since a virtual call from here would
  // not reach their overrides.
  m_geom = leafGeometry(set, frame);
}

ImageDescriptor GeometricLeafBase::imgDesc() const { return ImageDescriptor(PixelType::Float, 1, 1, 1, 1); }

void GeometricLeafBase::bind(int frame) {
  m_frame = frame;
  // m_scan is left as it is: it describes the whole set, so a rebound copy can go on sharing it.
  m_geom = leafGeometry(*m_set, frame);
  updateDerived();
}

void GeometricLeafBase::loadScan() { m_scan = std::make_shared<Weights::ScanFrames const>(Weights::scanFrames(*m_set)); }

double GeometricLeafBase::axisOffset() const {
  if (!m_scan || m_scan->axisU.empty()) return 0.0;
  // A bound leaf takes its own frame's difference, for example 0.62 - 0.50 = 0.12 detector widths;
  // a whole-scan leaf takes the difference of the means.
  if (m_frame >= 0) {
    std::size_t const f = std::size_t(std::clamp(m_frame, 0, int(m_scan->axisU.size()) - 1));
    return m_scan->axisU[f] - m_geom.principalPoints.front().x();
  }
  double mean = 0;
  for (double u : m_scan->axisU) mean += u;
  return mean / double(m_scan->axisU.size()) - m_geom.meanPrincipalPoint.x();
}

double GeometricLeafBase::scanViewAngle() const {
  if (!m_scan || m_scan->viewAngles.empty() || m_frame < 0) return 0.0;
  return m_scan->viewAngles[std::size_t(std::clamp(m_frame, 0, int(m_scan->viewAngles.size()) - 1))];
}

Eigen::Vector2d GeometricLeafBase::detPos(int x, int y) const {
  // Pixel centres in texture coordinates: column 0 of 4 lies at 0.125, which is -0.375 from a
  // principal point at 0.5.
  Eigen::Vector2d const tc((x + 0.5) / m_width, (y + 0.5) / m_height);
  Eigen::Vector2d d = tc - m_geom.meanPrincipalPoint;
  // Height is rescaled to detector widths too, so both components share one unit and their squares
  // can be added.
  d.y() *= m_geom.detVerRatio;
  return d;
}

std::string GeometricLeafBase::rename(std::string const& name, std::string const& prefix) const {
  return ImageMath::internal::renamed(name, m_prefix, prefix);
}

void GeometricLeafBase::tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
                                          std::string const& prefix) const {
  m_prefix = prefix;
  // Leaves with the same set and frame find one tag: in a product of cosine and Parker weights for
  // frame 3, the first declares the block and the second reads it. Another frame gets a block of
  // its own.
  ImageMath::internal::TaggingIndex const key{m_set, "ConeBeamGeometry frame " + std::to_string(m_frame)};
  if (auto it = tags.find(key); it != tags.end()) {
    m_geomName = it->second;
    m_declaresGeom = false;
  } else {
    int& count = counters[typeid(GeometryBlockTag)];
    m_geomName = prefix + "ConeBeamGeometry" + std::to_string(count++);
    tags[key] = m_geomName;
    m_declaresGeom = true;
  }
  // The leaf's own values: every leaf object is its own owner.
  int& own = counters[std::type_index(typeid(*this))];
  m_name = prefix + nameStem() + std::to_string(own++);
}

void GeometricLeafBase::getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const {
  if (m_declaresGeom) {
    std::string const& g = m_geomName;
    out += "uniform vec2 " + g + "DetSrcProj[" + std::to_string(m_geom.principalPoints.size()) + "];\n";
    out += "uniform float " + g + "DetVerRatio;\n";
    out += "uniform float " + g + "InvDetSrcRatioSquared;\n";
    out += "uniform float " + g + "DetSrcRatio;\n";
  }
  ownUniforms(out, m_name);
}

void GeometricLeafBase::getVariableDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const {
  if (m_declaresGeom) {
    std::string const& g = m_geomName;
    std::size_t const n = m_geom.principalPoints.size();
    out += "  vec2 " + g + "DetSrcProjMean = vec2(0.0);\n";
    out += "  for (int i = 0; i < " + std::to_string(n) + "; ++i) " + g + "DetSrcProjMean += " + g + "DetSrcProj[i];\n";
    out += "  " + g + "DetSrcProjMean /= float(" + std::to_string(n) + ");\n";
    out += "  vec2 " + g + "DetPos = (imgmathCoord.xy - " + g + "DetSrcProjMean) * vec2(1.0, " + g + "DetVerRatio);\n";
    out += "  float " + g + "InvDetSrcRatioSquaredVar = " + g + "InvDetSrcRatioSquared;\n";
  }
  ownVariables(out, m_name, m_geomName);
}

bool GeometricLeafBase::setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const {
  // The compiler drops the uniforms a tree does not read, so a missing one is no failure.
  if (m_declaresGeom) {
    std::string const g = rename(m_geomName, prefix);
    std::vector<Eigen::Vector2f> pp;
    for (auto const& p : m_geom.principalPoints) pp.push_back(p.cast<float>());
    program.setArgument(g + "DetSrcProj", pp);
    program.setArgument(g + "DetVerRatio", float(m_geom.detVerRatio));
    program.setArgument(g + "InvDetSrcRatioSquared", float(m_geom.invDetSrcRatioSquared));
    program.setArgument(g + "DetSrcRatio", float(m_geom.detSrcRatio));
  }
  uploadOwn(program, rename(m_name, prefix));
  return true;
}

}  // namespace detail

// --- CosProjectionAngle ------------------------------------------------------------------------------

std::string CosProjectionAngle::evalString(bool assignNames) const {
  if (assignNames) ImageMath::internal::tagAndAssignNamesHelper(*this, "");
  std::string const& g = m_geomName;
  // The cosine of the angle to the central ray, 1 / sqrt(1 + d^2 / r^2), r being the detector
  // distance in widths. With d = 0.5 and 1 / r^2 = 0.16 it is 1 / sqrt(1.04) = 0.981.
  return "inversesqrt(1.0 + " + g + "InvDetSrcRatioSquaredVar * (dot(" + g + "DetPos, " + g + "DetPos)))";
}

CosProjectionAngle CosProjectionAngle::convertToSharedImgExpr(unsigned long i) const {
  CosProjectionAngle c(*this);
  // A leaf already fixed to a frame keeps it whatever i is; only a whole-scan leaf follows the
  // index.
  if (m_frame < 0) c.bind(int(i));
  return c;
}

void CosProjectionAngle::makeSquares() {
  // d^2 splits into a column part and a row part, so width + height entries serve the whole image:
  // 1792 instead of 786432 for 1024 x 768. Row y sits at m_width + y.
  auto sq = std::make_shared<std::vector<double>>(std::size_t(m_width) + std::size_t(m_height));
  // detPos's own operations, one part at a time.
  for (int x = 0; x < m_width; ++x) {
    double const d = (x + 0.5) / m_width - m_geom.meanPrincipalPoint.x();
    (*sq)[std::size_t(x)] = d * d;
  }
  for (int y = 0; y < m_height; ++y) {
    double const d = ((y + 0.5) / m_height - m_geom.meanPrincipalPoint.y()) * m_geom.detVerRatio;
    (*sq)[std::size_t(m_width + y)] = d * d;
  }
  m_squares = std::move(sq);
}

double CosProjectionAngle::evalAnywhere(ImageMath::Position const& p) const {
  Eigen::Vector2d const d = detPos(p[0], p[1]);
  return 1.0 / std::sqrt(1.0 + m_geom.invDetSrcRatioSquared * d.squaredNorm());
}

// --- ParkerWeights -----------------------------------------------------------------------------------

ParkerWeights::ParkerWeights(SharedImageSet const& set, int frame) : GeometricLeafBase(set, frame) {
  loadScan();
  m_angleRange = m_scan->angleRange;
  // The fan as the axis ray sees it: the wider side of the detector, which the scan must cover beyond half
  // a turn. For a centred detector atan(W / 2D).
  double const r = m_geom.detSrcRatio, u0 = m_geom.meanPrincipalPoint.x();
  m_delta = m_geom.maxFanBeamAngle;
  if (r > 0) {
    // An axis 0.1 widths off centre at r = 2 widens the half fan from 0.245 to 0.295 rad. m_delta
    // is set here and not in updateDerived, so binding to a frame keeps the value from
    // construction.
    double const axis = std::atan2(axisOffset(), r);
    m_delta = std::max(std::abs(std::atan2(-u0, r) - axis), std::abs(std::atan2(1.0 - u0, r) - axis));
  }
  updateDerived();
}

void ParkerWeights::updateDerived() {
  int const n = m_set->size();
  m_direction = m_angleRange > 0 ? 1.0 : -1.0;
  // The frames of an even scan sit at range * i / (n - 1) (ConeBeamGeometry::frameAngle); the view angle
  // itself is the frame's own (an angle list need not be even).
  m_angleStep = n > 1 ? std::abs(m_angleRange) * std::numbers::pi / 180.0 / (n - 1) : 0.0;
  m_overScan = Weights::parkerOverScan(m_angleRange * std::numbers::pi / 180.0, m_delta);
  m_axisAngle = m_geom.detSrcRatio > 0 ? std::atan2(axisOffset(), m_geom.detSrcRatio) : 0.0;
  double const u0 = m_frame >= 0 ? m_geom.principalPoints.front().x() : m_geom.meanPrincipalPoint.x();
  m_thetaAngle = offsetBand(m_geom.detSrcRatio, u0, u0 + axisOffset()).thetaAngle;
  makeColumns();
}

void ParkerWeights::setPairedWithOffsetDetector(bool paired) {
  m_paired = paired;
  // The table depends on the flag, and so does the GLSL text; set it before the source is
  // generated, or source and uniforms disagree.
  makeColumns();
}

double ParkerWeights::column(int x) const {
  // The fan angle is taken from the axis ray and carries the turning direction. Row 0 stands for
  // the whole column, since the horizontal position does not depend on y.
  double const gamma =
      Weights::parkerFanAngle(detPos(x, 0).x(), m_geom.detSrcRatio, m_direction) - m_direction * m_axisAngle;
  if (!m_paired) return Weights::parkerWeight(viewAngle(), gamma, m_delta, m_overScan);
  double const wang = Weights::wangWeightAngle(m_direction * gamma, m_thetaAngle);
  return Weights::pairedParkerWeight(viewAngle(), gamma, m_delta, m_overScan, wang);
}

void ParkerWeights::makeColumns() {
  // A new table is made rather than the old one written to, because copies of the leaf share the
  // old one.
  auto columns = std::make_shared<std::vector<double>>(std::size_t(m_width));
  for (int x = 0; x < m_width; ++x) (*columns)[std::size_t(x)] = column(x);
  m_columns = std::move(columns);
}

void ParkerWeights::ownUniforms(std::string& out, std::string const& own) const {
  // The smooth step is a function; functions live outside main, so it goes with the declarations.
  for (char const* u : {"AngleStep", "AngleDirection", "MaxFanBeamAngle", "OverScan", "View", "AxisAngle"})
    out += "uniform float " + own + u + ";\n";
  // Runs from 0 at -0.5 through 0.5 at 0 to 1 at 0.5.
  out += "float " + own + "sFunction(float b) {\n"
         "  if (b <= -0.5) return 0.0;\n  if (b >= 0.5) return 1.0;\n"
         "  return 0.5 * (1.0 + sin(3.14159265358979 * b));\n}\n";
  if (!m_paired) return;
  std::string const& p = own;
  out += "uniform float " + p + "ThetaAngle;\n";
  // The same A - B as in ownVariables, as a function, because the paired weight also needs it at
  // the view and angle of the opposite ray.
  out += "float " + p + "Weight(float beta, float gamma) {\n"
         "  float rise = 2.0 * " + p + "MaxFanBeamAngle - 2.0 * gamma + " + p + "OverScan;\n"
         "  float a = rise == 0.0 ? 1.0 : " + p + "sFunction(beta / rise - 0.5);\n"
         "  float fall = 2.0 * " + p + "MaxFanBeamAngle + 2.0 * gamma + " + p + "OverScan;\n"
         "  float t = beta - 3.14159265358979 + 2.0 * gamma;\n"
         "  float b = fall == 0.0 ? (t >= 0.0 ? 1.0 : 0.0) : " + p + "sFunction(t / fall - 0.5);\n"
         "  return a - b;\n}\n";
}

void ParkerWeights::ownVariables(std::string& out, std::string const& own, std::string const& geom) const {
  std::string const& p = own;
  std::string const pi = "3.14159265358979";
  out += "  float " + p + "ViewAngle = " + p + "View;\n";
  out += "  float " + p + "CurrentFanBeamAngle = " + p + "AngleDirection * (atan(" + geom + "DetPos.x, " + geom +
         "DetSrcRatio) - " + p + "AxisAngle);\n";
  out += "  float " + p + "Denominator = 2.0 * " + p + "MaxFanBeamAngle - 2.0 * " + p + "CurrentFanBeamAngle + " + p +
         "OverScan;\n";
  // The rise at the start of the scan. With a half fan of 0.2, no overscan and fan angle 0 the
  // denominator is 0.4: view 0 gives 0, view 0.2 gives 0.5, and from 0.4 on it is 1.
  out += "  float " + p + "A = " + p + "Denominator == 0.0 ? 1.0 : " + p + "sFunction(" + p + "ViewAngle / " + p +
         "Denominator - 0.5);\n";
  // The variable is reused for the fall, so A has to be computed above this assignment.
  out += "  " + p + "Denominator = 2.0 * " + p + "MaxFanBeamAngle + 2.0 * " + p + "CurrentFanBeamAngle + " + p +
         "OverScan;\n";
  out += "  float " + p + "T = " + p + "ViewAngle - " + pi + " + 2.0 * " + p + "CurrentFanBeamAngle;\n";
  // The fall at the end: in the same example B grows from 0 at view pi to 1 at pi + 0.4, taking A
  // - B back to 0. A zero denominator turns the ramp into a step at T = 0 and avoids 0 / 0.
  out += "  float " + p + "B = " + p + "Denominator == 0.0 ? (" + p + "T >= 0.0 ? 1.0 : 0.0) : " + p + "sFunction(" +
         p + "T / " + p + "Denominator - 0.5);\n";
  if (!m_paired) return;
  // The share of this ray among the two measurements of its line, the offset-detector weights included.
  std::string const g = "(" + p + "AngleDirection * " + p + "CurrentFanBeamAngle)";
  out += "  float " + p + "Wang = (abs(" + g + ") > abs(" + p + "ThetaAngle) || " + p + "ThetaAngle == 0.0) ? 1.0 : "
         "0.5 * (1.0 + sin(1.5707963267948966 * " + g + " / " + p + "ThetaAngle));\n";
  // The opposite ray has fan angle -gamma and a view half a turn plus 2 gamma away, ahead or
  // behind. With ramps of non-zero width, Weight is 0 outside the scan, so both candidates can be
  // added. In the example above, the ray at view 0.1 has 0.146 and its opposite at pi + 0.1 has
  // 0.854.
  out += "  float " + p + "Conjugate = " + p + "Weight(" + p + "ViewAngle + 3.14159265358979 + 2.0 * " + p +
         "CurrentFanBeamAngle, -" + p + "CurrentFanBeamAngle) + " + p + "Weight(" + p +
         "ViewAngle - 3.14159265358979 + 2.0 * " + p + "CurrentFanBeamAngle, -" + p + "CurrentFanBeamAngle);\n";
  // Wang is this ray's share and 1 - Wang its opposite's. Dividing by the sum makes the two, once
  // multiplied by their shares, add up to 1. Outside the band Wang is 1, so the sum is A - B and
  // the result 1.
  out += "  float " + p + "Sum = (" + p + "A - " + p + "B) * " + p + "Wang + " + p + "Conjugate * (1.0 - " + p +
         "Wang);\n";
  out += "  float " + p + "Paired = " + p + "Sum > 0.0 ? (" + p + "A - " + p + "B) / " + p + "Sum : 1.0;\n";
}

bool ParkerWeights::uploadOwn(GL::Program& program, std::string const& own) const {
  program.setArgument(own + "AngleStep", float(m_angleStep));
  program.setArgument(own + "AngleDirection", float(m_direction));
  program.setArgument(own + "MaxFanBeamAngle", float(m_delta));
  program.setArgument(own + "OverScan", float(m_overScan));
  program.setArgument(own + "View", float(viewAngle()));
  program.setArgument(own + "AxisAngle", float(m_axisAngle));
  if (m_paired) program.setArgument(own + "ThetaAngle", float(m_thetaAngle));
  return true;
}

std::string ParkerWeights::evalString(bool assignNames) const {
  if (assignNames) ImageMath::internal::tagAndAssignNamesHelper(*this, "");
  if (m_paired) return m_name + "Paired";
  return "(" + m_name + "A - " + m_name + "B)";
}

ParkerWeights ParkerWeights::convertToSharedImgExpr(unsigned long i) const {
  ParkerWeights c(*this);
  if (m_frame < 0) c.bind(int(i));
  return c;
}

double ParkerWeights::eval(std::uint64_t, ImageMath::Position const& p) const {
  // The weight is the same in each row, so p[1] is not read; a column outside the table is
  // computed directly.
  if (m_columns && p[0] >= 0 && p[0] < int(m_columns->size())) return (*m_columns)[std::size_t(p[0])];
  return column(p[0]);
}

// --- WangWeights -------------------------------------------------------------------------------------

WangWeights::WangWeights(SharedImageSet const& set, int frame) : GeometricLeafBase(set, frame) {
  loadScan();
  updateDerived();
}

void WangWeights::updateDerived() {
  // Rays are paired about the ray through the axis; the band reaches the mirror of the short edge, and an
  // axis that projects off the detector leaves no line seen twice.
  double const u0 = m_frame >= 0 ? m_geom.principalPoints.front().x() : m_geom.meanPrincipalPoint.x();
  Band const band = offsetBand(m_geom.detSrcRatio, u0, u0 + axisOffset());
  m_axisAngle = band.axisAngle;
  m_thetaAngle = band.thetaAngle;
  m_theta = band.theta;
  auto columns = std::make_shared<std::vector<double>>(std::size_t(m_width));
  for (int x = 0; x < m_width; ++x)
    (*columns)[std::size_t(x)] =
        Weights::wangWeightAngle(std::atan2(detPos(x, 0).x(), m_geom.detSrcRatio) - m_axisAngle, m_thetaAngle);
  m_columns = std::move(columns);
}

double WangWeights::theta() const { return m_theta; }

void WangWeights::ownUniforms(std::string& out, std::string const& own) const {
  out += "uniform float " + own + "AxisAngle;\n";
  out += "uniform float " + own + "ThetaAngle;\n";
}

void WangWeights::ownVariables(std::string& out, std::string const& own, std::string const& geom) const {
  out += "  float " + own + "Gamma = atan(" + geom + "DetPos.x, " + geom + "DetSrcRatio) - " + own + "AxisAngle;\n";
}

bool WangWeights::uploadOwn(GL::Program& program, std::string const& own) const {
  program.setArgument(own + "AxisAngle", float(m_axisAngle));
  program.setArgument(own + "ThetaAngle", float(m_thetaAngle));
  return true;
}

std::string WangWeights::evalString(bool assignNames) const {
  if (assignNames) ImageMath::internal::tagAndAssignNamesHelper(*this, "");
  std::string const& w = m_name;
  std::string const g = w + "Gamma", t = w + "ThetaAngle";
  // The axis ray gets one half; with a band angle of -0.195 a ray at 0.195 gets 0 and one at
  // -0.195 gets 1. Without a band the test for 0 gives 1 throughout and avoids the division.
  return "((abs(" + g + ") > abs(" + t + ") || " + t + " == 0.0) ? 1.0 : 0.5 * (1.0 + sin(1.5707963267948966 * " + g +
         " / " + t + ")))";
}

WangWeights WangWeights::convertToSharedImgExpr(unsigned long i) const {
  WangWeights c(*this);
  if (m_frame < 0) c.bind(int(i));
  return c;
}

double WangWeights::eval(std::uint64_t, ImageMath::Position const& p) const {
  if (m_columns && p[0] >= 0 && p[0] < int(m_columns->size())) return (*m_columns)[std::size_t(p[0])];
  double const gamma = std::atan2(detPos(p[0], p[1]).x(), m_geom.detSrcRatio) - m_axisAngle;
  return Weights::wangWeightAngle(gamma, m_thetaAngle);
}

// --- FrameFactor -------------------------------------------------------------------------------------

FrameFactor::FrameFactor(SharedImageSet const& set, std::shared_ptr<std::vector<double> const> factors, int frame)
    : GeometricLeafBase(set, frame), m_factors(std::move(factors)) {
  updateDerived();
}

void FrameFactor::updateDerived() {
  // The neutral 1 stays for a whole-scan leaf, a null list and a frame past its end: with 3
  // factors, frame 5 gets 1.
  m_value = 1.0;
  if (m_factors && m_frame >= 0 && std::size_t(m_frame) < m_factors->size()) m_value = (*m_factors)[std::size_t(m_frame)];
}

void FrameFactor::ownUniforms(std::string& out, std::string const& own) const { out += "uniform float " + own + "Value;\n"; }

bool FrameFactor::uploadOwn(GL::Program& program, std::string const& own) const {
  program.setArgument(own + "Value", float(m_value));
  return true;
}

std::string FrameFactor::evalString(bool assignNames) const {
  if (assignNames) ImageMath::internal::tagAndAssignNamesHelper(*this, "");
  return m_name + "Value";
}

FrameFactor FrameFactor::convertToSharedImgExpr(unsigned long i) const {
  FrameFactor c(*this);
  if (m_frame < 0) c.bind(int(i));
  return c;
}

// --- CropFan -----------------------------------------------------------------------------------------

CropFan::CropFan(SharedImageSet const& projections, ImageDescriptorWorld const& volume, int mode, double radius)
    : GeometricLeafBase(projections, -1), m_mode(mode), m_radius(radius) {
  m_textureToWorld = volume.textureToWorldMatrix();
  m_volumeSize = Eigen::Vector3i(std::max(volume.width(), 1), std::max(volume.height(), 1), std::max(volume.slices(), 1));
  Eigen::Vector3d const extent = volume.extent();
  // radius is a fraction of half the larger in-plane extent: 0.9 for 200 x 160 gives 90. A radius
  // of 0 turns the radial limit off in the GLSL text.
  m_cropRadius = radius * 0.5 * std::max(extent.x(), extent.y());
  if (mode < 0 || mode > 3) Log::warn(kCategory, "Invalid field-of-view mode {}: everything is masked", mode);

  // Sources and central rays of every frame, from the world-to-image matrices (rows x, y and w).
  int const n = projections.size();
  std::vector<Eigen::Vector3d> sources, axes, tops, bottoms;
  for (int f = 0; f < n; ++f) {
    Eigen::Matrix4d const m = Weights::matrixGlToImageTopLeft(projections, f);
    Eigen::Matrix<double, 3, 4> p;
    p << m.row(0), m.row(1), m.row(3);
    Eigen::Matrix3d const p3 = p.leftCols<3>();
    // A singular matrix has no source position; its frame is skipped in all four lists, so an
    // index into them is not a frame number.
    if (std::abs(p3.determinant()) < 1e-300) continue;
    Eigen::Matrix3d const inv = p3.inverse();
    // The source is the point that the matrix maps to zero: p3 * s + p.col(3) = 0.
    sources.push_back(-inv * p.col(3));
    // From 0..1 texture coordinates to the -1..1 of the matrix: 0.5 becomes 0.
    Eigen::Vector2d const pp = 2.0 * Weights::frameValues(projections, f).principalPoint - Eigen::Vector2d::Ones();
    axes.push_back((inv * Eigen::Vector3d(pp.x(), pp.y(), 1.0)).normalized());
    tops.push_back((inv * Eigen::Vector3d(pp.x(), -1.0, 1.0)).normalized());
    bottoms.push_back((inv * Eigen::Vector3d(pp.x(), 1.0, 1.0)).normalized());
  }
  // One line fixes no point; returning before m_valid is set makes the mask 0 everywhere.
  if (sources.size() < 2) return;
  // The centre: least-squares intersection of the central rays.
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero(), nn = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Removes the part along the ray, so what is left of a point minus the source is its distance
    // to the ray; a * centre = b minimises the sum of squares. The determinant of a grows with the
    // cube of the ray count, hence the scaled limit below.
    Eigen::Matrix3d const proj = Eigen::Matrix3d::Identity() - axes[i] * axes[i].transpose();
    a += proj;
    b += proj * sources[i];
    nn += axes[i] * axes[i].transpose();
  }
  // Parallel central rays fix no centre.
  if (std::abs(a.determinant()) < 1e-9 * std::pow(double(sources.size()), 3)) {
    Log::warn(kCategory, "The central rays do not fix a rotation centre: everything is masked");
    return;
  }
  Eigen::Vector3d const centre = a.inverse() * b;
  // The rotation axis is the direction the central rays avoid.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(nn);
  // Eigenvalues come in increasing order, so column 0 is the direction with the smallest sum of
  // squared components along the rays.
  Eigen::Vector3d z = eig.eigenvectors().col(0).normalized();
  // An eigenvector's sign is arbitrary; the top and bottom rays settle it.
  double up = 0;
  for (std::size_t i = 0; i < tops.size(); ++i) up += (tops[i] - bottoms[i]).dot(z);
  if (up < 0) z = -z;  // the detector's top edge looks towards +z
  Eigen::Vector3d x = sources[0] - centre;
  // The first usable source, made perpendicular to z, fixes the x axis; a source on the axis
  // leaves the choice open, and some perpendicular direction is taken.
  x -= x.dot(z) * z;
  if (x.norm() < 1e-12) x = z.unitOrthogonal();
  x.normalize();
  Eigen::Vector3d const y = z.cross(x);
  Eigen::Matrix4d centreToWorld = Eigen::Matrix4d::Identity();
  centreToWorld.block<3, 1>(0, 0) = x;
  centreToWorld.block<3, 1>(0, 1) = y;
  centreToWorld.block<3, 1>(0, 2) = z;
  centreToWorld.block<3, 1>(0, 3) = centre;
  m_worldToCenter = centreToWorld.inverse();
  double dist = 0, phiTop = 0, phiBottom = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Eigen::Vector3d r = sources[i] - centre;
    r -= r.dot(z) * z;
    dist += r.norm();
    // asin of the component along z is the ray's elevation; the clamp catches a dot product
    // rounded past 1, which would give NaN.
    phiTop += std::asin(std::clamp(tops[i].dot(z), -1.0, 1.0));
    phiBottom += std::asin(std::clamp(bottoms[i].dot(z), -1.0, 1.0));
  }
  double const k = double(sources.size());
  m_srcPatDist = dist / k;
  // Taking max and min keeps the two limits in order whichever edge has the larger sum.
  m_phiMax = std::max(phiTop, phiBottom) / k;
  m_phiMin = std::min(phiTop, phiBottom) / k;
  m_valid = true;
}

double CropFan::valueAtWorld(Eigen::Vector3d const& world) const {
  if (!m_valid) return 0.0;
  Eigen::Vector3d const c = (m_worldToCenter * world.homogeneous()).head<3>();
  return Weights::cropFanMask(c, m_srcPatDist, m_phiMin, m_phiMax, m_cropRadius, m_radius != 0.0, m_mode);
}

double CropFan::eval(std::uint64_t, ImageMath::Position const& p) const {
  Eigen::Vector3d const tc((p[0] + 0.5) / m_volumeSize.x(), (p[1] + 0.5) / m_volumeSize.y(),
                           (p[2] + 0.5) / m_volumeSize.z());
  return valueAtWorld((m_textureToWorld * tc.homogeneous()).head<3>());
}

void CropFan::ownUniforms(std::string& out, std::string const& own) const {
  for (char const* u : {"SrcPatDist", "PhiMin", "PhiMax", "CropRadius"}) out += "uniform float " + own + u + ";\n";
  out += "uniform mat4 " + own + "MatrixWorldToGeometryCenter;\n";
  out += "uniform mat4 " + own + "VolumeMatrixTextureToWorld;\n";
}

void CropFan::ownVariables(std::string& out, std::string const& own, std::string const&) const {
  std::string const& c = own;
  out += "  vec3 " + c + "coordGeom = (" + c + "MatrixWorldToGeometryCenter * (" + c +
         "VolumeMatrixTextureToWorld * vec4(imgmathCoord, 1.0))).xyz;\n";
  out += "  float " + c + "Dist = length(" + c + "coordGeom.xy);\n";
  // Elevation seen from a source on the point's own side of the axis, the steepest view inside the
  // source circle: at source distance 1000, radius 200 and height 80 it is atan(80 / 800) = 0.100,
  // against 0.067 from the far side.
  out += "  float " + c + "Phi = atan(" + c + "coordGeom.z, " + c + "SrcPatDist - " + c + "Dist);\n";
  // Whether a radius applies is written into the source, not passed as a uniform. A point exactly
  // on the radius is inside.
  out += "  bool " + c + "IsInsideRadius = " + (m_radius != 0.0 ? "!(" + c + "Dist > " + c + "CropRadius)" : "true") +
         ";\n";
}

bool CropFan::uploadOwn(GL::Program& program, std::string const& own) const {
  program.setArgument(own + "CropRadius", float(m_cropRadius));
  program.setArgument(own + "SrcPatDist", float(m_srcPatDist));
  program.setArgument(own + "PhiMin", float(m_phiMin));
  program.setArgument(own + "PhiMax", float(m_phiMax));
  Eigen::Matrix4f const w2c = m_worldToCenter.cast<float>(), t2w = m_textureToWorld.cast<float>();
  program.setArgument(own + "MatrixWorldToGeometryCenter", w2c);
  program.setArgument(own + "VolumeMatrixTextureToWorld", t2w);
  return true;
}

std::string CropFan::evalString(bool assignNames) const {
  if (assignNames) ImageMath::internal::tagAndAssignNamesHelper(*this, "");
  std::string const& c = m_name;
  if (!m_valid) return "float(0.0)";
  std::string const radial = c + "IsInsideRadius";
  std::string cone;
  // Mode 0 tests the radius alone, 1 adds both cone limits, 2 the upper and 3 the lower one;
  // another mode gives 0 everywhere.
  switch (m_mode) {
    case 0: return m_radius != 0.0 ? "float(" + radial + ")" : "float(1.0)";
    case 1: cone = "!((" + c + "Phi < " + c + "PhiMin) || (" + c + "Phi > " + c + "PhiMax))"; break;
    case 2: cone = "!(" + c + "Phi > " + c + "PhiMax)"; break;
    case 3: cone = "!(" + c + "Phi < " + c + "PhiMin)"; break;
    default: return "float(0.0)";
  }
  return "float(" + cone + " && " + radial + ")";
}

}  // namespace Tessarin::CT
