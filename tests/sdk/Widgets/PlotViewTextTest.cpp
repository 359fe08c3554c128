// A plot's title and y label as the paint engine receives them: each drawn whole and inside the plot at
// widths from a plot beside three others to a wide one, a word wider than the plot broken inside it.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include <algorithm>
#include <cmath>

#include "Widgets/PlotView.h"
#include "sdk/Widgets/DrawnText.h"
#include "sdk/Widgets/QtTestApp.h"

namespace Tessarin {
namespace {

/// The runs that spell `text` out (blanks aside) from the first run on; the count taken, 0 when they do not.
std::size_t spelling(std::vector<::Tessarin::Test::DrawnRun> const& runs, std::size_t from, QString text) {
  text.remove(' ');
  QString spelt;
  std::size_t i = from;
  for (; i < runs.size() && spelt != text; ++i) {
    QString const part = QString(runs[i].text).remove(' ');
    if (part.isEmpty() || !text.startsWith(spelt + part)) return 0;
    spelt += part;
  }
  return spelt == text ? i - from : 0;
}

TEST(PlotViewText, TitlesAreDrawnWholeInsideThePlot) {
  ::Tessarin::Test::qtApp();
  struct Case {
    char const* title;
    int width, height;
    std::size_t lines;  ///< 0: more than one, as the font needs
  };
  char const* const key = "Position deviation (red = source, green = detector, solid = in-plane, dots = out-of-plane)";
  for (Case const& c : {Case{key, 160, 188, 0}, Case{key, 900, 188, 1},
                        Case{"Reprojectionerrorsquaredpixelsperframe", 160, 188, 0}, Case{"Cost", 160, 120, 1}}) {
    SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(c.width));
    PlotView view(nullptr, nullptr, false);
    view.resize(c.width, c.height);
    view.plot()->setTitle(c.title);
    view.plot()->addPlot2d(std::vector<double>{1, 3, 2}, "r-", false, true);
    std::vector<::Tessarin::Test::DrawnRun> const runs = ::Tessarin::Test::DrawnTextRecorder::of(view);
    std::size_t const lines = spelling(runs, 0, c.title);
    ASSERT_GT(lines, 0u) << "the title is not drawn whole";
    if (c.lines) EXPECT_EQ(lines, c.lines);
    else EXPECT_GT(lines, 1u);
    for (std::size_t i = 0; i < lines; ++i)
      EXPECT_TRUE(QRectF(0, 0, c.width, c.height).contains(runs[i].box))
          << runs[i].text.toStdString() << " at x " << runs[i].box.left() << " .. " << runs[i].box.right();
  }
}

// The y label stands turned beside the axis: on one line when the plot is tall enough, else on two side by
// side, whole and inside the plot.
TEST(PlotViewText, TheYLabelStaysBesideTheAxis) {
  ::Tessarin::Test::qtApp();
  for (int height : {300, 140}) {
    SCOPED_TRACE(height);
    PlotView view(nullptr, nullptr, false);
    view.resize(200, height);
    view.plot()->setYLabel("Deviation in mm");
    view.plot()->addPlot2d(std::vector<double>{1, 3, 2}, "r-", false, true);
    std::vector<::Tessarin::Test::DrawnRun> const runs = ::Tessarin::Test::DrawnTextRecorder::of(view);
    std::size_t first = 0, lines = 0;
    for (; first < runs.size() && !lines; ++first) lines = spelling(runs, first, "Deviation in mm");
    ASSERT_GT(lines, 0u) << "the y label is not drawn whole";
    EXPECT_EQ(lines, height > 200 ? 1u : 2u);
    for (std::size_t i = first - 1; i < first - 1 + lines; ++i)
      EXPECT_TRUE(QRectF(0, 0, 200, height).contains(runs[i].box)) << runs[i].text.toStdString();
    if (lines == 2) {
      EXPECT_LE(runs[first - 1].box.right(), runs[first].box.left()) << "the lines overlap";
    }
  }
}

// The numbers of both axes, at the sizes a plot gets (the calibration's beside two other views at 1280 x 800 is
// about 400 x 150, the smallest 160 x 120): at least two per axis, inside the plot, apart from each other,
// rising along their axis, and within the data's range (frames 0 .. 11; deviations 0.2 .. 1.4 mm, or 1e-3 .. 10 on
// a logarithmic y axis).
TEST(PlotViewText, BothAxesShowTheirNumbersAtEverySize) {
  ::Tessarin::Test::qtApp();
  struct Case {
    int width, height;
    bool log;
  };
  for (Case const& c : {Case{160, 120, false}, Case{400, 150, false}, Case{1400, 150, false}, Case{300, 400, false},
                        Case{160, 120, true}, Case{500, 200, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.log ? " log" : ""));
    PlotView view(nullptr, nullptr, false);
    view.resize(c.width, c.height);
    view.plot()->setTitle("Position deviation (red = source, green = detector, solid = in-plane, dots = out-of-plane)");
    view.plot()->setXLabel("Frame");
    view.plot()->setYLabel("Deviation in mm");
    std::vector<double> values;
    for (int f = 0; f < 12; ++f) values.push_back(c.log ? std::pow(10.0, -3 + 4.0 * f / 11) : 0.2 + 0.1 * (f % 13) * 12 / 11.0);
    if (c.log) view.plot()->setLogarithmicAxes(GlPlotView::LogY, false);
    view.plot()->addPlot2d(values, "r-", false, true);
    double const lo = *std::min_element(values.begin(), values.end()), hi = *std::max_element(values.begin(), values.end());
    ::Tessarin::Test::AxisNumbers const n = ::Tessarin::Test::axisNumbers(::Tessarin::Test::DrawnTextRecorder::of(view));
    QRectF const inside(0, 0, c.width, c.height);
    ASSERT_GE(n.x.size(), 2u) << "the x axis has no numbers";
    ASSERT_GE(n.y.size(), 2u) << "the y axis has no numbers";
    for (std::size_t i = 0; i < n.x.size(); ++i) {
      double const v = n.x[i].text.toDouble();
      EXPECT_TRUE(inside.contains(n.x[i].box)) << n.x[i].text.toStdString();
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 11);
      if (i > 0) {
        EXPECT_GT(v, n.x[i - 1].text.toDouble()) << "x numbers rise to the right";
        EXPECT_LE(n.x[i - 1].box.right(), n.x[i].box.left()) << "x numbers overlap";
      }
    }
    for (std::size_t i = 0; i < n.y.size(); ++i) {
      double const v = n.y[i].text.toDouble();
      EXPECT_TRUE(inside.contains(n.y[i].box)) << n.y[i].text.toStdString();
      EXPECT_GE(v, lo * (1 - 1e-9));
      EXPECT_LE(v, hi * (1 + 1e-9));
      if (i > 0) {
        EXPECT_GT(v, n.y[i - 1].text.toDouble()) << "y numbers rise upwards";
        EXPECT_LE(n.y[i].box.bottom(), n.y[i - 1].box.top()) << "y numbers overlap";
      }
    }
    // The y numbers stand left of the x axis's first number, beside the box, not over the curve's area.
    EXPECT_LE(n.y.front().box.right(), n.x.front().box.center().x() + 1);
  }
}

}  // namespace
}  // namespace Tessarin
