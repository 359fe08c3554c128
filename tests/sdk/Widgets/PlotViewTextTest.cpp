// A plot's title and y label as the paint engine receives them: each drawn whole and inside the plot at
// widths from a plot beside three others to a wide one, a word wider than the plot broken inside it.
#include <gtest/gtest.h>

#include <QFontMetrics>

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

}  // namespace
}  // namespace Tessarin
