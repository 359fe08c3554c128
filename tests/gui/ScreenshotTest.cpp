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

}  // namespace
}  // namespace Tessarin::CT
