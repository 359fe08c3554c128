#pragma once
// Small cone-beam projection sets for the weight, ramp-filter and FDK tests, and the CT shader repository.
#include "Core/Resource.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "Lib/ImageMath/GlExpr.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/EllipsoidPhantom.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT::Test {

struct ScanSpec {
  int frames = 4;
  int width = 16;
  int height = 8;
  double detSizeX = 160;  // mm
  double detSizeY = 80;
  double sdd = 1000;
  double spd = 500;
  double angleRange = 360;
  double detShearX = 0;  // lateral shift of the principal point, mm
  double detRotation = 0;  // the detector turned in its plane, degrees
};

/// Mean absolute difference of two projection sets over all pixels (without `b`: mean absolute value of `a`).
inline double meanAbsDifference(SharedImageSet const& a, SharedImageSet const* b) {
  double sum = 0;
  std::size_t count = 0;
  for (int f = 0; f < a.size(); ++f)
    for (std::size_t k = 0; k < a.mem(f)->pixelCount(); ++k, ++count)
      sum += std::abs(a.mem(f)->elementAsDouble(k) - (b ? b->mem(f)->elementAsDouble(k) : 0.0));
  return count ? sum / double(count) : 0.0;
}
inline double meanAbsDifference(SharedImageSet const& a, SharedImageSet const& b) { return meanAbsDifference(a, &b); }
inline double meanAbs(SharedImageSet const& a) { return meanAbsDifference(a, nullptr); }

/// The inner product of two sets of the same images.
inline double dot(SharedImageSet const& a, SharedImageSet const& b) {
  double s = 0;
  for (int i = 0; i < a.size(); ++i) {
    MemImage const* ma = a.mem(i);
    MemImage const* mb = b.mem(i);
    for (std::size_t k = 0; k < ma->pixelCount(); ++k) s += ma->elementAsDouble(k) * mb->elementAsDouble(k);
  }
  return s;
}

/// A projection set with legacy geometry; pixel (x, y) of frame f is value(f, x, y).
inline std::unique_ptr<SharedImageSet> makeProjections(ScanSpec const& s,
                                                       std::function<float(int, int, int)> const& value = {}) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < s.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(s.width, s.height, 1), 1);
    mem->setSpacing(Eigen::Vector3d(s.detSizeX / s.width, s.detSizeY / s.height, 1.0), true);
    float* p = mem->pointer();
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) p[y * s.width + x] = value ? value(f, x, y) : 0.0f;
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = s.sdd;
  g.sourcePatDistance = s.spd;
  g.detSizeX = s.detSizeX;
  g.detSizeY = s.detSizeY;
  g.angleRange = s.angleRange;
  g.detShearX = s.detShearX;
  g.detRotation = s.detRotation;
  g.useMatrices = false;
  return set;
}

/// Registers the CT shader repository for the lifetime of the object.
class ShaderRepository {
public:
  ShaderRepository() { Resource::addRepository(&m_repository); }
  ~ShaderRepository() { Resource::removeRepository(&m_repository); }

private:
  Repository_TessarinCT m_repository;
};

/// Renders an expression tree through its generated fragment shader into a float image of the given size
/// and reads it back (x fastest, then y, then slices). Empty when the program does not build; `log`
/// receives the compiler's messages.
inline std::vector<float> renderExpression(ImageMath::internal::GlExprInterface const& root, int w, int h,
                                           int slices = 1, std::string* log = nullptr) {
  ImageMath::GlExpr expr(root);
  std::string const name = "TessarinCTTest/Expression.frag";
  GL::ShaderSources::setText(name, expr.fragmentShader());
  std::vector<float> values;
  try {
    GL::ImageProgram program(name, {}, false, GL::ImageProgram::Normalized, GL::Program::Immediate);
    if (log) *log = program.log();
    if (!program.isLinked()) return values;
    GlImage target(PixelType::Float, w, h, slices, 1);
    program.enable();
    expr.setIncludeArguments(program, "");
    program.setArgument("imgmathSize", Eigen::Vector3i(w, h, slices));
    for (int z = 0; z < slices; ++z) {
      program.setArgument("imgmathSlice", z);
      program.compute(target.texture(), Eigen::AlignedBox3d(Eigen::Vector3d(0, 0, z), Eigen::Vector3d(w, h, z + 0.5)));
    }
    program.disable();
    auto mem = target.toMem();
    auto const* t = dynamic_cast<TypedImage<float> const*>(mem.get());
    if (t) values.assign(t->pointer(), t->pointer() + std::size_t(w) * h * slices);
  } catch (std::exception const& e) {
    if (log) *log = e.what();
  }
  GL::ShaderSources::removeText(name);
  return values;
}

/// Fills frame f with each pixel's mean over `sub` x `sub` rays spread evenly over its area (1: the ray through
/// its centre), from the frame's source through the detector; `integral(source, direction)` is a ray's line
/// integral. The frame's CPU values only: the caller marks them changed (frames may be filled in parallel).
template <typename Integral>
void fillPixelMeans(SharedImageSet& projections, int f, int sub, Integral const& integral) {
  auto const& g = ConeBeamMetadata::get(projections)->geometry();
  // The frame's matrix maps the detector's normalised top-left coordinates back to world rays.
  Eigen::Matrix4d toTopLeft;
  toTopLeft << 0.5, 0, 0, 0.5, 0, -0.5, 0, 0.5, 0, 0, 1, 0, 0, 0, 0, 1;
  Eigen::Matrix4d const inv = (toTopLeft * g.matrix(f, projections.size())).inverse();
  Eigen::Vector4d const s = inv * Eigen::Vector4d(0, 0, 1, 0);
  Eigen::Vector3d const source = s.head<3>() / s.w();
  auto* mem = dynamic_cast<TypedImage<float>*>(projections.get(f)->mem());
  int const w = mem->width(), h = mem->height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int j = 0; j < sub; ++j)
        for (int i = 0; i < sub; ++i) {
          Eigen::Vector4d const q = inv * Eigen::Vector4d((x + (i + 0.5) / sub) / w, (y + (j + 0.5) / sub) / h, 0, 1);
          sum += integral(source, Eigen::Vector3d(q.head<3>() / q.w() - source));
        }
      mem->pointer()[y * w + x] = float(sum / (sub * sub));
    }
}

/// Fills every frame with the exact line integrals of `phantom`, each pixel the mean of `sub` x `sub` rays.
inline void fillLineIntegrals(SharedImageSet& projections, std::vector<phantom::Ellipsoid> const& phantom,
                              int sub = 1) {
  for (int f = 0; f < projections.size(); ++f) {
    fillPixelMeans(projections, f, sub, [&](Eigen::Vector3d const& source, Eigen::Vector3d const& direction) {
      return phantom::lineIntegral(phantom, source, direction);
    });
    projections.get(f)->setDirtyMem();
  }
}

}  // namespace Tessarin::CT::Test
