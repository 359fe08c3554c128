/*
 * Turns an image set whose stored numbers are shifted or scaled into a float set holding the real
 * values. Checks on content, shape, modality and mapping come first, so pixels are converted only
 * when needed. Null means either that no copy applies or that a frame could not be read or
 * allocated; callers cannot tell which.
 */
#include "ViewerCopy.h"

#include "Lib/DataComponent.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

namespace Tessarin::App {

std::unique_ptr<SharedImageSet> realValuedCopy(SharedImageSet const& set) {
  // Projection frames keep their stored encoding (scaled line integrals, read back as such); volumes and CT
  // sets of any shape (several volumes, a stack of slices) get their real values.
  if (set.empty()) return nullptr;
  for (DataComponentBase* c : set.components().components())
    if (c && c->id() == "ConeBeamMetadata") return nullptr;
  // One frame with a depth below 2 makes this false, and the set then qualifies only if its
  // modality is CT.
  bool volumes = true;
  for (int i = 0; i < set.size(); ++i) volumes = volumes && set.get(i)->descriptor().size().z() >= 2;
  if (!volumes && set.modality() != Data::CT) return nullptr;
  // A single frame with a shift or scale is enough to have the whole set copied.
  bool mapped = false;
  for (int i = 0; i < set.size(); ++i) {
    ImageDescriptor const& d = set.get(i)->descriptor();
    mapped = mapped || d.shift() != 0.0 || d.scale() != 1.0;
  }
  if (!mapped) return nullptr;
  auto copy = std::make_unique<SharedImageSet>();
  copy->setName(set.name());
  copy->setModality(set.modality());
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* frame = set.get(i);
    MemImage const* stored = set.mem(i);
    if (!stored) return nullptr;
    ImageDescriptor const& d = frame->descriptor();
    auto real = TypedImage<float>::create(d.size(), d.channels());
    if (!real) return nullptr;
    real->setSpacing(d.spacing(), d.isMetric());
    float* out = real->pointer();
    for (std::size_t k = 0; k < stored->elementCount(); ++k) out[k] = float(d.storageToValue(stored->elementAsDouble(k)));
    auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(real)));
    image->setMatrixToWorld(frame->matrixToWorld());
    copy->add(image);
  }
  return copy;
}

}  // namespace Tessarin::App
