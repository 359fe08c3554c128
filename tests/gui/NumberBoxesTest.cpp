// The number boxes outside the algorithm panels as a user types into them: the 2-D view's level, window and
// opacity, the mask editor's box, the 3-D view's slice opacity, a settings page's real-valued key. Each takes a number typed in any notation whole
// when it is in the box's range and refuses the rest with the reason, keeping its value; a plain spin box cut
// "1e5" down to 15 and dropped "3e-2" silently.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QStatusBar>
#include <QtTest/QTest>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "Core/Properties.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MaskEditor.h"
#include "Lib/MemImage.h"
#include "Widgets/MaskEditorController.h"
#include "Widgets/PropertiesWidget.h"
#include "Widgets/TypedSpinBox.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/WorkstationFixture.h"

namespace Tessarin::CT::GuiTest {
namespace {

class NoDisplay : public GUI::DisplayBase {
public:
  void update() override {}
};

class NumberBoxesTest : public WorkstationFixture {
protected:
  /// Shows `widget` as the active window, selects the box's text, types as a user does and tabs away.
  void typeAndTab(QWidget& widget, QAbstractSpinBox& box, QString const& text) {
    widget.show();
    widget.activateWindow();
    QApplication::setActiveWindow(&widget);
    box.setFocus(Qt::MouseFocusReason);
    box.selectAll();
    QTest::keyClicks(&box, text);
    QTest::keyClick(&box, Qt::Key_Tab);
    processEvents();
  }
  std::string status() const { return m_window->statusBar()->currentMessage().toStdString(); }
};

/// A box under test: the widget that holds it, its name, its range, and where its value goes.
struct Box {
  std::string name;
  QWidget* widget;
  double lo, hi;
  std::function<double()> stored;
};

TEST_F(NumberBoxesTest, TypedNumbersArriveWholeOrAreRefusedWithTheReason) {
  // The 2-D view's options.
  DisplayOptions2d options2d;
  options2d.p_level.setValue(40);
  options2d.p_window.setValue(400);
  options2d.p_alpha.setValue(0.5);
  DisplayOptions2dWidget view2d(nullptr, nullptr);
  view2d.setOptions(&options2d, nullptr);
  // The mask editor, with a box on the focus frame.
  SharedImageSet frames;
  for (int i = 0; i < 2; ++i)
    frames.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 1))));
  MaskEditor maskEditor(&frames);
  MaskEditorController mask(&maskEditor);
  mask.init();
  mask.typeBox()->setCurrentIndex(1);
  auto maskMax = [&maskEditor] {
    Properties p;
    maskEditor.configuration(&p);
    Eigen::Vector3d hi(0, 0, 0);
    p.param("max", hi);
    return hi.x();
  };
  // The 3-D view's options of a set of projections.
  auto projections = GuiTest::projections(2);
  InteractiveView view3d(std::make_unique<GlVolumeView>());
  NoDisplay display;
  ConeBeamDataDisplayHandler handler;
  handler.show(projections.get(), view3d);
  std::unique_ptr<QWidget> options3dWidget(handler.createDisplayOptionsWidget(projections.get(), display, view3d));
  ASSERT_NE(options3dWidget, nullptr);
  ConeBeamDisplayOptions& options3d = ConeBeamDisplayOptions::getOrCreate(projections->components());
  // A settings page's real-valued key, which was a line edit storing whatever text was typed.
  Properties settings;
  settings.setParam("scale", 2.5);
  settings.setParamType("scale", PropertiesDetail::Double);
  settings.setParam("label", std::string("run"));  // where Tab goes next
  PropertiesWidget settingsPage(&settings);
  auto scale = [&settingsPage] {
    Properties written;
    settingsPage.writeProperties(&written);
    double v = std::nan("");
    written.param("scale", v);
    return v;
  };

  Box const boxes[] = {
      {"level", &view2d, -1e9, 1e9, [&] { return options2d.p_level.value(); }},
      {"window", &view2d, 0, 1e9, [&] { return options2d.p_window.value(); }},
      {"opacity", &view2d, 0, 1, [&] { return options2d.p_alpha.value(); }},
      {"maxX", &mask, -1, 2, maskMax},
      {"sliceOpacity", options3dWidget.get(), 0, 1, [&] { return options3d.sliceOpacity.value(); }},
      {"scale", &settingsPage, -1e300, 1e300, scale},
  };
  struct Typed {
    char const* text;
    double value;       ///< the number the text means; NaN: none
    char const* reason; ///< why it is refused when it is no number
  };
  double const none = std::nan("");
  Typed const typed[] = {
      {"1.4", 1.4, ""}, {"-0.75", -0.75, ""}, {"3e-2", 0.03, ""}, {"1e5", 1e5, ""}, {"abc", none, "is not a number"}};

  for (Box const& b : boxes) {
    auto* box = b.name == "scale" ? qobject_cast<QAbstractSpinBox*>(settingsPage.editor("scale"))
                                  : b.widget->findChild<QAbstractSpinBox*>(QString::fromStdString(b.name));
    ASSERT_NE(box, nullptr) << b.name << ": no number box";
    for (Typed const& t : typed) {
      SCOPED_TRACE(b.name + " typed \"" + t.text + "\"");
      m_window->statusBar()->clearMessage();
      double const old = b.stored();
      QString const oldText = box->text();
      typeAndTab(*b.widget, *box, t.text);
      bool const taken = !std::isnan(t.value) && t.value >= b.lo && t.value <= b.hi;
      if (taken) {
        EXPECT_EQ(b.stored(), t.value) << "the number arrives whole";
        EXPECT_EQ(box->property("value").toDouble(), t.value);
        EXPECT_EQ(status().find("is not"), std::string::npos) << status();
        continue;
      }
      EXPECT_EQ(b.stored(), old) << "a refused edit keeps the value";
      EXPECT_EQ(box->text(), oldText);
      std::string const reason = std::isnan(t.value) ? t.reason : "is outside";
      EXPECT_NE(status().find(std::string("\"") + t.text + "\" " + reason), std::string::npos)
          << "the status bar says why: " << status();
      auto const* typedBox = dynamic_cast<TypedSpinBox<QDoubleSpinBox> const*>(box);
      if (!typedBox) {
        ADD_FAILURE() << "not a number box";
        continue;
      }
      EXPECT_NE(typedBox->refusal().find(reason), std::string::npos) << typedBox->refusal();
    }
  }
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
