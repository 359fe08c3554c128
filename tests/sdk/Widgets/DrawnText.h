#pragma once
// The text a widget paints, as the paint engine receives it: each run's string and its box in the widget's
// pixels (the painter's transform applied). A test reads from it whether a label is drawn whole and inside the
// widget, which a picture cannot tell once the widget's edge has cut it off.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tessarin::Test {

struct DrawnRun {
  QString text;
  QRectF box;  ///< from the run's left end at its ascent to its right end at its descent
};

class DrawnTextRecorder : public QPaintDevice {
public:
  DrawnTextRecorder(int width, int height) : m_width(width), m_height(height) {}

  /// What `widget` paints at its present size.
  static std::vector<DrawnRun> of(QWidget& widget) {
    DrawnTextRecorder recorder(widget.width(), widget.height());
    widget.render(&recorder, QPoint(), QRegion(), QWidget::DrawChildren);
    return recorder.m_engine.runs;
  }

  QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return m_width;
      case PdmHeight: return m_height;
      case PdmWidthMM: return m_width * 254 / 960;
      case PdmHeightMM: return m_height * 254 / 960;
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
      default: return 0;
    }
  }

private:
  struct Engine : QPaintEngine {
    Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(QPaintEngineState const& state) override {
      if (state.state() & QPaintEngine::DirtyTransform) transform = state.transform();
    }
    void drawPixmap(QRectF const&, QPixmap const&, QRectF const&) override {}
    // Shapes are not recorded; Qt's defaults for polygons call each other for ever (lines with real end points
    // come here).
    void drawPolygon(QPointF const*, int, PolygonDrawMode) override {}
    void drawPolygon(QPoint const*, int, PolygonDrawMode) override {}
    void drawPath(QPainterPath const&) override {}
    void drawTextItem(QPointF const& p, QTextItem const& item) override {
      QRectF const local(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent());
      runs.push_back({item.text(), transform.mapRect(local)});
    }
    Type type() const override { return QPaintEngine::User; }
    QTransform transform;
    std::vector<DrawnRun> runs;
  };
  mutable Engine m_engine;
  int m_width, m_height;
};

/// The numbers a plot wrote along its axes: runs that read as numbers, the x axis's in the lowest row that
/// holds at least two of them (left to right), the y axis's in the column of the most right edges alike (bottom
/// to top).
struct AxisNumbers {
  std::vector<DrawnRun> x, y;
};
inline AxisNumbers axisNumbers(std::vector<DrawnRun> const& runs) {
  std::vector<DrawnRun> numbers;
  for (DrawnRun const& r : runs) {
    bool ok = false;
    r.text.trimmed().toDouble(&ok);
    if (ok) numbers.push_back(r);
  }
  AxisNumbers out;
  for (DrawnRun const& n : numbers) {
    std::vector<DrawnRun> row, column;
    for (DrawnRun const& m : numbers) {
      if (std::abs(m.box.top() - n.box.top()) < 0.5) row.push_back(m);
      if (std::abs(m.box.right() - n.box.right()) < 1.5 && std::abs(m.box.top() - n.box.top()) >= 0.5) column.push_back(m);
    }
    if (row.size() >= 2 && (out.x.empty() || row.front().box.top() > out.x.front().box.top())) out.x = row;
    column.push_back(n);
    if (column.size() > out.y.size()) out.y = column;
  }
  std::sort(out.x.begin(), out.x.end(), [](DrawnRun const& a, DrawnRun const& b) { return a.box.left() < b.box.left(); });
  std::sort(out.y.begin(), out.y.end(), [](DrawnRun const& a, DrawnRun const& b) { return a.box.top() > b.box.top(); });
  return out;
}

}  // namespace Tessarin::Test
