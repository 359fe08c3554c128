// The views as a user sees them: the 3-D view of a projection set's geometry and the 2-D projection view
// with the projected reconstruction box, read back and written to PNG.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>

#include "GL/GlView.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/DetectorProjection.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/GuiFixtures.h"
#include "gui/GuiRegistration.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace {

class ScreenshotTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
    Gui::registerDisplayHandlers();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    GuiTest::qtApp();
  }
  static std::string pngPath(char const* name) {
    return (std::filesystem::temp_directory_path() / (std::string("i43-") + name + ".png")).string();
  }
};

QColor pixel(QImage const& image, double x, double y) {
  return image.pixelColor(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

bool isBackground(QColor c) { return c.red() < 20 && c.green() < 20 && c.blue() < 20; }

TEST_F(ScreenshotTest, GeometryIn3DAndProjectedBoxIn2D) {
  MainWindowBase window;
  window.resize(900, 600);
  auto owned = GuiTest::projections(4, 16, 12, 160, 120);
  SharedImageSet* set = owned.get();
  ConeBeamDisplayOptions::getOrCreate(set->components()).renderMode3d.setValue(ConeBeamDisplayOptions::Trajectory);
  window.dataModel().add(std::move(owned), "projections");
  window.display()->showData(set);

  ReconstructionAlgorithm algorithm(*set, nullptr);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  // A volume that projects well inside the 160 x 120 mm detector (magnification 2).
  controller.volumeBox()->manipulator()->setBox(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d(40, 30, 36));

  // 3-D: the detector edges of every frame in their line colour, the space far from them in the background.
  InteractiveView* view3d = window.display()->view3D(0);
  view3d->resize(320, 240);
  QImage image3d = view3d->grabView();
  ASSERT_FALSE(image3d.isNull());
  EXPECT_TRUE(image3d.save(QString::fromStdString(pngPath("3d")), "PNG"));
  GlView* gl3d = view3d->glView();
  auto* vis = dynamic_cast<ConeBeamGeometryVisualisation*>(gl3d->objects().empty() ? nullptr : gl3d->objects()[0]);
  ASSERT_NE(vis, nullptr);
  auto scene = vis->buildScene();
  int edgeHits = 0, edgeSamples = 0;
  for (int f = 0; f < 4; ++f) {
    // Points a quarter along each detector edge (c0-c1 and c2-c3).
    for (int e = 0; e < 2; ++e) {
      Eigen::Vector3d a = scene.lines[f * 12 + 2 * e], b = scene.lines[f * 12 + 2 * e + 1];
      Eigen::Vector3d w = gl3d->viewState().project(a + 0.25 * (b - a));
      ++edgeSamples;
      bool hit = false;  // white or (0.5, 1, 1), on the sample or beside it (lines are one pixel wide)
      for (int dx = -1; dx <= 1 && !hit; ++dx)
        for (int dy = -1; dy <= 1 && !hit; ++dy) {
          QColor c = pixel(image3d, w.x() + dx, gl3d->height() - 1 - w.y() + dy);
          hit = c.green() > 200 && c.blue() > 200;
        }
      if (hit) ++edgeHits;
    }
  }
  EXPECT_EQ(edgeHits, edgeSamples) << "detector edges drawn where the camera projects them";
  EXPECT_TRUE(isBackground(pixel(image3d, 2, 2)));
  EXPECT_TRUE(isBackground(pixel(image3d, 317, 237)));

  // 2-D: the volume box projected onto the focus frame in yellow, corners of the view in the background.
  ImageView2D* view2d = window.display()->view2D(0);
  view2d->resize(160, 120);  // 10 view pixels per image pixel
  QImage image2d = view2d->grabView();
  EXPECT_TRUE(image2d.save(QString::fromStdString(pngPath("2d")), "PNG"));
  GlBox* box = controller.volumeBox()->object();
  auto corners = box->corners();
  int boxHits = 0, boxSamples = 0;
  for (int i = 0; i < 8; ++i)
    for (int bit : {1, 2, 4})
      if (!(i & bit)) {
        Eigen::Vector3d mid = 0.5 * (corners[i] + corners[i | bit]);
        auto p = Utils::project(*set, set->focus(), {mid}, Utils::PixelCoordinates);
        ASSERT_EQ(p.size(), 1u);
        double const x = (p[0].x() + 0.5) * 10 - 0.5, y = (p[0].y() + 0.5) * 10 - 0.5;
        if (x < 1 || y < 1 || x > 158 || y > 118) continue;
        ++boxSamples;
        QColor c = pixel(image2d, x, y);
        bool yellow = c.red() > 200 && c.green() > 200 && c.blue() < 80;
        // a line one pixel wide may fall beside the rounded sample
        for (int dx = -1; dx <= 1 && !yellow; ++dx)
          for (int dy = -1; dy <= 1 && !yellow; ++dy) {
            QColor n = pixel(image2d, x + dx, y + dy);
            yellow = n.red() > 200 && n.green() > 200 && n.blue() < 80;
          }
        if (yellow) ++boxHits;
      }
  ASSERT_GT(boxSamples, 4);
  EXPECT_EQ(boxHits, boxSamples) << "box edges drawn where the frame's geometry projects them";
  EXPECT_TRUE(isBackground(pixel(image2d, 1, 1)));
}

TEST_F(ScreenshotTest, EachMprViewShowsTheSliceAcrossItsAxis) {
  // A 20 x 10 x 4 volume of 1 mm voxels, bright except the centre voxel (so each middle slice has a
  // range to window): the lit rectangle of the MPR view across axis k has the proportions of the
  // volume's other two edges.
  MainWindowBase window;
  window.resize(900, 600);
  auto mem = TypedImage<float>::create(Eigen::Vector3i(20, 10, 4), 1);
  mem->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = i == (2 * 10 + 5) * 20 + 10 ? 0.0f : 1.0f;
  auto owned = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  SharedImageSet* volume = owned.get();
  ASSERT_EQ(volume->kind(), Data::VOLUME);
  window.dataModel().add(std::move(owned), "volume");
  window.display()->showData(volume);
  struct Case {
    int axis;
    double aspect;  // lit width / lit height
  };
  for (Case c : {Case{0, 10.0 / 4}, Case{1, 20.0 / 4}, Case{2, 20.0 / 10}}) {
    InteractiveView* view = window.display()->viewGroup(0)->viewMPR(c.axis);
    view->resize(300, 300);
    QImage image = view->grabView();
    ASSERT_FALSE(image.isNull());
    image.save(QString::fromStdString(pngPath(("mpr" + std::to_string(c.axis)).c_str())), "PNG");
    int x0 = image.width(), x1 = -1, y0 = image.height(), y1 = -1;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).red() > 128) {
          x0 = std::min(x0, x), x1 = std::max(x1, x);
          y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    EXPECT_GE(x1, x0) << "axis " << c.axis << ": nothing lit";
    if (x1 < x0 || y1 < y0) continue;
    double const aspect = double(x1 - x0 + 1) / (y1 - y0 + 1);
    EXPECT_NEAR(aspect, c.aspect, 0.15 * c.aspect) << "axis " << c.axis;
  }
}

}  // namespace
}  // namespace Tessarin::CT
