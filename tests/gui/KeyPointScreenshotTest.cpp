// The shot view as the user sees it while placing key points: the shot with the DRR over it, the key-point
// markers and the epipolar lines, read back and written to PNG; the markers sit where the points project.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>

#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "gui/KeyPointWidgetInternal.h"
#include "gui/PoseInitializationPanelsTest.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT::GuiTest {
namespace {

class KeyPointScreenshotTest : public PoseInitializationPanelsTest {};

bool isMarkerGreen(QColor c) { return c.green() > 200 && c.red() < 80 && c.blue() < 80; }
bool isCyan(QColor c) { return c.green() > 200 && c.blue() > 200 && c.red() < 80; }

TEST_F(KeyPointScreenshotTest, ShotWithDrrMarkersAndEpipolarLines) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  Gl2D3DRegistration& level0 = *driver.nestedRegAlg(0);
  level0.p_drrMode.setValue(Gl2D3DRegistration::DRRMode(0));  // the whole DRR, no mask
  level0.initDrr();
  SharedImageSet* drr = level0.computeDrr(-1);
  ASSERT_NE(drr, nullptr);
  auto& kp = *driver.initKeyPoints();
  std::vector<Eigen::Vector3d> const V = {{12, 0, -6}, {-10, 8, 4}, {2, -12, 10}};
  for (std::size_t k = 0; k < V.size(); ++k) {
    std::string const name = "p" + std::to_string(k);
    kp.setVolumeKeyPoint(name, V[k]);
    for (int j = 0; j < 2; ++j) kp.setShotKeyPoint(j, name, onImage(j, V[k]));
  }
  m_shots->setFocus(0);
  DisplayOptions2d shotOptions, drrOptions;
  shotOptions.p_level.setValue(0.75);
  shotOptions.p_window.setValue(1.5);
  drrOptions.p_level.setValue(0.75);
  drrOptions.p_window.setValue(1.5);
  drrOptions.p_alpha.setValue(0.5);
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  view.resize(256, 256);
  view.sliceView()->slice().setData({{m_shots.get(), &shotOptions}, {drr, &drrOptions}});
  XRay2D3DRegistrationInitializationKeyPointsController panel(nullptr, view, group, kp, window);
  panel.setAnnotationsVisible(true);
  for (auto* r : panel.rows()) ASSERT_NE(r->epipolarLine(0, 1), nullptr) << r->keyName();

  QImage const image = view.grabView();
  ASSERT_EQ(image.width(), 256);
  auto const path = (std::filesystem::temp_directory_path() / "i46-keypoints-2d.png").string();
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));

  // The shot and the DRR fill the square view: grey inside, not black everywhere.
  int grey = 0, cyan = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      QColor const c = image.pixelColor(x, y);
      if (isCyan(c)) ++cyan;
      else if (c.red() > 20 && std::abs(c.red() - c.green()) < 3 && std::abs(c.red() - c.blue()) < 3) ++grey;
    }
  EXPECT_GT(grey, 1000);
  EXPECT_GT(cyan, 100) << "epipolar lines";
  // Each marker's green block is centred on the texture position of its projection (top row first).
  for (Eigen::Vector3d const& X : V) {
    Eigen::Vector2d const uv = Utils::project(*m_shots, 0, {X}, Utils::TextureCoordinates).at(0);
    Eigen::Vector2d const want(uv.x() * 256 - 0.5, uv.y() * 256 - 0.5);
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    int n = 0;
    for (int y = int(want.y()) - 6; y <= int(want.y()) + 6; ++y)
      for (int x = int(want.x()) - 6; x <= int(want.x()) + 6; ++x)
        if (x >= 0 && y >= 0 && x < 256 && y < 256 && isMarkerGreen(image.pixelColor(x, y))) {
          sum += Eigen::Vector2d(x, y);
          ++n;
        }
    ASSERT_GT(n, 0) << X.transpose();
    EXPECT_LT((sum / n - want).norm(), 1.0) << X.transpose() << " at " << (sum / n).transpose();
  }
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
