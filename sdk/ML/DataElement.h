#pragma once
// The elements of a machine-learning data item: image sets (images, vectors) and key points. An element may
// be tagged as a target (a label map, the ground truth of a sample), which operations under the default
// processing policy leave alone.
#include "ML/KeypointSet.h"

#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ML {

class DataElement {
public:
  enum class Kind : int { Image = 0, Vector = 1, Keypoints = 2 };

  virtual ~DataElement();
  virtual Kind kind() const = 0;

  bool isTarget() const { return m_target; }
  void tagAsTarget(bool target = true) { m_target = target; }

  /// 2 for images, 3 for volumes (an element without data answers 2).
  virtual int dimension() const = 0;
  /// The number of images, or of key-point frames, the element holds.
  virtual int batchSize() const = 0;
  /// A new element of the same kind and target tag. shareData true: it holds the same data object;
  /// false: a deep copy of the data.
  virtual std::unique_ptr<DataElement> copy(bool shareData) const = 0;

protected:
  DataElement() = default;
  DataElement(DataElement const&) = default;

private:
  bool m_target = false;
};

/// An element over one image set.
class SISBasedElement : public DataElement {
public:
  explicit SISBasedElement(std::shared_ptr<SharedImageSet> sis);
  ~SISBasedElement() override;

  std::shared_ptr<SharedImageSet> const& sis() const { return m_sis; }
  void setSis(std::shared_ptr<SharedImageSet> sis) { m_sis = std::move(sis); }

  int dimension() const override;
  int batchSize() const override;

protected:
  /// The set for a copy: the same one, or a clone with all frames.
  std::shared_ptr<SharedImageSet> copiedSis(bool shareData) const;

private:
  std::shared_ptr<SharedImageSet> m_sis;
};

class ImageElement : public SISBasedElement {
public:
  using SISBasedElement::SISBasedElement;
  Kind kind() const override { return Kind::Image; }
  std::unique_ptr<DataElement> copy(bool shareData) const override;
};

/// Per-sample vectors (one image of N channels or N pixels per sample) carried as an image set.
class VectorElement : public SISBasedElement {
public:
  using SISBasedElement::SISBasedElement;
  Kind kind() const override { return Kind::Vector; }
  std::unique_ptr<DataElement> copy(bool shareData) const override;
};

class KeypointsElement : public DataElement {
public:
  explicit KeypointsElement(std::shared_ptr<KeypointSet> keypoints);
  Kind kind() const override { return Kind::Keypoints; }

  /// Possibly null.
  std::shared_ptr<KeypointSet> const& keypoints() const { return m_keypoints; }
  void setKeypoints(std::shared_ptr<KeypointSet> keypoints) { m_keypoints = std::move(keypoints); }

  int dimension() const override { return 3; }
  int batchSize() const override { return m_keypoints ? m_keypoints->size() : 0; }
  std::unique_ptr<DataElement> copy(bool shareData) const override;

private:
  std::shared_ptr<KeypointSet> m_keypoints;
};

}  // namespace Tessarin::ML
