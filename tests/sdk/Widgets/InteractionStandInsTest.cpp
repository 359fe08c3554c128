// Manipulators, the annotation model and the view action map: what the registration panels build on.
#include <gtest/gtest.h>

#include <functional>

#include "GL/GlObject.h"
#include "QtTestApp.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Manipulators.h"
#include "Widgets/Views.h"

namespace Tessarin {
namespace {

// Notes each event together with the button state at the moment of the call. The state has to be
// read inside the callback, because the manipulator resets it once its listeners have been told.
struct Recorder : ManipulatorListener {
  std::vector<std::pair<int, int>> events;  // kind, button state
  std::function<void()> onEvent;
  void onManipulatorEvent(Manipulator* m, void* e) override {
    events.emplace_back(static_cast<Manipulator::Event*>(e)->kind, m->buttonState());
    // Must stay the last step: the callback may delete the manipulator, after which m can no
    // longer be used.
    if (onEvent) onEvent();
  }
};

TEST(PointBasedAnnotationManipulator, PlacesPointsUntilTheAnnotationIsComplete) {
  struct Case {
    std::unique_ptr<GlPointBasedAnnotation> annotation;
    int clicks;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<GlPoint>(), 1});
  cases.push_back({std::make_unique<GlLine>(), 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.annotation->typeName());
    AnnotationModel model;
    std::unique_ptr<Manipulator> m(model.createDefaultManipulator(c.annotation.get()));
    // Stops the test before the unchecked cast on the next line if the model made another kind of
    // manipulator.
    ASSERT_NE(dynamic_cast<PointBasedAnnotationManipulator*>(m.get()), nullptr);
    auto& p = static_cast<PointBasedAnnotationManipulator&>(*m);
    Recorder r;
    p.addListener(&r);
    p.setOptions(Manipulator::AllOptions);
    p.setPlacing(true, 0);
    // The clicks land at x = 1, 2 and so on, so the last point placed has x equal to the number of
    // clicks.
    for (int i = 0; i < c.clicks; ++i) EXPECT_TRUE(p.click(Eigen::Vector3d(i + 1, 2, 3)));
    EXPECT_FALSE(p.placing());
    ASSERT_EQ(c.annotation->points().size(), std::size_t(c.clicks));
    EXPECT_EQ(c.annotation->points().back(), Eigen::Vector3d(c.clicks, 2, 3));
    // One "placed" per click, then the release that ends the placement.
    ASSERT_EQ(r.events.size(), std::size_t(c.clicks + 1));
    // The left button marks a finished placement. A removal request is also a release, but with
    // the right button, so a listener has to look at both values.
    EXPECT_EQ(r.events.back(), std::make_pair(int(Manipulator::Released), int(Manipulator::LeftButton)));
    // Out of placing mode a click moves the nearest point.
    r.events.clear();
    // For the line, with points at x = 1 and x = 2, the click at 1.2 is 0.2 from the first and 0.8
    // from the second, so the first one moves.
    EXPECT_TRUE(p.click(Eigen::Vector3d(1.2, 2, 3)));
    EXPECT_EQ(c.annotation->points().front(), Eigen::Vector3d(1.2, 2, 3));
    EXPECT_EQ(r.events.front().first, int(Manipulator::Resized));
  }
}

TEST(PointBasedAnnotationManipulator, RemovalGestureAndForbiddenEdits) {
  GlPoint point(Eigen::Vector3d(1, 1, 1));
  PointBasedAnnotationManipulator m(point);
  Recorder r;
  m.addListener(&r);
  EXPECT_FALSE(m.click(Eigen::Vector3d::Zero())) << "no option bits: no edits";
  EXPECT_TRUE(r.events.empty());
  // Asking for removal works without any option bits, unlike the click above. It only tells the
  // listeners: the annotation itself still has its point afterwards.
  m.requestRemoval();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], std::make_pair(int(Manipulator::Released), int(Manipulator::RightButton)));
  EXPECT_EQ(m.buttonState(), Manipulator::NoButton) << "the button state holds only while listeners are told";
  EXPECT_EQ(point.points().front(), Eigen::Vector3d(1, 1, 1));
}

TEST(PointBasedAnnotationManipulator, ListenerMayDeleteTheManipulatorWhileTold) {
  auto* point = new GlPoint;
  auto object = std::make_unique<InteractiveObject>(point, new PointBasedAnnotationManipulator(*point), true);
  auto* m = static_cast<PointBasedAnnotationManipulator*>(object->manipulator());
  m->setOptions(Manipulator::AllOptions);
  m->setPlacing(true);
  Recorder r, later;
  // Destroys the object, and the manipulator with it, in the middle of the manipulator's own
  // notification.
  r.onEvent = [&] { object.reset(); };
  m->addListener(&r);
  // Registered second, so it would be told after the deletion. It must hear nothing, which shows
  // that the notification stops once the manipulator is gone.
  m->addListener(&later);
  m->click(Eigen::Vector3d(1, 2, 3));  // must not touch the deleted manipulator
  EXPECT_EQ(object, nullptr);
  // A single click completes a point and would normally send two events, placed and released. Only
  // the first can arrive here.
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(later.events.empty());
}

TEST(MeshManipulator, RotatesAboutTheGizmoCentreAndTranslates) {
  GlBox box;
  // The centre is in the object's own coordinates. With the matrix below, which shifts by 5 in y,
  // it lies at (1, 5, 0) in the world.
  box.setCenter(Eigen::Vector3d(1, 0, 0));
  Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
  start.block<3, 1>(0, 3) = Eigen::Vector3d(0, 5, 0);
  box.setMatrix(start);
  MeshManipulator m(box);
  Recorder r;
  m.addListener(&r);
  m.drag(Eigen::Vector3d(1, 0, 0));
  EXPECT_TRUE(r.events.empty()) << "mode none moves nothing";
  // In mode 2 the drag vector holds angles in radians, here a quarter turn about z.
  m.setMode(2);
  m.drag(Eigen::Vector3d(0, 0, M_PI / 2));
  // The gizmo centre (1, 5, 0) stays; the origin of the object, (0, 5, 0), turns to (1, 4, 0).
  Eigen::Vector3d const c = (box.matrix() * Eigen::Vector4d(1, 0, 0, 1)).head<3>();
  // Seen from the centre the origin lies at (-1, 0, 0). The quarter turn takes that to (0, -1, 0),
  // which added to (1, 5, 0) gives (1, 4, 0).
  Eigen::Vector3d const o = (box.matrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
  EXPECT_NEAR((c - Eigen::Vector3d(1, 5, 0)).norm(), 0, 1e-12);
  EXPECT_NEAR((o - Eigen::Vector3d(1, 4, 0)).norm(), 0, 1e-12);
  // In mode 1 the same call reads the vector as a shift, so the z entry of the matrix goes from 0
  // to 2.
  m.setMode(1);
  m.drag(Eigen::Vector3d(0, 0, 2));
  EXPECT_NEAR(box.matrix()(2, 3), 2, 1e-12);
  // One event for each drag that had an effect; the first drag, made before a mode was set, is not
  // among them.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].first, int(Manipulator::Rotated));
  EXPECT_EQ(r.events[1].first, int(Manipulator::Moved));
}

TEST(AnnotationModel, KeepsAnnotationsPerDataAndDropsThemWithTheData) {
  ::Tessarin::Test::qtApp();
  MainWindowBase window;
  auto& model = window.annotationModel();
  GlLine line;
  GlBox box;
  std::unique_ptr<Manipulator> none(model.createDefaultManipulator(&box));
  EXPECT_EQ(none, nullptr) << "boxes have their own manipulators";
  std::unique_ptr<Manipulator> lineManipulator(model.createDefaultManipulator(&line));
  EXPECT_NE(lineManipulator, nullptr);

  Data* a = window.dataModel().add(std::make_unique<SharedImageSet>(), "a");
  Data* b = window.dataModel().add(std::make_unique<SharedImageSet>(), "b");
  // The annotations are added in the order a, b, a, so the list for the first data item must both
  // skip the foreign one and keep the order of adding.
  GlObject* pa1 = model.addAnnotation(a, std::make_unique<GlPoint>());
  GlObject* pb = model.addAnnotation(b, std::make_unique<GlPoint>());
  GlObject* pa2 = model.addAnnotation(a, std::make_unique<GlLine>());
  EXPECT_EQ(model.getAnnotations(a, true), (std::vector<GlObject*>{pa1, pa2}));
  EXPECT_EQ(model.dataOf(pb), b);
  EXPECT_TRUE(model.removeAnnotation(pa1));
  // A second removal finds nothing and says so by its result.
  EXPECT_FALSE(model.removeAnnotation(pa1));
  // Only the data model is told. The annotation model has to follow by itself, dropping what
  // belonged to this item and keeping the rest.
  window.dataModel().remove(a);
  EXPECT_TRUE(model.getAnnotations(a, true).empty());
  EXPECT_EQ(model.getAnnotations(b, true), std::vector<GlObject*>{pb});
}

TEST(ViewActionMap, MatchesButtonAndExactModifiers) {
  ::Tessarin::Test::qtApp();
  ImageView2D view;
  // Makes the base class's matching and context menu helpers callable from the test, so that no
  // mouse events have to be sent.
  struct Probe : ViewInteraction {
    using ViewInteraction::ViewInteraction;
    bool sceneEvent(QEvent*) override { return false; }
    bool match(int t, Qt::MouseButton b, Qt::KeyboardModifiers m) const { return matchMappedActions(t, b, m); }
    void menu() { openContextMenu(QPoint(3, 4), QPoint(3, 4), Qt::NoModifier); }
  } probe(view);
  struct Case {
    int type;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    bool expected;
  };
  // Type 6 goes with the left button, type 0 with the right and the middle one. Holding Control
  // breaks a match, while the keypad modifier, which only tells where a key sits, is ignored.
  for (Case c : {Case{6, Qt::LeftButton, Qt::NoModifier, true}, Case{6, Qt::LeftButton, Qt::ControlModifier, false},
                 Case{0, Qt::LeftButton, Qt::NoModifier, false}, Case{0, Qt::RightButton, Qt::NoModifier, true},
                 Case{0, Qt::MiddleButton, Qt::NoModifier, true}, Case{0, Qt::RightButton, Qt::ControlModifier, false},
                 Case{6, Qt::LeftButton, Qt::KeypadModifier, true}})
    EXPECT_EQ(probe.match(c.type, c.button, c.modifiers), c.expected) << c.type << " " << c.button << " " << c.modifiers;
  view.actionMap().unbind(ViewActionRotate);
  // The same query matched before the action was unbound.
  EXPECT_FALSE(probe.match(6, Qt::LeftButton, Qt::NoModifier));

  std::vector<QPoint> asked;
  auto conn = view.signalContextMenu.connect(nullptr, [&](QPoint p) { asked.push_back(p); });
  probe.menu();
  EXPECT_EQ(asked, std::vector<QPoint>{QPoint(3, 4)});
  // The slot writes to a local vector that is destroyed before the view, so the connection is cut
  // while both still exist.
  conn->disconnect();
}

}  // namespace
}  // namespace Tessarin
