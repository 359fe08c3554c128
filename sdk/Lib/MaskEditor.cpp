/*
 * Tests pixels against a box given as fractions of the image size, and attaches such boxes to the
 * frames of an image set. The editor stores no mask: it looks the frame up in the borrowed set and
 * reads or replaces the mask held by that image. Successful edits end in signalMaskChanged.
 */
#include "Lib/MaskEditor.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

// Raising each size to at least 1 keeps the division in maskValue defined.
BoxMask::BoxMask(Eigen::Vector3i const& size) : m_size(size.cwiseMax(1)) {}

unsigned BoxMask::maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const&) const {
  Eigen::Vector3d const lo = p_min.value(), hi = p_max.value();
  for (int a = 0; a < 3; ++a) {
    // Four pixels on an axis have centres 0.125, 0.375, 0.625 and 0.875, so limits 0.25 and 0.75
    // keep pixels 1 and 2.
    double const n = (position[a] + 0.5) / m_size[a];
    if (n < lo[a] || n > hi[a]) return 0;
  }
  return 1;
}

bool BoxMask::isCompatible(SharedImage const* image) const {
  return image && image->descriptor().size() == m_size;
}

std::shared_ptr<Mask> BoxMask::resizedMask(Eigen::Vector3i const& size) const {
  auto m = std::make_shared<BoxMask>(size);
  m->p_min = p_min.value();
  m->p_max = p_max.value();
  return m;
}

MaskEditor::MaskEditor(SharedImageSet* set) : m_set(set) {}

BoxMask* MaskEditor::boxOf(int frame) const {
  SharedImage* img = m_set ? m_set->get(frame) : nullptr;
  return img ? dynamic_cast<BoxMask*>(img->mask().get()) : nullptr;
}

std::shared_ptr<Mask> MaskEditor::mask(int frame) const {
  SharedImage* img = m_set ? m_set->get(frame) : nullptr;
  return img ? img->mask() : nullptr;
}

bool MaskEditor::setMaskType(int type, int frame) {
  SharedImage* img = m_set ? m_set->get(frame) : nullptr;
  if (!img) return false;
  // Receivers of the signal get the focus index instead of a negative one.
  int const f = frame < 0 ? m_set->focus() : frame;
  if (type == None) {
    img->setMask(nullptr);
  } else if (type == Box) {
    // An existing box keeps its limits; a mask of another type is replaced.
    if (!boxOf(f)) img->setMask(std::make_shared<BoxMask>(img->descriptor().size()));
  } else {
    Log::error("MaskEditor", "Unsupported mask type {}", type);
    return false;
  }
  signalMaskChanged.emitSignal(f);
  return true;
}

void MaskEditor::configure(Properties const* p) {
  if (!p || !m_set || m_set->size() == 0) return;
  Eigen::Vector3d lo, hi;
  BoxMask* box = boxOf(-1);
  if (!box) return;
  // Both limits may change, yet one signal covers them.
  bool changed = false;
  if (p->param("min", lo)) {
    box->p_min = lo;
    changed = true;
  }
  if (p->param("max", hi)) {
    box->p_max = hi;
    changed = true;
  }
  if (changed) signalMaskChanged.emitSignal(m_set->focus());
}

void MaskEditor::configuration(Properties* p) const {
  if (!p) return;
  Algorithm::configuration(p);
  if (BoxMask const* box = boxOf(-1)) {
    p->setParam("min", box->p_min.value());
    p->setParam("max", box->p_max.value());
  }
}

}  // namespace Tessarin
