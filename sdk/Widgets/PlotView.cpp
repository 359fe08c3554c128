#include "Widgets/PlotView.h"

#include "Lib/Tensor.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Tessarin {

void GlPlotView::setGrid(bool major, bool minor, bool, bool) {
  m_gridMajor = major;
  m_gridMinor = minor;
}

void GlPlotView::setLogarithmicAxes(int axes, bool forcePositive) {
  m_log = axes;
  m_forcePositive = forcePositive;
}

int GlPlotView::addPlot2d(std::vector<double> const& values, std::string const& style, bool scatter, bool autoRange) {
  std::vector<Eigen::Vector2d> points;
  for (std::size_t i = 0; i < values.size(); ++i) points.emplace_back(static_cast<double>(i), values[i]);
  return addPlot2d(std::move(points), style, scatter, autoRange);
}

int GlPlotView::addPlot2d(std::vector<Eigen::Vector2d> points, std::string const& style, bool, bool) {
  m_curves.push_back({m_nextId, std::move(points), style, true});
  return m_nextId++;
}

int GlPlotView::addPlot2d(Tensor<1> const& values, std::string const& style, bool scatter, bool autoRange) {
  double const* v = values.data();
  std::vector<double> copy(v, v ? v + values.bufferLength() : v);
  return addPlot2d(copy, style, scatter, autoRange);
}

int GlPlotView::addPlot2d(Tensor<1> const& x, Tensor<1> const& y, std::string const& style, bool scatter,
                          bool autoRange) {
  std::size_t const n = std::min(x.bufferLength(), y.bufferLength());
  std::vector<Eigen::Vector2d> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) points.emplace_back(x.data()[i], y.data()[i]);
  return addPlot2d(std::move(points), style, scatter, autoRange);
}

bool GlPlotView::addValuePlot2d(int id, double value) {
  for (auto& c : m_curves)
    if (c.id == id) {
      double const x = c.points.empty() ? 0.0 : c.points.back().x() + 1;
      c.points.emplace_back(x, value);
      return true;
    }
  return false;
}

void GlPlotView::removePlot(int id) { std::erase_if(m_curves, [id](Curve const& c) { return c.id == id; }); }

void GlPlotView::clear() { m_curves.clear(); }

GlPlotView::Curve const* GlPlotView::curve(int id) const {
  for (auto const& c : m_curves)
    if (c.id == id) return &c;
  return nullptr;
}

namespace {
QColor styleColor(std::string const& style) {
  for (char ch : style) switch (ch) {
      case 'r': return Qt::red;
      case 'g': return Qt::darkGreen;
      case 'b': return Qt::blue;
      case 'c': return Qt::cyan;
      case 'm': return Qt::magenta;
      case 'y': return Qt::darkYellow;
      case 'k': return Qt::black;
      case 'w': return Qt::white;
      default: break;
    }
  return Qt::black;
}
}  // namespace

void GlPlotView::paint(QPainter& painter, QRect const& area) const {
  painter.fillRect(area, Qt::white);
  bool const logX = m_log == LogX || m_log == LogXY, logY = m_log == LogY || m_log == LogXY;
  auto tx = [&](double v) { return logX ? std::log10(std::max(v + 1, 1e-300)) : v; };  // x = 0 is the first index
  auto ty = [&](double v) { return logY ? std::log10(std::max(v, 1e-300)) : v; };
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (auto const& c : m_curves) {
    if (!c.visible) continue;
    for (auto const& p : c.points) {
      if (logY && !(p.y() > 0)) continue;
      x0 = std::min(x0, tx(p.x()));
      x1 = std::max(x1, tx(p.x()));
      y0 = std::min(y0, ty(p.y()));
      y1 = std::max(y1, ty(p.y()));
    }
  }
  int const titleHeight = m_title.empty() ? 0 : 18;
  QRect plot = area.adjusted(40, 10 + titleHeight, -10, -30);
  painter.setPen(Qt::black);
  if (titleHeight)
    painter.drawText(QRect(area.left(), area.top() + 4, area.width(), titleHeight), Qt::AlignCenter,
                     QString::fromStdString(m_title));
  painter.drawRect(plot);
  painter.drawText(QRect(plot.left(), plot.bottom() + 5, plot.width(), 20), Qt::AlignCenter, QString::fromStdString(m_xLabel));
  painter.save();
  painter.translate(area.left() + 12, plot.center().y());
  painter.rotate(-90);
  painter.drawText(QRect(-plot.height() / 2, -10, plot.height(), 20), Qt::AlignCenter, QString::fromStdString(m_yLabel));
  painter.restore();
  if (m_gridMajor) {
    painter.setPen(QPen(QColor(220, 220, 220), 1, Qt::DotLine));
    for (int k = 1; k < 5; ++k) {
      int x = plot.left() + k * plot.width() / 5, y = plot.top() + k * plot.height() / 5;
      painter.drawLine(x, plot.top(), x, plot.bottom());
      painter.drawLine(plot.left(), y, plot.right(), y);
    }
  }
  if (x0 > x1 || y0 > y1) return;
  if (x1 - x0 < 1e-12) x1 = x0 + 1;
  if (y1 - y0 < 1e-12) y1 = y0 + 1;
  auto map = [&](Eigen::Vector2d const& p) {
    return QPointF(plot.left() + (tx(p.x()) - x0) / (x1 - x0) * plot.width(),
                   plot.bottom() - (ty(p.y()) - y0) / (y1 - y0) * plot.height());
  };
  painter.setRenderHint(QPainter::Antialiasing);
  for (auto const& c : m_curves) {
    if (!c.visible || c.points.empty()) continue;
    painter.setPen(QPen(styleColor(c.style), 1.5));
    bool const line = c.style.find('-') != std::string::npos;
    QPainterPath path;
    bool started = false;
    for (auto const& p : c.points) {
      if (logY && !(p.y() > 0)) continue;
      QPointF q = map(p);
      if (!line) painter.drawEllipse(q, 2, 2);
      if (!started) path.moveTo(q);
      else path.lineTo(q);
      started = true;
    }
    if (line) painter.drawPath(path);
  }
}

void GlPlotLegend::addLegend(std::string const& title, std::vector<std::pair<std::string, std::string>> const& entries) {
  m_title = title;
  m_entries = entries;
}

void GlPlotLegend::paint(QPainter& painter, QRect const& area) const {
  if (!m_visible || m_entries.empty()) return;
  int const h = 14 * (static_cast<int>(m_entries.size()) + 1) + 6;
  QRect box(area.right() - 150, area.top() + 12, 140, h);
  painter.fillRect(box, QColor(255, 255, 255, 220));
  painter.setPen(Qt::black);
  painter.drawRect(box);
  painter.drawText(box.left() + 4, box.top() + 13, QString::fromStdString(m_title));
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    int y = box.top() + 13 + 14 * static_cast<int>(i + 1);
    painter.setPen(styleColor(m_entries[i].second));
    painter.drawLine(box.left() + 4, y - 4, box.left() + 20, y - 4);
    painter.setPen(Qt::black);
    painter.drawText(box.left() + 24, y, QString::fromStdString(m_entries[i].first));
  }
}

PlotView::PlotView(std::unique_ptr<GlPlotView> plot, DisplayWidgetMulti*, bool legend, QWidget* parent)
    : QWidget(parent), m_plot(std::move(plot)) {
  if (!m_plot) m_plot = std::make_unique<GlPlotView>();
  if (legend) m_legend = std::make_unique<GlPlotLegend>();
  setMinimumSize(160, 120);
}

PlotView::~PlotView() = default;

void PlotView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  m_plot->paint(painter, rect());
  if (m_legend) m_legend->paint(painter, rect());
}

}  // namespace Tessarin
