#include "Widgets/QtHelpers.h"

#include <QPainter>
#include <QPixmap>

namespace Tessarin::QtHelpers {

namespace {
// The icon set is drawn, so it needs no image files: a plus or a minus sign.
bool drawIcon(std::string const& name, QPainter& painter, int size) {
  bool const add = name == "IconAdd";
  if (!add && name != "IconRemove") return false;
  QPen pen(QColor(60, 60, 60));
  pen.setWidthF(size / 8.0);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  double const m = size * 0.2, c = size / 2.0;
  painter.drawLine(QPointF(m, c), QPointF(size - m, c));
  if (add) painter.drawLine(QPointF(c, m), QPointF(c, size - m));
  return true;
}
}  // namespace

QIcon generateMultiSizeIcon(std::vector<std::string> const& names) {
  QIcon icon;
  for (auto const& name : names) {
    bool known = false;
    for (int size : {16, 24, 32, 48}) {
      QPixmap pixmap(size, size);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      known = drawIcon(name, painter, size);
      painter.end();
      if (!known) break;
      icon.addPixmap(pixmap);
    }
    if (known) return icon;
  }
  return icon;
}

}  // namespace Tessarin::QtHelpers
