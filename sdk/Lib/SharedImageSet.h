#pragma once
// An image set: an ordered list of frames (`SharedImage`s, shared so that sets can hold the same frame), with
// a frame selection and focus, a property tree, a modality override, a data-component list for the set and one
// per frame, per-frame poses and optional timestamps.
//
// Index -1 means the focus frame (`selection().focus()`, kept inside the frame range). The selection and its
// focus follow inserted and removed frames; every change of the selection, including its focus, emits
// signalSelectionChanged. Kind: 1 or 2 for one 2-D or 3-D frame, 3 or 4 for several (see Data.h).
// GPU: `gl(i)` and `uploadGl()` are declared here and defined in libTessarinGL (see SharedImage.h).
// Tests: tests/sdk/Lib/SharedImageSetTest.cpp.
#include "Core/Properties.h"
#include "Core/Signal.h"
#include "Lib/Data.h"
#include "Lib/DataComponent.h"
#include "Lib/Selection.h"
#include "Lib/SharedImage.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tessarin {

class SharedImageSet : public Data, public ElementwiseDataComponentData {
public:
  /// Flags of `clone`.
  enum CloneOptions : int {
    CloneAll = 0,
    /// A copy without frames (properties, modality, name and set components only).
    NoImages = 1,
    /// Frames are shared with the source instead of copied.
    ShareImages = 2,
  };

  SharedImageSet();
  /// A set holding one frame.
  explicit SharedImageSet(std::shared_ptr<SharedImage> image);
  explicit SharedImageSet(std::shared_ptr<Image> image);
  SharedImageSet(SharedImageSet const&) = delete;
  SharedImageSet& operator=(SharedImageSet const&) = delete;
  ~SharedImageSet() override;

  Kind kind() const override;
  Modality modality() const override { return m_modalityOverride.value_or(m_modality); }
  void setModalityOverride(Modality m) { m_modalityOverride = m; }
  void clearModalityOverride() { m_modalityOverride.reset(); }
  std::optional<Modality> modalityOverride() const { return m_modalityOverride; }
  std::string describe() const override;

  // --- frames -----------------------------------------------------------------------------
  int size() const { return static_cast<int>(m_frames.size()); }
  bool empty() const { return m_frames.empty(); }
  /// Frame i, or the focus frame for -1; null when out of range.
  SharedImage* get(int index = -1) const;
  SharedImage* img(int index = -1) const { return get(index); }
  std::shared_ptr<SharedImage> getShared(int index = -1) const;
  /// The CPU copy of frame i (see SharedImage::mem); null when out of range.
  MemImage* mem(int index = -1) const;
  bool hasGl(int index = -1) const;
  /// GPU copy of frame i, made or refreshed on demand. Defined in libTessarinGL.
  GlImage* gl(int index = -1) const;
  /// Gives every frame a current GPU copy. Defined in libTessarinGL.
  void uploadGl() const;
  /// Index of a frame in this set, or -1.
  int indexOf(SharedImage const* image) const;

  /// Appends a frame (null is ignored). A new frame has timestamp 0 and an empty component list.
  void add(std::shared_ptr<SharedImage> image);
  void add(std::shared_ptr<Image> image);
  /// Inserts before `index` (clamped to [0, size]).
  void insert(int index, std::shared_ptr<SharedImage> image);
  /// Replaces the frame object at `index`; its components, timestamp and selection state stay.
  bool replace(int index, std::shared_ptr<SharedImage> image);
  /// Removes frame `index` with its components and timestamp; false when out of range.
  bool remove(int index);
  void clear();

  std::vector<SharedImage*> images() const;
  /// Frames that the selection admits under `policy`, in index order.
  std::vector<SharedImage*> selectedImages(Selection::NonePolicy policy) const;
  /// Whether every frame's descriptor is approximately that of frame 0 (an empty set counts).
  bool allEqual() const;

  // --- selection ---------------------------------------------------------------------------
  Selection const& selection() const { return m_selection; }
  /// Stores the selection (its focus kept inside the frame range) and emits signalSelectionChanged.
  void setSelection(Selection const& selection);
  int focus() const { return m_selection.focus(); }
  void setFocus(int index);
  /// Emitted after every change of the selection or its focus.
  mutable Signal<> signalSelectionChanged;
  /// Emitted after frames were added, inserted, replaced or removed.
  mutable Signal<> signalFramesChanged;

  // --- per-frame pose and time ---------------------------------------------------------------
  /// World-to-image matrix of frame i (index -1: focus frame); identity when out of range.
  Eigen::Matrix4d getMatrix(int index) const;
  /// Sets the world-to-image matrix of frame i; emits signalTransformationChanged when `notify`.
  void setMatrix(int index, Eigen::Matrix4d const& worldToImage, bool notify = true);
  bool hasTimestamps() const { return m_hasTimestamps; }
  double timestamp(int index) const;
  void setTimestamp(int index, double t);
  void clearTimestamps();

  /// The set's pose is its focus frame's (stored on the set while it has no frame).
  Eigen::Matrix4d matrixToWorld() const override;
  void setMatrixToWorld(Eigen::Matrix4d const& m) override;

  // --- attached data -------------------------------------------------------------------------
  Properties* properties() { return &m_properties; }
  Properties const* properties() const { return &m_properties; }
  DataComponentList& components() { return m_components; }
  DataComponentList const& components() const { return m_components; }
  DataComponentList& dataComponents() { return m_components; }
  DataComponentList const& dataComponents() const { return m_components; }

  /// A new set; frames copied (CloneAll), shared (ShareImages) or left out (NoImages). Null when a frame could
  /// not be copied.
  std::unique_ptr<SharedImageSet> clone(int options = CloneAll) const;

private:
  void frameInserted(int index);
  void setSelectionSilently(Selection s);

  std::vector<std::shared_ptr<SharedImage>> m_frames;
  std::vector<double> m_timestamps;
  bool m_hasTimestamps = false;
  Selection m_selection;
  std::optional<Modality> m_modalityOverride;
  Properties m_properties;
  DataComponentList m_components;
};

}  // namespace Tessarin
