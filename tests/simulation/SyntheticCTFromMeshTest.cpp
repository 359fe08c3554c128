// Synthetic CT from a mesh: the value kernel against its closed form, the grid fitted around the mesh,
// a sphere mesh against the analytic distance and inside test, and the algorithm's lifecycle (null mesh,
// bad spacing, deleted mesh or output set, factory hook, configuration round trip).
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "simulation/SyntheticCTValues.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// A UV sphere of radius r about c.
std::unique_ptr<Mesh> sphere(double r, Eigen::Vector3d const& c = Eigen::Vector3d::Zero(), int nu = 96, int nv = 48) {
  std::vector<Eigen::Vector3d> v;
  std::vector<Eigen::Vector3i> f;
  v.push_back(c + Eigen::Vector3d(0, 0, r));
  for (int j = 1; j < nv; ++j)
    for (int i = 0; i < nu; ++i) {
      double const th = M_PI * j / nv, ph = 2 * M_PI * i / nu;
      v.push_back(c + r * Eigen::Vector3d(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)));
    }
  v.push_back(c + Eigen::Vector3d(0, 0, -r));
  int const last = int(v.size()) - 1;
  auto at = [&](int j, int i) { return 1 + (j - 1) * nu + (i % nu); };
  for (int i = 0; i < nu; ++i) {
    f.emplace_back(0, at(1, i), at(1, i + 1));
    f.emplace_back(last, at(nv - 1, i + 1), at(nv - 1, i));
  }
  for (int j = 1; j < nv - 1; ++j)
    for (int i = 0; i < nu; ++i) {
      f.emplace_back(at(j, i), at(j + 1, i), at(j + 1, i + 1));
      f.emplace_back(at(j, i), at(j + 1, i + 1), at(j, i + 1));
    }
  return std::make_unique<Mesh>(std::move(v), std::move(f));
}

std::unique_ptr<TypedImage<float>> floats(std::vector<float> const& values) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(int(values.size()), 1, 1), 1);
  std::copy(values.begin(), values.end(), m->pointer());
  return m;
}

std::unique_ptr<TypedImage<unsigned char>> bytes(std::vector<unsigned char> const& values) {
  auto m = TypedImage<unsigned char>::create(Eigen::Vector3i(int(values.size()), 1, 1), 1);
  std::copy(values.begin(), values.end(), m->pointer());
  return m;
}

// The algorithm's tests with the shader repository registered: where an earlier test left a GL context current
// they take the GPU path, otherwise the CPU's; both give what they check.
class SyntheticCTFromMesh : public Test::WithShaderRepository<::testing::Test> {};

TEST(SyntheticCTValues, ClosedFormAtTheDefaults) {
  SyntheticCTParameters const p;
  struct Case {
    double d;
    double inside, outside;
  } const cases[] = {
      {0, 1.0, 1.2}, {1, 0.6065307, 0.1637916}, {2, std::exp(-1.0), 0.2 * std::exp(-0.4) + std::exp(-20.0)},
      {5, std::exp(-2.5), 0.0735759}, {10, 6.737947e-3, 0.0270671},
  };
  for (auto const& c : cases) {
    EXPECT_NEAR(p.value(c.d, true), c.inside, 1e-7) << c.d;
    EXPECT_NEAR(p.value(c.d, false), c.outside, 1e-7) << c.d;
  }
  EXPECT_TRUE(std::isnan(p.value(NAN, true)));
  EXPECT_TRUE(std::isnan(p.value(NAN, false)));
}

TEST(SyntheticCTValues, LabelsServeTheValueImagesAndMismatchesAreRefused) {
  SharedImageSet values;
  for (int i = 0; i < 3; ++i) values.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(floats({1, 1, 1}))));
  SharedImageSet one;
  one.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(bytes({0, 1, 255}))));
  values.setSelection(Selection({0, 2}));
  ASSERT_TRUE(applySyntheticCTValues(values, one, SyntheticCTParameters{}));
  for (int i : {0, 2}) {
    EXPECT_NEAR(values.mem(i)->elementAsDouble(0), 0.1637916, 1e-6);  // label 0: outside
    EXPECT_NEAR(values.mem(i)->elementAsDouble(1), 0.6065307, 1e-6);  // 1 and 255: inside
    EXPECT_NEAR(values.mem(i)->elementAsDouble(2), 0.6065307, 1e-6);
  }
  EXPECT_EQ(values.mem(1)->elementAsDouble(0), 1.0);  // excluded: keeps its distance

  Log::ScopedCapture capture;
  SharedImageSet two;
  two.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(bytes({0, 0, 0}))));
  two.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(bytes({0, 0, 0}))));
  EXPECT_FALSE(applySyntheticCTValues(values, two, SyntheticCTParameters{}));  // 2 labels for 3 images
  SharedImageSet wrongType;
  wrongType.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(floats({0, 0, 0}))));
  SharedImageSet fresh;
  fresh.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(floats({2, 2, 2}))));
  EXPECT_FALSE(applySyntheticCTValues(fresh, wrongType, SyntheticCTParameters{}));
  EXPECT_EQ(fresh.mem(0)->elementAsDouble(0), 2.0);  // refused: nothing changed
}

TEST_F(SyntheticCTFromMesh, GridFitsTheBoundingBox) {
  using A = SyntheticCTFromMeshAlgorithm;
  Eigen::Vector3d const box(100, 80, 60);
  EXPECT_EQ(A::gridSize(box, 1.0), Eigen::Vector3i(110, 90, 70));
  EXPECT_EQ(A::gridSize(box, 0.3), Eigen::Vector3i(367, 300, 233));
  EXPECT_EQ(A::gridSize(box, 12.0), Eigen::Vector3i(9, 7, 5));
}

// Extents whose grid is not representable: counted in double and refused, never converted to int.
TEST_F(SyntheticCTFromMesh, GridOfAHugeOrNonFiniteExtentIsRefused) {
  using A = SyntheticCTFromMeshAlgorithm;
  double const inf = std::numeric_limits<double>::infinity();
  for (Eigen::Vector3d const& extent : {Eigen::Vector3d(1e30, 10, 10), Eigen::Vector3d(3e9, 1, 1),
                                       Eigen::Vector3d(2000, 2000, 2000), Eigen::Vector3d(inf, 1, 1),
                                       Eigen::Vector3d(std::nan(""), 1, 1)})
    EXPECT_EQ(A::gridSize(extent, 1.0), Eigen::Vector3i::Zero()) << extent.transpose();
  EXPECT_EQ(A::gridSize(Eigen::Vector3d(1500, 1500, 1500), 1.0), Eigen::Vector3i(1510, 1510, 1510));  // 3.4e9

  // A mesh with one vertex at 1e30 fails with a log line, and hands over nothing.
  auto mesh = sphere(4, Eigen::Vector3d::Zero(), 24, 12);
  std::vector<Eigen::Vector3d> vertices = mesh->vertices();
  vertices.front() = Eigen::Vector3d(1e30, 0, 0);
  mesh->setVertices(vertices);
  Log::ScopedCapture capture;
  SyntheticCTFromMeshAlgorithm algo(mesh.get(), nullptr);
  algo.compute();
  EXPECT_NE(algo.status(), Algorithm::Success);
  EXPECT_TRUE(capture->contains(Log::Error, "CT.SyntheticCTFromMesh", "no grid of at most"));
  EXPECT_FALSE(algo.takeOutput().extractFirstImage());
}

TEST_F(SyntheticCTFromMesh, SphereMeshBecomesTheSyntheticValues) {
  double const R = 8;
  Eigen::Vector3d const c(3, -2, 5);  // off the origin: the grid follows the box
  auto mesh = sphere(R, c);
  SyntheticCTFromMeshAlgorithm algo(mesh.get(), nullptr);
  algo.compute();
  ASSERT_EQ(algo.status(), Algorithm::Success);
  auto out = algo.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1);
  SharedImage const* img = out->get(0);
  EXPECT_EQ(img->descriptor().pixelType(), PixelType::Float);
  EXPECT_EQ(img->descriptor().size(), Eigen::Vector3i(26, 26, 26));  // 16 + 10 per axis
  MemImage const* m = img->mem();
  SyntheticCTParameters const p;
  Eigen::Matrix4d const p2w = img->pixelToWorldMatrix();
  EXPECT_TRUE((p2w * Eigen::Vector4d(12.5, 12.5, 12.5, 1)).head<3>().isApprox(c, 1e-9));
  int inside = 0, checked = 0;
  for (int z = 0; z < 26; ++z)
    for (int y = 0; y < 26; ++y)
      for (int x = 0; x < 26; ++x) {
        double const r = ((p2w * Eigen::Vector4d(x, y, z, 1)).head<3>() - c).norm();
        if (std::abs(r - R) < 0.1) continue;  // the faceted surface lies within 0.02 of the sphere
        double const d = std::abs(r - R);
        bool const in = r < R;
        double const expected = p.value(d, in);
        // The facets move the surface by up to 0.02: allow the value's change over that distance.
        double const slope = in ? 0.5 * expected : 10 * std::exp(-10 * d) + 0.04 * std::exp(-0.2 * d);
        ASSERT_NEAR(m->valueAt(x, y, z), expected, 0.03 * slope + 1e-6) << x << "," << y << "," << z;
        inside += in;
        ++checked;
      }
  EXPECT_GT(inside, 2000);  // about 4/3 pi 8^3 voxels
  EXPECT_GT(checked, 15000);
}

TEST_F(SyntheticCTFromMesh, ZeroAmplitudesLeaveTheOutsideDark) {
  auto mesh = sphere(4);
  SyntheticCTFromMeshAlgorithm algo(mesh.get(), nullptr);
  algo.p_firstOutsideAmplitude = 0.0;
  algo.p_secondOutsideAmplitude = 0.0;
  algo.p_insideDecay = 0.0;
  algo.compute();
  auto out = algo.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  MemImage const* m = out->mem(0);
  int const n = m->width();
  EXPECT_EQ(m->valueAt(0, 0, 0), 0.0);
  EXPECT_EQ(m->valueAt(n / 2, n / 2, n / 2), 1.0);  // insideDecay 0: exactly 1 inside
}

TEST_F(SyntheticCTFromMesh, LifecycleNullMeshBadSpacingAndDeletedData) {
  auto mesh = sphere(4, Eigen::Vector3d::Zero(), 24, 12);
  auto algo = std::make_unique<SyntheticCTFromMeshAlgorithm>(mesh.get(), nullptr);
  algo->compute();
  ASSERT_EQ(algo->status(), Algorithm::Success);
  auto out = algo->takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  EXPECT_EQ(algo->reference(), out.get());
  EXPECT_FALSE(algo->survivesDataDeletion(out.get()));

  // A later run rewrites the handed-over set with one fresh image.
  algo->compute();
  EXPECT_EQ(out->size(), 1);
  EXPECT_TRUE(algo->takeOutput().empty());

  // setMesh(null) zero-fills the reference and reports success.
  algo->setMesh(nullptr);
  EXPECT_EQ(algo->status(), Algorithm::Success);
  MemImage const* m = out->mem(0);
  for (std::size_t k = 0; k < m->elementCount(); ++k) ASSERT_EQ(m->elementAsDouble(k), 0.0);

  Log::ScopedCapture capture;
  for (double s : {0.0, -1.0}) {
    algo->p_spacing = s;
    algo->compute();
    EXPECT_EQ(algo->status(), Algorithm::UnusableInput) << s;
  }
  algo->p_spacing = 1.0;

  // The host deletes the handed-over set, then the mesh: later runs write through neither.
  out.reset();
  EXPECT_EQ(algo->reference(), nullptr);
  mesh.reset();
  algo->compute();
  EXPECT_EQ(algo->status(), Algorithm::Success);
  EXPECT_TRUE(algo->takeOutput().empty());
}

TEST_F(SyntheticCTFromMesh, FactoryHookAndConfigurationRoundTrip) {
  auto mesh = sphere(4, Eigen::Vector3d::Zero(), 12, 6);
  auto other = sphere(4, Eigen::Vector3d::Zero(), 12, 6);
  SharedImageSet image(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 4), 1)));
  struct Case {
    char const* what;
    DataList data;
    bool accepted;
  } const cases[] = {
      {"one mesh", DataList{mesh.get()}, true},
      {"two meshes", DataList{mesh.get(), other.get()}, false},
      {"an image", DataList{&image}, false},
      {"nothing", DataList{}, false},
  };
  for (auto const& c : cases) {
    Algorithm* out = nullptr;
    EXPECT_EQ(SyntheticCTFromMeshAlgorithm::createCompatible(c.data, &out), c.accepted) << c.what;
    EXPECT_EQ(out != nullptr, c.accepted) << c.what;
    delete out;
  }

  SyntheticCTFromMeshAlgorithm a(mesh.get(), nullptr);
  Properties p;
  p.setParam("spacing", 0.5);
  p.setParam("insideDecay", 0.25);
  p.setParam("secondOutsideAmplitude", 0.3);
  a.configure(&p);
  Properties written;
  a.configuration(&written);
  SyntheticCTFromMeshAlgorithm b(mesh.get(), nullptr);
  b.configure(&written);
  EXPECT_EQ(b.p_spacing, 0.5);
  EXPECT_EQ(b.p_insideDecay, 0.25);
  EXPECT_EQ(b.p_secondOutsideAmplitude, 0.3);
  EXPECT_EQ(b.p_firstOutsideDecay, 10.0);
}

}  // namespace

namespace synthetic_ct_values_gpu_test {

class SyntheticCTValuesGpu : public Tessarin::Test::GlTest {};

// The version decides the path: 4.3 the GPU formula, 4.2 the CPU loop; both give the closed forms (defaults:
// inside e^-0.5d, outside e^-10d + 0.2 e^-0.2d) for a label set of one image serving two value images.
TEST_F(SyntheticCTValuesGpu, VersionChoosesThePathAndBothGiveTheClosedForms) {
  TESSARIN_REQUIRE_GL();
  std::vector<float> const d{0, 0, 1, 1, 10, 10, 2, 0.5f};
  std::vector<unsigned char> const l{1, 0, 255, 0, 1, 0, 1, 0};
  auto make = [&](std::vector<float> const& v) {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < 2; ++i) {
      auto img = TypedImage<float>::create(Eigen::Vector3i(int(v.size()), 1, 1), 1);
      std::copy(v.begin(), v.end(), img->pointer());
      set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
    }
    return set;
  };
  SharedImageSet labels;
  auto lab = TypedImage<unsigned char>::create(Eigen::Vector3i(int(l.size()), 1, 1), 1);
  std::copy(l.begin(), l.end(), lab->pointer());
  labels.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(lab))));

  SyntheticCTParameters const p;
  GL::Version v43, v42;
  v43.major = 4, v43.minor = 3;
  v42.major = 4, v42.minor = 2;
  EXPECT_TRUE(syntheticCTValuesOnGpu(v43));
  EXPECT_FALSE(syntheticCTValuesOnGpu(v42));
  auto gpu = make(d), cpu = make(d);
  bool onGpu = false;
  ASSERT_TRUE(applySyntheticCTValues(*gpu, labels, p, &v43, &onGpu));
  EXPECT_TRUE(onGpu);
  ASSERT_TRUE(applySyntheticCTValues(*cpu, labels, p, &v42, &onGpu));
  EXPECT_FALSE(onGpu);
  auto const current = GL::versionInfo();
  ASSERT_TRUE(applySyntheticCTValues(*make(d), labels, p, nullptr, &onGpu));
  EXPECT_EQ(onGpu, syntheticCTValuesOnGpu(current)) << "the current context decides";
  for (int i = 0; i < 2; ++i)
    for (std::size_t k = 0; k < d.size(); ++k) {
      double const x = d[k];
      double const expected = l[k] > 0 ? std::exp(-0.5 * x) : std::exp(-10 * x) + 0.2 * std::exp(-0.2 * x);
      EXPECT_NEAR(cpu->mem(i)->elementAsDouble(k), expected, 1e-6) << k;
      EXPECT_NEAR(gpu->mem(i)->elementAsDouble(k), expected, 1e-6 * (1 + expected)) << k;
    }
  EXPECT_NEAR(gpu->mem(0)->elementAsDouble(1), 1.2, 1e-6) << "just outside the surface";
  EXPECT_NEAR(gpu->mem(0)->elementAsDouble(4), 6.737947e-3, 1e-8);
}

}  // namespace synthetic_ct_values_gpu_test

namespace synthetic_ct_from_mesh_gpu_test {

// A closed box [lo, hi] of 12 triangles, facing outwards.
std::unique_ptr<Mesh> box(Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  std::vector<Eigen::Vector3d> v;
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z());
  std::vector<Eigen::Vector3i> f{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  return std::make_unique<Mesh>(std::move(v), std::move(f));
}

// Distance of p to the surface of the box [lo, hi], and whether p lies inside.
std::pair<double, bool> boxDistance(Eigen::Vector3d const& p, Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  Eigen::Vector3d const out = (lo - p).cwiseMax(p - hi).cwiseMax(0.0);
  if (out.norm() > 0) return {out.norm(), false};
  return {std::min((p - lo).minCoeff(), (hi - p).minCoeff()), true};
}

GL::Version version(int major, int minor) {
  GL::Version v;
  v.major = major, v.minor = minor;
  return v;
}

class SyntheticCTFromMeshGpu : public Tessarin::Test::ShaderRepositoryTest {};

// Where the context supports it the distances and labels come from the GPU (with its 32-bit unsigned work
// texture); a 4.2 version takes the CPU. Both give the same volume, within float rounding off the surface and
// one label's difference (inside 1.0 against outside 1.2) on it; the box's volume also matches the closed
// form of its analytic distance everywhere.
TEST_F(SyntheticCTFromMeshGpu, GpuPathIsTakenAndEqualsTheCpuPathAndTheClosedForm) {
  TESSARIN_REQUIRE_GL();
  ASSERT_TRUE(GL::versionInfo().atLeast(4, 3)) << "llvmpipe gives 4.5";
  Eigen::Vector3d const lo(-7, -5.5, -3.25), hi(9, 6.5, 4.75);  // 16 x 12 x 8, off the origin
  struct Case {
    char const* what;
    std::unique_ptr<Mesh> mesh;
    double spacing;
    bool isBox;
  } cases[] = {
      {"box", box(lo, hi), 1.0, true},
      {"box, fine", box(lo, hi), 0.7, true},
      {"sphere", sphere(6, Eigen::Vector3d(1, 2, -1), 32, 16), 1.0, false},
  };
  SyntheticCTParameters const p;
  GL::Version const v42 = version(4, 2);
  for (auto& c : cases) {
    SyntheticCTFromMeshAlgorithm gpu(c.mesh.get(), nullptr), cpu(c.mesh.get(), nullptr);
    gpu.p_spacing = c.spacing;
    cpu.p_spacing = c.spacing;
    cpu.setContextVersion(&v42);
    gpu.compute();
    cpu.compute();
    ASSERT_EQ(gpu.status(), Algorithm::Success) << c.what;
    ASSERT_EQ(cpu.status(), Algorithm::Success) << c.what;
    EXPECT_TRUE(gpu.ranOnGpu()) << c.what;
    EXPECT_FALSE(cpu.ranOnGpu()) << c.what;
    ASSERT_TRUE(gpu.workImage()) << c.what;
    EXPECT_FALSE(cpu.workImage()) << c.what;
    auto g = gpu.takeOutput().extractFirstImage();
    auto r = cpu.takeOutput().extractFirstImage();
    ASSERT_TRUE(g && r) << c.what;
    Eigen::Vector3i const n = r->get(0)->descriptor().size();
    ASSERT_EQ(g->get(0)->descriptor().size(), n) << c.what;
    auto* work = dynamic_cast<GlImage const*>(gpu.workImage()->gpuImage());
    ASSERT_TRUE(work) << c.what;
    EXPECT_EQ(work->texture().internalFormat(), GLenum(GL_R32UI)) << c.what;
    EXPECT_EQ(work->texture().size(), n) << c.what;

    MemImage const* gm = g->mem(0);
    MemImage const* rm = r->mem(0);
    MemImage const* gl = gpu.labels()->get(0)->mem();
    MemImage const* rl = cpu.labels()->get(0)->mem();
    Eigen::Matrix4d const p2w = g->get(0)->pixelToWorldMatrix();
    int surface = 0, labelDiffers = 0;
    for (int z = 0; z < n.z(); ++z)
      for (int y = 0; y < n.y(); ++y)
        for (int x = 0; x < n.x(); ++x) {
          double const a = gm->valueAt(x, y, z), b = rm->valueAt(x, y, z);
          bool const sameLabel = (gl->valueAt(x, y, z) > 0) == (rl->valueAt(x, y, z) > 0);
          labelDiffers += !sameLabel;
          Eigen::Vector3d const w = (p2w * Eigen::Vector4d(x, y, z, 1)).head<3>();
          if (c.isBox) {
            auto const [d, in] = boxDistance(w, lo, hi);
            ASSERT_NEAR(a, p.value(d, in), 1e-5) << c.what << " at " << x << "," << y << "," << z;
          }
          if (!sameLabel || std::abs(b - a) > 1e-5) {
            // Only where the surface passes through the voxel centre may the two disagree.
            ++surface;
            ASSERT_NEAR(a, b, 0.2 + 1e-5) << c.what << " at " << x << "," << y << "," << z;
            ASSERT_GT(std::min(a, b), 0.95) << c.what << " off the surface at " << x << "," << y << "," << z;
          } else {
            ASSERT_NEAR(a, b, 1e-5 * (1 + b)) << c.what << " at " << x << "," << y << "," << z;
          }
        }
    EXPECT_LE(surface, n.prod() / 200) << c.what;
    EXPECT_LE(labelDiffers, n.prod() / 200) << c.what;

    // Without a mesh the work texture goes and the set is zero-filled.
    gpu.setMesh(nullptr);
    EXPECT_EQ(gpu.status(), Algorithm::Success);
    EXPECT_FALSE(gpu.workImage());
    EXPECT_EQ(g->mem(0)->valueAt(n.x() / 2, n.y() / 2, n.z() / 2), 0.0) << c.what;
  }
}

// A reference grid given at construction keeps its voxels, here one row through the box's +x face at
// x = 10 -+ 2^-12 and whole units from there; its label map and work texture are made for it. Both paths give
// the values of the closed form: 1.0 just inside and 1.2 just outside the surface, e^-1 two units deep and
// 0.1638 one unit out (the steep term has died), 0.2 e^-1 five units out.
TEST_F(SyntheticCTFromMeshGpu, ARowThroughTheSurfaceGivesTheClosedFormValues) {
  TESSARIN_REQUIRE_GL();
  auto mesh = box(Eigen::Vector3d(-10, -8, -6), Eigen::Vector3d(10, 8, 6));
  double const e = std::ldexp(1.0, -12);
  struct Row {
    double start;  // x of voxel 0
    struct Expect {
      int index;
      double value, tolerance;
    } expect[3];
  } const rows[] = {
      {8 - e, {{0, std::exp(-1.0), 1e-3}, {2, 1.0, 1e-3}, {3, 0.1638, 1e-4}}},
      {5 + e, {{0, std::exp(-2.5), 1e-3}, {5, 1.2, 3e-3}, {10, 0.2 * std::exp(-1.0), 1e-4}}},
  };
  SyntheticCTParameters const p;
  GL::Version const versions[] = {version(4, 5), version(4, 2)};
  for (auto const& row : rows)
    for (auto const& v : versions) {
      int const n = 12;
      SharedImageSet reference;
      auto img = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(n, 1, 1), 1)));
      img->setSpacing(Eigen::Vector3d::Ones(), true);
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose(0, 3) = row.start + (n - 1) / 2.0;  // the image is centred on its pose
      img->setMatrixToWorld(pose);
      reference.add(img);
      SyntheticCTFromMeshAlgorithm algo(mesh.get(), &reference);
      algo.setContextVersion(&v);
      algo.compute();
      std::string const what = "row from " + std::to_string(row.start) + ", version " + std::to_string(v.minor);
      ASSERT_EQ(algo.status(), Algorithm::Success) << what;
      EXPECT_EQ(algo.ranOnGpu(), v.minor >= 3) << what;
      EXPECT_EQ(algo.workImage() != nullptr, v.minor >= 3) << what;
      ASSERT_TRUE(algo.labels()) << what;
      ASSERT_EQ(reference.size(), 1) << what;
      MemImage const* m = reference.mem(0);
      for (int k = 0; k < n; ++k) {
        double const x = reference.get(0)->pixelToWorld(Eigen::Vector3d(k, 0, 0)).x();
        ASSERT_NEAR(x, row.start + k, 1e-12);
        double const d = std::abs(x - 10);
        EXPECT_NEAR(m->valueAt(k, 0, 0), p.value(d, x < 10), 1e-5 * (1 + 10 * std::exp(-10 * d))) << what << " " << k;
      }
      for (auto const& ex : row.expect) EXPECT_NEAR(m->valueAt(ex.index, 0, 0), ex.value, ex.tolerance) << what;
    }
}

// A reference grid turned against the mesh is labelled and valued where its voxels lie, on both paths: turned
// a quarter about z it holds the axis-aligned grid's result turned the same way, voxel for voxel, and in any
// pose the closed form of the box at each voxel's position (away from the surface).
TEST_F(SyntheticCTFromMeshGpu, AReferenceGridInAnyPoseIsLabelledWhereItsVoxelsLie) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3d const lo(-7, -5.5, -3.25), hi(9, 6.5, 4.75);
  auto mesh = box(lo, hi);
  int const n = 24;
  Eigen::Vector3d const centre(0.3, -0.2, 0.1);
  auto grid = [&](Eigen::Matrix3d const& R) {
    auto set = std::make_unique<SharedImageSet>();
    auto img = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i::Constant(n), 1)));
    img->setSpacing(Eigen::Vector3d::Ones(), true);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = R;
    pose.topRightCorner<3, 1>() = centre;
    img->setMatrixToWorld(pose);
    set->add(img);
    return set;
  };
  SyntheticCTParameters const p;
  Eigen::Matrix3d const quarter = Eigen::AngleAxisd(1.5707963267948966, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  Eigen::Matrix3d const oblique = Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  for (GL::Version const& v : {version(4, 5), version(4, 2)}) {
    std::string const path = v.minor >= 3 ? "GPU" : "CPU";
    auto run = [&](SharedImageSet& reference) {
      SyntheticCTFromMeshAlgorithm algo(mesh.get(), &reference);
      algo.setContextVersion(&v);
      algo.compute();
      EXPECT_EQ(algo.status(), Algorithm::Success) << path;
      EXPECT_EQ(algo.ranOnGpu(), v.minor >= 3) << path;
      std::vector<float> labels;
      if (auto const* l = algo.labels())
        for (std::size_t k = 0; k < l->get(0)->mem()->pixelCount(); ++k) labels.push_back(float(l->get(0)->mem()->elementAsDouble(k)));
      return labels;
    };
    auto aligned = grid(Eigen::Matrix3d::Identity());
    auto turned = grid(quarter);
    auto tilted = grid(oblique);
    auto const alignedLabels = run(*aligned);
    auto const turnedLabels = run(*turned);
    run(*tilted);
    ASSERT_EQ(turnedLabels.size(), std::size_t(n) * n * n) << path;
    auto index = [&](int x, int y, int z) { return (std::size_t(z) * n + y) * n + x; };
    int inside = 0;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          // Voxel (x, y) of the grid turned a quarter lies where voxel (n - 1 - y, x) of the aligned one does.
          std::size_t const k = index(x, y, z), a = index(n - 1 - y, x, z);
          ASSERT_EQ(turnedLabels[k], alignedLabels[a]) << path << " at " << x << "," << y << "," << z;
          ASSERT_NEAR(turned->mem(0)->elementAsDouble(k), aligned->mem(0)->elementAsDouble(a), 1e-5) << path;
          inside += turnedLabels[k] > 0;
        }
    EXPECT_GT(inside, 1000) << path;
    for (auto* set : {turned.get(), tilted.get()}) {
      Eigen::Matrix4d const p2w = set->get(0)->pixelToWorldMatrix();
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            Eigen::Vector3d const w = (p2w * Eigen::Vector4d(x, y, z, 1)).head<3>();
            auto const [d, in] = boxDistance(w, lo, hi);
            if (d < 1e-3) continue;
            ASSERT_NEAR(set->mem(0)->valueAt(x, y, z), p.value(d, in), 1e-4) << path << " at " << x << "," << y << "," << z;
          }
    }
  }
}

}  // namespace synthetic_ct_from_mesh_gpu_test
