#include "Widgets/PlotView.h"

#include "Lib/Tensor.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <functional>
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

namespace {
/// A tick of an axis: where it stands (in the plotted units, log10 on a logarithmic axis) and its number.
struct Tick {
  double at;
  QString label;
};

/// The number of a tick `step` apart from the next: as many decimals as the step needs, exponents for very
/// large and very small numbers.
QString tickLabel(double v, double step) {
  if (std::abs(v) < std::abs(step) * 1e-9) return "0";
  if (std::abs(v) >= 1e5 || std::abs(v) < 1e-3 || !(step > 0)) return QString::number(v, 'g', 3);
  int const decimals = std::clamp(int(-std::floor(std::log10(step) + 1e-9)), 0, 6);
  return QString::number(v, 'f', decimals);
}

/// Ticks at 1, 2 or 5 times a power of ten inside the values [lo, hi], at most `most` of them; `place` gives
/// where a value stands on the axis (NaN: not shown).
std::vector<Tick> linearTicks(double lo, double hi, int most, std::function<double(double)> const& place) {
  std::vector<Tick> ticks;
  if (!(hi > lo) || most < 1) return ticks;
  double const raw = (hi - lo) / most;
  double step = std::pow(10.0, std::floor(std::log10(raw)));
  std::vector<Tick> finer;
  for (int guard = 0; guard < 64; ++guard) {
    double const first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
    std::vector<Tick> at;
    if (last - first + 1 <= std::max(most, 2) + 2)
      for (double k = first; k <= last; ++k)
        if (double const t = place(k * step); std::isfinite(t)) at.push_back({t, tickLabel(k * step, step)});
    if (last - first + 1 <= most) {
      // A step that leaves one number only: the ends of the finer one before it, so the axis has a scale.
      if (at.size() < 2 && finer.size() >= 2) return {finer.front(), finer.back()};
      return at;
    }
    finer = std::move(at);
    double const mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    step *= mantissa < 1.5 ? 2.0 : mantissa < 3.5 ? 2.5 : 2.0;  // 1 -> 2 -> 5 -> 10
  }
  return ticks;
}

/// Ticks of an axis that shows [t0, t1] in plotted units. A logarithmic axis (plotted t = log10(v + shift))
/// ticks whole powers of ten when at least two fall inside, else the values in between as a linear one does.
std::vector<Tick> axisTicks(double t0, double t1, int most, bool log, double shift) {
  if (!log) return linearTicks(t0, t1, most, [](double v) { return v; });
  auto place = [shift](double v) { return v + shift > 0 ? std::log10(v + shift) : std::nan(""); };
  // Powers 10^k with 10^k + shift inside the axis: k from about t0 to t1.
  int const k0 = int(std::floor(t0)) - 1, k1 = int(std::ceil(t1)) + 1;
  std::vector<int> powers;
  for (int k = k0; k <= k1; ++k) {
    double const at = place(std::pow(10.0, k));
    if (at >= t0 - 1e-9 && at <= t1 + 1e-9) powers.push_back(k);
  }
  if (powers.size() >= 2) {
    std::size_t every = 1;
    while ((powers.size() + every - 1) / every > std::size_t(std::max(most, 1))) ++every;
    std::vector<Tick> ticks;
    for (std::size_t i = 0; i < powers.size(); i += every) {
      double const v = std::pow(10.0, powers[i]);
      ticks.push_back({place(v), QString::number(v, 'g', 3)});
    }
    return ticks;
  }
  return linearTicks(std::pow(10.0, t0) - shift, std::pow(10.0, t1) - shift, most, place);
}

QFont scaledFont(QFont const& font, double scale) {
  QFont out = font;
  if (font.pointSizeF() > 0) out.setPointSizeF(font.pointSizeF() * scale);
  else out.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * scale))));
  return out;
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
  bool const hasData = x0 <= x1 && y0 <= y1;
  if (hasData && x1 - x0 < 1e-12) x1 = x0 + 1;
  if (hasData && y1 - y0 < 1e-12) y1 = y0 + 1;
  // The axes' numbers in a smaller font, as many as the plot's size leaves room for (a plot a quarter of the
  // window high beside two others had none, so a deviation's size could not be read); the font shrinks
  // further when not even two numbers fit along the x axis.
  QFont tickFont = scaledFont(font, 0.85);
  int const xLabelHeight = m_xLabel.empty() ? 0 : lineHeight;
  QRect plot;
  std::vector<Tick> xTicks, yTicks;
  std::vector<QString> yLabel;
  int yTickWidth = 0, tickHeight = 0;
  for (double scale : {0.85, 0.75, 0.65}) {
    tickFont = scaledFont(font, scale);
    QFontMetrics const tm(tickFont);
    tickHeight = tm.height();
    plot = area.adjusted(0, 10 + titleHeight, -10, -(4 + (hasData ? tickHeight : 0) + xLabelHeight + 4));
    yLabel = m_yLabel.empty() ? std::vector<QString>()
                              : wrappedLines(QString::fromStdString(m_yLabel), font, std::max(plot.height(), 1), 2, false);
    yTicks = hasData ? axisTicks(y0, y1, std::max(2, plot.height() / std::max(1, tickHeight * 3 / 2)), logY, 0.0)
                     : std::vector<Tick>();
    yTickWidth = 0;
    for (Tick const& t : yTicks) yTickWidth = std::max(yTickWidth, tm.horizontalAdvance(t.label));
    // The box leaves the y label's lines and the y numbers their room.
    int const left = int(yLabel.size()) * lineHeight + (yLabel.empty() ? 2 : 4) + (yTickWidth ? yTickWidth + 6 : 0);
    plot.setLeft(area.left() + std::max(left, yLabel.empty() && !yTickWidth ? 10 : 0));
    xTicks.clear();
    if (!hasData) break;
    int most = std::max(2, plot.width() / 24);
    for (int round = 0; round < 6; ++round) {
      xTicks = axisTicks(x0, x1, most, logX, 1.0);
      int widest = 0;
      for (Tick const& t : xTicks) widest = std::max(widest, tm.horizontalAdvance(t.label));
      int const fits = plot.width() / std::max(1, widest + 8);
      if (int(xTicks.size()) <= fits || most <= 2) break;
      most = std::max(2, std::min(most - 1, fits));
    }
    int widest = 0;
    for (Tick const& t : xTicks) widest = std::max(widest, tm.horizontalAdvance(t.label));
    // The y numbers one above the other, each a line of this font apart at least.
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < yTicks.size(); ++i)
      gap = std::min(gap, std::abs(yTicks[i].at - yTicks[i - 1].at) / (y1 - y0) * plot.height());
    if (int(xTicks.size()) * (widest + 8) <= plot.width() && gap >= tickHeight) break;
  }
  // In a plot too low for them even so, every other y number goes, down to the two ends.
  auto yGap = [&] {
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < yTicks.size(); ++i)
      gap = std::min(gap, std::abs(yTicks[i].at - yTicks[i - 1].at) / (y1 - y0) * plot.height());
    return gap;
  };
  while (yTicks.size() > 2 && yGap() < tickHeight) {
    std::vector<Tick> thinned;
    for (std::size_t i = 0; i < yTicks.size(); i += 2) thinned.push_back(yTicks[i]);
    if (thinned.back().at != yTicks.back().at && thinned.size() < 2) thinned.push_back(yTicks.back());
    yTicks = std::move(thinned);
  }
  painter.setPen(Qt::black);
  painter.setFont(titleFont);
  for (std::size_t i = 0; i < title.size(); ++i)
    painter.drawText(QRect(area.left() + 4, area.top() + 4 + int(i) * titleLine, titleWidth, titleLine),
                     Qt::AlignHCenter | Qt::AlignVCenter, title[i]);
  painter.setFont(font);
  painter.drawRect(plot);
  painter.drawText(QRect(plot.left(), plot.bottom() + 4 + (hasData ? tickHeight : 0), plot.width(), lineHeight),
                   Qt::AlignCenter, metrics.elidedText(QString::fromStdString(m_xLabel), Qt::ElideRight, plot.width()));
  if (!yLabel.empty()) {
    // Turned a quarter to the left, the lines' down points at the plot; they sit centred in their margin.
    int const margin = int(yLabel.size()) * lineHeight + 2;
    int const first = std::max(0, (margin - int(yLabel.size()) * lineHeight) / 2);
    painter.save();
    painter.translate(area.left(), plot.center().y());
    painter.rotate(-90);
    for (std::size_t i = 0; i < yLabel.size(); ++i)
      painter.drawText(QRect(-plot.height() / 2, first + int(i) * lineHeight, plot.height(), lineHeight),
                       Qt::AlignHCenter | Qt::AlignVCenter, yLabel[i]);
    painter.restore();
  }
  auto xAt = [&](double t) { return plot.left() + (t - x0) / (x1 - x0) * plot.width(); };
  auto yAt = [&](double t) { return plot.bottom() - (t - y0) / (y1 - y0) * plot.height(); };
  if (m_gridMajor) {
    painter.setPen(QPen(QColor(220, 220, 220), 1, Qt::DotLine));
    if (hasData) {
      for (Tick const& t : xTicks) painter.drawLine(QPointF(xAt(t.at), plot.top()), QPointF(xAt(t.at), plot.bottom()));
      for (Tick const& t : yTicks) painter.drawLine(QPointF(plot.left(), yAt(t.at)), QPointF(plot.right(), yAt(t.at)));
    } else {
      for (int k = 1; k < 5; ++k) {
        int x = plot.left() + k * plot.width() / 5, y = plot.top() + k * plot.height() / 5;
        painter.drawLine(x, plot.top(), x, plot.bottom());
        painter.drawLine(plot.left(), y, plot.right(), y);
      }
    }
  }
  if (!hasData) return;
  painter.setPen(Qt::black);
  painter.setFont(tickFont);
  QFontMetrics const tm(tickFont);
  for (Tick const& t : xTicks) {
    double const x = xAt(t.at);
    painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() - 4));
    int const w = tm.horizontalAdvance(t.label) + 2;
    // Kept inside the plot's area: the last number would cross its right edge.
    int const left = std::clamp(int(std::lround(x - w / 2.0)), area.left(), std::max(area.left(), area.right() - w));
    painter.drawText(QRect(left, plot.bottom() + 3, w, tickHeight), Qt::AlignCenter, t.label);
  }
  for (Tick const& t : yTicks) {
    double const y = yAt(t.at);
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.left() + 4, y));
    int const top = std::clamp(int(std::lround(y - tickHeight / 2.0)), area.top(),
                               std::max(area.top(), area.bottom() - tickHeight));
    painter.drawText(QRect(plot.left() - 4 - yTickWidth, top, yTickWidth, tickHeight), Qt::AlignRight | Qt::AlignVCenter,
                     t.label);
  }
  painter.setFont(font);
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
