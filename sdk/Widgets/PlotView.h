#pragma once
// 2-D curve plots. GlPlotView keeps its curves (the tests read them) and paints them, with title and axis
// labels, with QPainter;
// PlotView is the widget that shows one GlPlotView, optionally with a legend.
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

class QPainter;

namespace Tessarin {

class DisplayWidgetMulti;
template <int N>
class Tensor;

class GlPlotView {
public:
  enum LogarithmicAxes : int { NoLogAxes = 0, LogX = 1, LogXY = 2, LogY = 3 };
  struct Curve {
    int id;
    std::vector<Eigen::Vector2d> points;
    std::string style;  ///< colour letter and line kind: "r-", "b--", "g*"
    bool visible = true;
  };

  void setXLabel(std::string label) { m_xLabel = std::move(label); }
  void setYLabel(std::string label) { m_yLabel = std::move(label); }
  std::string const& xLabel() const { return m_xLabel; }
  std::string const& yLabel() const { return m_yLabel; }
  void setTitle(std::string title) { m_title = std::move(title); }
  std::string const& title() const { return m_title; }
  void setGrid(bool major, bool minor, bool x, bool y);
  bool grid() const { return m_gridMajor; }
  /// `axes` a LogarithmicAxes value; `forcePositive` drops values that are not positive on a log axis.
  void setLogarithmicAxes(int axes, bool forcePositive);
  int logarithmicAxes() const { return m_log; }

  /// A curve of the values at x = 0, 1, ...; returns its id. `scatter`: points instead of a line.
  int addPlot2d(std::vector<double> const& values, std::string const& style, bool scatter, bool autoRange);
  int addPlot2d(std::vector<Eigen::Vector2d> points, std::string const& style, bool scatter, bool autoRange);
  /// Curves from tensors: the values over 0, 1, ...; or y over x, as long as the shorter of the two.
  int addPlot2d(Tensor<1> const& values, std::string const& style, bool scatter, bool autoRange);
  int addPlot2d(Tensor<1> const& x, Tensor<1> const& y, std::string const& style, bool scatter, bool autoRange);
  /// Appends a value at the next x; false for an unknown id.
  bool addValuePlot2d(int id, double value);
  void removePlot(int id);
  void clear();
  std::vector<Curve> const& curves() const { return m_curves; }
  Curve const* curve(int id) const;

  void paint(QPainter& painter, QRect const& area) const;

private:
  std::vector<Curve> m_curves;
  int m_nextId = 0;
  std::string m_xLabel, m_yLabel, m_title;
  bool m_gridMajor = false, m_gridMinor = false;
  int m_log = NoLogAxes;
  bool m_forcePositive = false;
};

class GlPlotLegend {
public:
  void addLegend(std::string const& title, std::vector<std::pair<std::string, std::string>> const& entries);
  std::string const& title() const { return m_title; }
  std::vector<std::pair<std::string, std::string>> const& entries() const { return m_entries; }
  void setVisible(bool v) { m_visible = v; }
  bool visible() const { return m_visible; }
  void paint(QPainter& painter, QRect const& area) const;

private:
  std::string m_title;
  std::vector<std::pair<std::string, std::string>> m_entries;
  bool m_visible = true;
};

class PlotView : public QWidget {
public:
  PlotView(std::unique_ptr<GlPlotView> plot, DisplayWidgetMulti* display, bool legend, QWidget* parent = nullptr);
  ~PlotView() override;
  GlPlotView* plot() const { return m_plot.get(); }
  GlPlotLegend* legend() const { return m_legend.get(); }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  std::unique_ptr<GlPlotView> m_plot;
  std::unique_ptr<GlPlotLegend> m_legend;
};

}  // namespace Tessarin
