#pragma once
// Shared pieces of the CT user-interface tests: the Qt application (offscreen) and small projection sets.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include "sdk/Widgets/QtTestApp.h"

#include <cstdlib>
#include <memory>

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/AlgorithmControllers.h"
#include "geometry/ConeBeamMetadata.h"

namespace Tessarin::CT::GuiTest {

inline QApplication& qtApp() { return ::Tessarin::Test::qtApp(); }

/// A projection set of `frames` frames (w x h pixels over detSizeX x detSizeY mm) with a full circle of
/// legacy geometry (SDD 1000, SPD 500); pixel values from `value` (0 without).
inline std::unique_ptr<SharedImageSet> projections(int frames, int w = 8, int h = 6, double detSizeX = 160,
                                                   double detSizeY = 120, float (*value)(int, int, int) = nullptr) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
    mem->setSpacing(Eigen::Vector3d(detSizeX / w, detSizeY / h, 1.0), true);
    float* p = mem->pointer();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[y * w + x] = value ? value(f, x, y) : 0.0f;
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setModalityOverride(Data::XRAY);
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = detSizeX;
  g.detSizeY = detSizeY;
  g.angleRange = 360;
  g.useMatrices = false;
  return set;
}

/// Sets a row of a parameter panel ("key" or "Block/key") as a user does: types into a line edit and leaves
/// it, sets a spin box, clicks a check box that differs, picks a choice by its text. False when the row is
/// missing or its editor takes no such value.
inline bool setInPanel(ParameterPanel const& panel, std::string const& path, std::string const& value) {
  QWidget* w = panel.editor(path);
  QString const text = QString::fromStdString(value);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(text);
    emit edit->editingFinished();
    return true;
  }
  if (auto* spin = qobject_cast<QSpinBox*>(w)) {
    bool ok = false;
    int const v = text.toInt(&ok);
    if (!ok || v < spin->minimum() || v > spin->maximum()) return false;
    spin->setValue(v);
    return true;
  }
  if (auto* spin = qobject_cast<QDoubleSpinBox*>(w)) {
    bool ok = false;
    double const v = text.toDouble(&ok);
    if (!ok || v < spin->minimum() || v > spin->maximum()) return false;
    spin->setValue(v);
    return true;
  }
  if (auto* box = qobject_cast<QCheckBox*>(w)) {
    bool const on = value == "true" || value == "1";
    if (box->isChecked() != on) box->click();
    return box->isChecked() == on;
  }
  if (auto* box = qobject_cast<QComboBox*>(w)) {
    int const i = box->findText(text);
    if (i < 0) return false;
    box->setCurrentIndex(i);
    return true;
  }
  return false;
}

}  // namespace Tessarin::CT::GuiTest
