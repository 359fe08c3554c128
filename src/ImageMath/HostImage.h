#pragma once
// The few image-set operations the expression library uses, in one place. Templates, so that the library
// compiles against a forward-declared SharedImageSet and binds when a caller includes the set.
#include "Lib/ImageDescriptor.h"
#include "Lib/Selection.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::ImageMath::host {

template <typename Set>
int imageCount(Set const& set) {
  return set.size();
}
template <typename Set>
auto* imageAt(Set& set, int i) {
  return set.get(i);
}
template <typename Set>
ImageDescriptor defaultDescriptor(Set const& set) {
  auto image = set.getShared(-1);
  return image ? image->descriptor() : ImageDescriptor();
}
template <typename Set>
Selection selectionOf(Set const& set) {
  return set.selection();
}

}  // namespace Tessarin::ImageMath::host
