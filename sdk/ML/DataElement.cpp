/*
 * Implements what elements report about their data and how they are copied. A copy is built from
 * its data alone, either the same shared object or a clone of it, so each copy method then carries
 * the target tag over itself.
 */
#include "ML/DataElement.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::ML {

DataElement::~DataElement() = default;

SISBasedElement::SISBasedElement(std::shared_ptr<SharedImageSet> sis) : m_sis(std::move(sis)) {}
SISBasedElement::~SISBasedElement() = default;

int SISBasedElement::dimension() const {
  // The first image alone decides for the whole set. A null set, an empty set and a null first
  // image all end in the answer 2.
  SharedImage const* first = m_sis && !m_sis->empty() ? m_sis->get(0) : nullptr;
  return first && first->descriptor().slices() > 1 ? 3 : 2;
}

int SISBasedElement::batchSize() const { return m_sis ? m_sis->size() : 0; }

std::shared_ptr<SharedImageSet> SISBasedElement::copiedSis(bool shareData) const {
  if (shareData || !m_sis) return m_sis;
  return std::shared_ptr<SharedImageSet>(m_sis->clone(SharedImageSet::CloneAll));
}

std::unique_ptr<DataElement> ImageElement::copy(bool shareData) const {
  auto e = std::make_unique<ImageElement>(copiedSis(shareData));
  e->tagAsTarget(isTarget());
  return e;
}

std::unique_ptr<DataElement> VectorElement::copy(bool shareData) const {
  auto e = std::make_unique<VectorElement>(copiedSis(shareData));
  e->tagAsTarget(isTarget());
  return e;
}

KeypointsElement::KeypointsElement(std::shared_ptr<KeypointSet> keypoints) : m_keypoints(std::move(keypoints)) {}

std::unique_ptr<DataElement> KeypointsElement::copy(bool shareData) const {
  // Null key points stay null in both modes, because the deep copy has to dereference the pointer.
  auto points = shareData || !m_keypoints ? m_keypoints : std::make_shared<KeypointSet>(*m_keypoints);
  auto e = std::make_unique<KeypointsElement>(std::move(points));
  e->tagAsTarget(isTarget());
  return e;
}

}  // namespace Tessarin::ML
