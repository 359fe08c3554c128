#pragma once
// The text a widget paints, as the paint engine receives it: each run's string and its box in the widget's
// pixels (the painter's transform applied). A test reads from it whether a label is drawn whole and inside the
// widget, which a picture cannot tell once the widget's edge has cut it off.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <QWidget>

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

}  // namespace Tessarin::Test
