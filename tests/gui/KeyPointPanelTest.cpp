// The key-point panel and its rows, driven by synthetic manipulator events on the phantom's shots.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QValidator>
#include <QPushButton>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Widgets/MainWindowBase.h"
#include "GL/GlView.h"
#include "Widgets/Views.h"
#include "gui/KeyPointWidgetInternal.h"
#include "gui/PoseInitializationPanelsTest.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT::GuiTest {
namespace {

using Panel = XRay2D3DRegistrationInitializationKeyPointsController;
using Row = internal::KeyPointWidgetInternal;
constexpr char kPanelCategory[] = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";

std::vector<std::string> rowNames(Panel const& panel) {
  std::vector<std::string> out;
  for (Row* r : panel.rows()) out.push_back(r->keyName());
  return out;
}

PointBasedAnnotationManipulator& manip(Row::PointObject* o) {
  EXPECT_NE(o, nullptr);
  return *dynamic_cast<PointBasedAnnotationManipulator*>(o->manipulator());
}

class KeyPointPanelTest : public PoseInitializationPanelsTest {};

TEST_F(KeyPointPanelTest, PointsPlacedInTheVolumeAndBothShotsRecoverThePose) {
  TESSARIN_REQUIRE_GL();
  std::vector<Eigen::Vector3d> const V = {{10, 0, 0}, {0, 15, 0}, {0, 0, 12}, {-8, -6, 9}};
  std::vector<std::array<Eigen::Vector3d, 2>> shown;  // under the true pose
  for (auto const& X : V) shown.push_back({onImage(0, X), onImage(1, X)});

  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  geometry().setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(3, -2, 4), Eigen::Vector3d(4, -3, 2)));
  driver.geometryChanged.emitSignal();
  auto& kp = *driver.initKeyPoints();
  kp.setVolumeKeyPoint("7", V[0]);
  kp.setVolumeKeyPoint("12", V[1]);
  m_shots->setFocus(0);
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  Panel panel(nullptr, view, group, kp, window);

  // Stored names come back in byte order and move the counter; empty name fields continue from it.
  EXPECT_EQ(rowNames(panel), (std::vector<std::string>{"12", "7"}));
  // A rebuilt row shows what is stored: no shot point yet, so the user checks the shots to place them.
  for (char const* name : {"12", "7"})
    for (int shot = 0; shot < 2; ++shot) {
      Row* r = panel.row(name);
      EXPECT_FALSE(r->shotButton(shot)->isChecked());
      EXPECT_EQ(r->shotPoint(shot), nullptr);
      r->shotButton(shot)->click();
    }
  EXPECT_EQ(panel.nameEdit()->placeholderText(), "12");
  panel.addButton()->click();
  panel.addButton()->click();
  ASSERT_EQ(rowNames(panel), (std::vector<std::string>{"12", "7", "13", "14"}));
  EXPECT_EQ(panel.nameEdit()->placeholderText(), "14");
  std::vector<std::string> const names = {"7", "12", "13", "14"};  // V[k] belongs to names[k]
  manip(panel.row("13")->volumePoint()).click(V[2]);
  manip(panel.row("14")->volumePoint()).click(V[3]);
  ASSERT_EQ(kp.volumeKeyPoints().size(), 4u);
  EXPECT_EQ(kp.volumeKeyPoints().at("14"), V[3]);

  // The view stays on a shot until no row waits there, then moves to the next one that waits.
  for (int shot = 0; shot < 2; ++shot)
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(m_shots->focus(), shot) << names[k];
      Row* r = panel.row(names[k]);
      EXPECT_FALSE(r->shotSettled(shot));
      manip(r->shotPoint(shot)).click(shown[k][std::size_t(shot)]);
      EXPECT_TRUE(r->shotSettled(shot));
    }
  EXPECT_EQ(m_shots->focus(), 1) << "nothing waits in shot 0: the view stays";
  for (int shot = 0; shot < 2; ++shot) EXPECT_EQ(kp.shotKeyPoints(shot).size(), 4u);

  driver.p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::KeyPoints);
  ASSERT_TRUE(driver.initialize());
  auto const [mm, deg] = poseError(geometry().isoMatrix());
  EXPECT_LT(mm, 1.0);
  EXPECT_LT(deg, 1.0);
  // Rays only exist once initialised; they land in the group's 3-D view and pass through the volume point.
  panel.afterInitialization();
  for (std::size_t k = 0; k < names.size(); ++k) {
    Row* r = panel.row(names[k]);
    for (int shot = 0; shot < 2; ++shot) {
      ASSERT_NE(r->targetRay(shot), nullptr) << names[k];
      EXPECT_TRUE(group.view3D()->glView()->hasObject(r->targetRay(shot)->object()));
      auto const& ray = r->targetRay(shot)->object()->points();
      Eigen::Vector3d const d = (ray[1] - ray[0]).normalized(), q = V[k] - ray[0];
      EXPECT_LT((q - d * d.dot(q)).norm(), 1.0) << names[k] << " shot " << shot;
      // The error line, from the volume point's projection to the placed point, is short at the found pose.
      ASSERT_NE(r->errorLine(shot), nullptr);
      auto const& e = r->errorLine(shot)->object()->points();
      EXPECT_LT((e[0] - e[1]).norm(), 1.0) << names[k] << " shot " << shot;
      EXPECT_EQ(r->errorLine(shot)->visible(), shot == 1) << "shown in the focused shot only";
    }
  }
  // Moving a volume point refreshes the error lines.
  Row* r = panel.row("7");
  Eigen::Vector3d const before = r->errorLine(0)->object()->points()[0];
  manip(r->volumePoint()).drag(0, V[0] + Eigen::Vector3d(5, 0, 0));
  EXPECT_GT((r->errorLine(0)->object()->points()[0] - before).norm(), 1.0);
}

TEST_F(KeyPointPanelTest, CounterFollowsOnlyPlainDecimalNames) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  struct Case {
    std::vector<std::string> stored, rows;
    std::string next;
  } const cases[] = {
      {{"7", "12"}, {"12", "7"}, "13"},
      {{"007", "x5"}, {"007", "x5"}, "1"},
      {{"10", "2"}, {"10", "2"}, "11"},
      {{"2147483648", "3"}, {"2147483648", "3"}, "4"},  // past int: not a number
  };
  for (auto const& c : cases) {
    for (auto const& [name, p] : std::map<std::string, Eigen::Vector3d>(kp.volumeKeyPoints())) kp.unsetVolumeKeyPoint(name);
    for (auto const& n : c.stored) kp.setVolumeKeyPoint(n, Eigen::Vector3d::Zero());
    Panel panel(nullptr, view, group, kp, window);
    EXPECT_EQ(rowNames(panel), c.rows) << c.next;
    panel.addButton()->click();
    EXPECT_EQ(panel.rows().back()->keyName(), c.next);
  }

  // A typed name that exists adds nothing; an empty field still uses up its number.
  for (auto const& [name, p] : std::map<std::string, Eigen::Vector3d>(kp.volumeKeyPoints())) kp.unsetVolumeKeyPoint(name);
  kp.setVolumeKeyPoint("1", Eigen::Vector3d::Zero());
  Panel panel(nullptr, view, group, kp, window);
  Log::ScopedCapture capture;
  panel.nameEdit()->setText("1");
  panel.addButton()->click();
  EXPECT_EQ(panel.rows().size(), 1u);
  EXPECT_TRUE(capture->contains(Log::Error, kPanelCategory, "Key already present"));
  // Typed names: ASCII letters and digits only.
  QString typed = "a/b", plain = "ab1";
  int pos = 0;
  EXPECT_EQ(panel.nameEdit()->validator()->validate(plain, pos), QValidator::Acceptable);
  EXPECT_NE(panel.nameEdit()->validator()->validate(typed, pos), QValidator::Acceptable);
}

TEST_F(KeyPointPanelTest, ImportCleansNamesSkipsDuplicatesAndGoesOn) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  MainWindowBase window;
  auto add = [&](Data const* data, std::string const& name, Eigen::Vector3d const& p) {
    auto g = std::make_unique<GlPoint>(p);
    g->setName(name);
    return static_cast<GlPoint*>(window.annotationModel().addAnnotation(data, std::move(g)));
  };
  GlPoint* s0 = add(m_shots.get(), "a/b", {1, 2, 0});
  add(m_shots.get(), "ab", {3, 4, 0});  // the same key once cleaned
  add(m_shots.get(), "c", {5, 6, 0});
  for (int k = 0; k < 4; ++k) add(s_volume.get(), "v", Eigen::Vector3d::Constant(k + 1));
  ImageView2D view;
  ViewGroup group;
  Panel panel(nullptr, view, group, kp, window);
  ASSERT_TRUE(panel.loadButton()->isEnabled());
  int asked = 0;
  panel.setQuestionHandler([&](QString const& title, QString const&) {
    ++asked;
    EXPECT_EQ(title, "Import keypoints for multiple frames");
    return true;
  });
  Log::ScopedCapture capture;
  panel.loadButton()->click();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(capture->contains(Log::Error, kPanelCategory, "Key already present"));
  // Index 1 is skipped; index 3 has a volume point only and takes the volume annotation's cleaned name.
  EXPECT_EQ(rowNames(panel), (std::vector<std::string>{"ab", "c", "v"}));
  for (int shot = 0; shot < 2; ++shot) {
    EXPECT_EQ(kp.shotKeyPoints(shot).at("ab"), Eigen::Vector3d(1, 2, 0));
    EXPECT_EQ(kp.shotKeyPoints(shot).at("c"), Eigen::Vector3d(5, 6, 0));
  }
  EXPECT_EQ(kp.volumeKeyPoints().at("ab"), Eigen::Vector3d::Constant(1));
  EXPECT_EQ(kp.volumeKeyPoints().at("c"), Eigen::Vector3d::Constant(3));
  EXPECT_EQ(kp.volumeKeyPoints().at("v"), Eigen::Vector3d::Constant(4));
  EXPECT_FALSE(s0->visible());
  // No name nests configuration blocks.
  Properties out;
  kp.configuration(&out);
  ASSERT_NE(out.subProperties("Shot0"), nullptr);
  EXPECT_TRUE(out.subProperties("Shot0")->hasParam("keyPoint_ab"));
  EXPECT_TRUE(out.subProperties("Shot0")->subProperties().empty());
  EXPECT_TRUE(out.subProperties("Volume")->subProperties().empty());

  // With No only the volume points come in; with no annotations at all nothing does.
  panel.clearAllButton()->click();
  EXPECT_TRUE(kp.volumeKeyPoints().empty());
  panel.setQuestionHandler([](QString const&, QString const&) { return false; });
  panel.loadButton()->click();
  EXPECT_EQ(kp.volumeKeyPoints().size(), 3u);
  EXPECT_TRUE(kp.shotKeyPoints(0).empty());
  EXPECT_FALSE(panel.row("ab")->shotSettled(0)) << "waits for a manual placement";
  window.annotationModel().removeAnnotations(m_shots.get());
  window.annotationModel().removeAnnotations(s_volume.get());
  panel.loadButton()->click();
  EXPECT_TRUE(capture->contains(Log::Error, kPanelCategory, "Could not load points from empty annotation lists."));
}

// Imported numbered names do not block "Add keypoint": the next free number is taken.
TEST_F(KeyPointPanelTest, AddAfterImportingNumberedNamesTakesTheNextFreeNumber) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  MainWindowBase window;
  for (char const* name : {"1", "2"}) {
    auto g = std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 3));
    g->setName(name);
    window.annotationModel().addAnnotation(s_volume.get(), std::move(g));
  }
  ImageView2D view;
  ViewGroup group;
  Panel panel(nullptr, view, group, kp, window);
  panel.setQuestionHandler([](QString const&, QString const&) { return false; });
  panel.loadButton()->click();
  ASSERT_EQ(rowNames(panel), (std::vector<std::string>{"1", "2"}));
  Log::ScopedCapture capture;
  panel.addButton()->click();
  EXPECT_FALSE(capture->contains(Log::Error, kPanelCategory, "Key already present"));
  EXPECT_EQ(rowNames(panel), (std::vector<std::string>{"1", "2", "3"}));
  window.annotationModel().removeAnnotations(s_volume.get());
}

TEST_F(KeyPointPanelTest, RowStatesAndEpipolarLines) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  Eigen::Vector3d const X(6, -4, 8);
  kp.setVolumeKeyPoint("a", X);
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  auto panel = std::make_unique<Panel>(nullptr, view, group, kp, window);
  // A row of its own (the panel's rebuilt row shows only what is stored).
  delete panel->row("a");
  auto* r = new Row(nullptr, 2, "a", panel.get(), &window, &view, &group);
  r->setParent(panel.get());
  // Waiting everywhere: annotations present, buttons checked, nothing stored.
  for (int shot = 0; shot < 2; ++shot) {
    EXPECT_NE(r->shotPoint(shot), nullptr);
    EXPECT_TRUE(r->shotButton(shot)->isChecked());
    EXPECT_FALSE(r->shotSettled(shot));
  }
  manip(r->shotPoint(0)).click(onImage(0, X));
  manip(r->shotPoint(1)).click(onImage(1, X));
  EXPECT_EQ(kp.shotKeyPoints(0).at("a"), onImage(0, X));
  // The epipolar line of each placement is drawn in the other shot and runs through X's image there.
  for (auto [j, k] : {std::pair{1, 0}, std::pair{0, 1}}) {
    GlLine* l = r->epipolarLine(j, k) ? r->epipolarLine(j, k)->object() : nullptr;
    ASSERT_NE(l, nullptr) << j << k;
    Eigen::Vector3d const p = onImage(j, X), a = l->points()[0], d = (l->points()[1] - a).normalized();
    EXPECT_LT((p - a - d * d.dot(p - a)).norm(), 1e-6);
    EXPECT_EQ(l->labelText(), "a");
  }
  EXPECT_EQ(r->epipolarLine(0, 0), nullptr);
  EXPECT_EQ(r->targetRay(0), nullptr) << "no ray before the initialisation";

  // A removal gesture in shot 1: absent there, the line it caused in shot 0 stays.
  manip(r->shotPoint(1)).requestRemoval();
  EXPECT_EQ(r->shotPoint(1), nullptr);
  EXPECT_FALSE(r->shotButton(1)->isChecked());
  EXPECT_TRUE(r->shotSettled(1));
  EXPECT_EQ(kp.shotKeyPoints(1).count("a"), 0u);
  EXPECT_NE(r->epipolarLine(0, 1), nullptr);
  // Unchecking shot 0 removes its point, its stored position and the lines drawn in the other shot.
  r->shotButton(0)->click();
  EXPECT_EQ(r->shotPoint(0), nullptr);
  EXPECT_EQ(kp.shotKeyPoints(0).count("a"), 0u);
  EXPECT_EQ(r->epipolarLine(1, 0), nullptr);
  // Checking it again gives a waiting point; hovering changes nothing.
  r->shotButton(0)->click();
  ASSERT_NE(r->shotPoint(0), nullptr);
  EXPECT_FALSE(r->shotSettled(0));
  manip(r->shotPoint(0)).hover();
  EXPECT_EQ(kp.shotKeyPoints(0).count("a"), 0u);

  // Rows die with the panel and leave the stored points; the clear button removes them.
  manip(r->shotPoint(0)).click(onImage(0, X));
  panel.reset();
  EXPECT_EQ(kp.shotKeyPoints(0).count("a"), 1u);
  EXPECT_EQ(kp.volumeKeyPoints().count("a"), 1u);
  EXPECT_TRUE(view.glView()->objects().empty());
  panel = std::make_unique<Panel>(nullptr, view, group, kp, window);
  // Even when every stored change rebuilds the panel at once, from inside the row's own handler.
  driver.signalParametersChanged.connect(panel.get(), [&] { panel->onSceneChanged(); });
  panel->row("a")->clearButton()->click();
  EXPECT_TRUE(panel->rows().empty());
  EXPECT_TRUE(view.glView()->objects().empty());
  EXPECT_TRUE(kp.volumeKeyPoints().empty());
  EXPECT_TRUE(kp.shotKeyPoints(0).empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(panel->rows().empty());
}

TEST_F(KeyPointPanelTest, HidingAndShowingFollowsTheFocusedShot) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  kp.setVolumeKeyPoint("a", Eigen::Vector3d(1, 2, 3));
  kp.setShotKeyPoint(0, "a", onImage(0, Eigen::Vector3d(1, 2, 3)));
  kp.setShotKeyPoint(1, "a", onImage(1, Eigen::Vector3d(1, 2, 3)));
  m_shots->setFocus(1);
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  Panel panel(nullptr, view, group, kp, window);
  Row* r = panel.row("a");
  EXPECT_FALSE(r->shotPoint(0)->visible());
  EXPECT_TRUE(r->shotPoint(1)->visible());
  EXPECT_TRUE(r->volumePoint()->visible());
  panel.visibilityButton()->click();
  EXPECT_EQ(panel.visibilityButton()->text(), "Show annotations");
  EXPECT_FALSE(r->shotPoint(1)->visible());
  EXPECT_FALSE(r->volumePoint()->visible());
  panel.visibilityButton()->click();
  EXPECT_EQ(panel.visibilityButton()->text(), "Hide annotations");
  m_shots->setFocus(0);
  EXPECT_TRUE(r->shotPoint(0)->visible());
  EXPECT_FALSE(r->shotPoint(1)->visible());

  // Reload forgets the key point and waits for it everywhere, starting at shot 0.
  m_shots->setFocus(1);
  r->reloadButton()->click();
  EXPECT_EQ(m_shots->focus(), 0);
  EXPECT_TRUE(kp.volumeKeyPoints().empty());
  for (int shot = 0; shot < 2; ++shot) {
    EXPECT_TRUE(kp.shotKeyPoints(shot).empty());
    ASSERT_NE(r->shotPoint(shot), nullptr);
    EXPECT_FALSE(r->shotSettled(shot));
    EXPECT_TRUE(r->shotPoint(shot)->manipulator()->placing());
  }
  ASSERT_NE(r->volumePoint(), nullptr);
  EXPECT_TRUE(r->volumePoint()->manipulator()->placing());
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
