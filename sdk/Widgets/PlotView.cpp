#include "Widgets/PlotView.h"

#include "Lib/Tensor.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tessarin {

namespace {
/// `text` in lines no wider than `width`, broken between words (with `inWords`, inside a word wider than a
/// line, else such a word ends in an ellipsis); past `maxLines` the last line ends in an ellipsis.
std::vector<QString> wrappedLines(QString const& text, QFont const& font, int width, int maxLines, bool inWords) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(inWords ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::WordWrap);
  layout.setTextOption(option);
  std::vector<QString> lines;
  int rest = -1;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (int(lines.size()) == maxLines) {
      rest = line.textStart();
      break;
    }
    lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  QFontMetrics const metrics(font);
  if (rest >= 0 && !lines.empty()) lines.back() += " " + text.mid(rest).trimmed();
  for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideRight, width);
  return lines;
}
}  // namespace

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
  // The title goes on as many lines as the plot's width needs, in a smaller font (down to 70 %) when they
  // would leave the box less than a third of the plot's height; only past that its end is elided. The y label
  // goes on up to two lines beside the axis. Centred on one line, a long title lost both ends in a narrow plot.
  QFontMetrics const metrics = painter.fontMetrics();
  int const lineHeight = metrics.height();
  int const titleWidth = std::max(area.width() - 8, 1);
  int const titleRoom = std::max(area.height() - 40 - std::max(24, area.height() / 3), 1);
  QFont const font = painter.font();
  QFont titleFont = font;
  std::vector<QString> title;
  int titleLine = lineHeight;
  for (double scale : {1.0, 0.9, 0.8, 0.7}) {
    if (m_title.empty()) break;
    titleFont = font;
    if (font.pointSizeF() > 0) titleFont.setPointSizeF(font.pointSizeF() * scale);
    else titleFont.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * scale))));
    titleLine = std::max(QFontMetrics(titleFont).height(), 1);
    bool const last = scale < 0.75;
    title = wrappedLines(QString::fromStdString(m_title), titleFont, titleWidth,
                         last ? std::max(1, titleRoom / titleLine) : std::numeric_limits<int>::max(), true);
    if (last || int(title.size()) * titleLine <= titleRoom) break;
  }
  int const titleHeight = title.empty() ? 0 : int(title.size()) * titleLine + 2;
  QRect plot = area.adjusted(40, 10 + titleHeight, -10, -30);
  painter.setPen(Qt::black);
  painter.setFont(titleFont);
  for (std::size_t i = 0; i < title.size(); ++i)
    painter.drawText(QRect(area.left() + 4, area.top() + 4 + int(i) * titleLine, titleWidth, titleLine),
                     Qt::AlignHCenter | Qt::AlignVCenter, title[i]);
  painter.setFont(font);
  std::vector<QString> const yLabel =
      m_yLabel.empty() ? std::vector<QString>()
                       : wrappedLines(QString::fromStdString(m_yLabel), font, std::max(plot.height(), 1), 2, false);
  // The box leaves the y label's lines their room.
  plot.setLeft(std::max(plot.left(), area.left() + int(yLabel.size()) * lineHeight + 6));
  painter.drawRect(plot);
  painter.drawText(QRect(plot.left(), plot.bottom() + 5, plot.width(), 20), Qt::AlignCenter,
                   metrics.elidedText(QString::fromStdString(m_xLabel), Qt::ElideRight, plot.width()));
  if (!yLabel.empty()) {
    // Turned a quarter to the left, the lines' down points at the plot; they sit centred in the margin.
    int const margin = plot.left() - area.left() - 2;
    int const first = std::max(0, (margin - int(yLabel.size()) * lineHeight) / 2);
    painter.save();
    painter.translate(area.left(), plot.center().y());
    painter.rotate(-90);
    for (std::size_t i = 0; i < yLabel.size(); ++i)
      painter.drawText(QRect(-plot.height() / 2, first + int(i) * lineHeight, plot.height(), lineHeight),
                       Qt::AlignHCenter | Qt::AlignVCenter, yLabel[i]);
    painter.restore();
  }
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
