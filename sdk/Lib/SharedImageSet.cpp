/*
 * Keeps frames, timestamps and per-frame components as parallel lists indexed alike, so insert,
 * remove and clear change all three before the selection or frames signal goes out. The adding
 * overloads funnel into insert. Insertion and removal then shift a copy of the selection and hand
 * it to setSelection only if it changed. signalFramesChanged comes last, so its listeners see
 * lists and selection already in step. Lookups by index resolve -1 to the focus frame first, and
 * the per-frame image, matrix and GPU queries build on get().
 */
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>

namespace Tessarin {

// The other constructors delegate here, so both component lists know their owner before the first
// frame is added.
SharedImageSet::SharedImageSet() : m_components(this) { m_elementwiseComponents.setOwner(this); }

SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image) : SharedImageSet() { add(std::move(image)); }

SharedImageSet::SharedImageSet(std::shared_ptr<Image> image) : SharedImageSet() { add(std::move(image)); }

SharedImageSet::~SharedImageSet() = default;

// Only the focus frame's dimension is looked at, so in a mixed set the kind can change with the
// focus. A single 3-D frame gives VOLUME, three 2-D frames give IMAGESET, and an empty set also
// counts as IMAGESET.
Data::Kind SharedImageSet::kind() const {
  if (m_frames.empty()) return IMAGESET;
  bool const volume = get(-1)->descriptor().dimension() == 3;
  if (m_frames.size() == 1) return volume ? VOLUME : IMAGE;
  return volume ? VOLUMESET : IMAGESET;
}

std::string SharedImageSet::describe() const {
  if (m_frames.empty()) return "Empty image set";
  return fmt::format("Image set of {} image{}, {}", size(), size() == 1 ? "" : "s", get(-1)->descriptor().toString());
}

// Only -1 stands for the focus; -2 or any other negative index yields null. In an empty set the
// range test rejects every index, the resolved focus included.
SharedImage* SharedImageSet::get(int index) const {
  if (index == -1) index = m_selection.focus();
  if (index < 0 || index >= size()) return nullptr;
  return m_frames[static_cast<std::size_t>(index)].get();
}

std::shared_ptr<SharedImage> SharedImageSet::getShared(int index) const {
  if (index == -1) index = m_selection.focus();
  if (index < 0 || index >= size()) return nullptr;
  return m_frames[static_cast<std::size_t>(index)];
}

MemImage* SharedImageSet::mem(int index) const {
  SharedImage* s = get(index);
  return s ? s->mem() : nullptr;
}

bool SharedImageSet::hasGl(int index) const {
  SharedImage* s = get(index);
  return s && s->hasGl();
}

// Compares object identity, not pixels. A frame held twice is reported at its lowest index.
int SharedImageSet::indexOf(SharedImage const* image) const {
  for (int i = 0; i < size(); ++i)
    if (m_frames[static_cast<std::size_t>(i)].get() == image) return i;
  return -1;
}

void SharedImageSet::add(std::shared_ptr<SharedImage> image) { insert(size(), std::move(image)); }

void SharedImageSet::add(std::shared_ptr<Image> image) {
  if (!image) return;
  add(std::make_shared<SharedImage>(std::move(image)));
}

void SharedImageSet::insert(int index, std::shared_ptr<SharedImage> image) {
  if (!image) return;
  // Here -1 is no alias for the focus: it clamps to 0 and inserts at the front, while 99 in a set
  // of three becomes 3 and appends.
  index = std::clamp(index, 0, size());
  m_frames.insert(m_frames.begin() + index, std::move(image));
  m_timestamps.insert(m_timestamps.begin() + index, 0.0);
  m_elementwiseComponents.insert(index);
  frameInserted(index);
  signalFramesChanged.emitSignal();
}

// Runs after the lists have grown, because clampTo and setSelection both work with the new size().
void SharedImageSet::frameInserted(int index) {
  Selection s = m_selection;
  // The focus moves along with its frame when a frame goes in before it.
  s.onInserted(index);
  s.clampTo(size());
  // setSelection emits unconditionally, so this comparison is what keeps an insertion that leaves
  // the selection alone from signalling a selection change.
  if (!(s == m_selection)) setSelection(s);
}

bool SharedImageSet::replace(int index, std::shared_ptr<SharedImage> image) {
  if (!image || index < 0 || index >= size()) return false;
  m_frames[static_cast<std::size_t>(index)] = std::move(image);
  signalFramesChanged.emitSignal();
  return true;
}

bool SharedImageSet::remove(int index) {
  if (index < 0 || index >= size()) return false;
  m_frames.erase(m_frames.begin() + index);
  m_timestamps.erase(m_timestamps.begin() + index);
  m_elementwiseComponents.remove(index);
  Selection s = m_selection;
  s.onRemoved(index);
  s.clampTo(size());
  if (!(s == m_selection)) setSelection(s);
  signalFramesChanged.emitSignal();
  return true;
}

// Clearing an empty set emits nothing. Otherwise the frames go first, so a listener of the
// selection signal already finds the set empty.
void SharedImageSet::clear() {
  if (m_frames.empty()) return;
  m_frames.clear();
  m_timestamps.clear();
  m_hasTimestamps = false;
  m_elementwiseComponents.clear();
  if (!(m_selection == Selection())) setSelection(Selection());
  signalFramesChanged.emitSignal();
}

std::vector<SharedImage*> SharedImageSet::images() const {
  std::vector<SharedImage*> out;
  for (auto const& f : m_frames) out.push_back(f.get());
  return out;
}

std::vector<SharedImage*> SharedImageSet::selectedImages(Selection::NonePolicy policy) const {
  std::vector<SharedImage*> out;
  // The frame lookup has no range check of its own; it relies on indices() staying below the
  // size() passed in.
  for (int i : m_selection.indices(size(), policy)) out.push_back(m_frames[static_cast<std::size_t>(i)].get());
  return out;
}

// Each frame is compared with frame 0 rather than with its neighbour, so small differences cannot
// add up unnoticed along the list.
bool SharedImageSet::allEqual() const {
  for (int i = 1; i < size(); ++i)
    if (!m_frames[static_cast<std::size_t>(i)]->descriptor().isApprox(m_frames[0]->descriptor())) return false;
  return true;
}

void SharedImageSet::setSelection(Selection const& selection) {
  m_selection = selection;
  // A focus of 7 in a set of three becomes 2; in an empty set it becomes 0, since max() keeps
  // size() - 1 from giving -1.
  if (m_selection.focus() >= size()) m_selection.setFocus(std::max(size() - 1, 0));
  signalSelectionChanged.emitSignal();
}

void SharedImageSet::setFocus(int index) {
  Selection s = m_selection;
  s.setFocus(index);
  setSelection(s);
}

Eigen::Matrix4d SharedImageSet::getMatrix(int index) const {
  SharedImage* s = get(index);
  return s ? s->matrix() : Eigen::Matrix4d::Identity();
}

void SharedImageSet::setMatrix(int index, Eigen::Matrix4d const& worldToImage, bool notify) {
  SharedImage* s = get(index);
  if (!s) return;
  s->setMatrix(worldToImage);
  // With notify off, a caller can pose many frames and let the last call emit a single signal.
  if (notify) signalTransformationChanged.emitSignal();
}

double SharedImageSet::timestamp(int index) const {
  if (index == -1) index = m_selection.focus();
  if (index < 0 || index >= size()) return 0.0;
  return m_timestamps[static_cast<std::size_t>(index)];
}

void SharedImageSet::setTimestamp(int index, double t) {
  if (index == -1) index = m_selection.focus();
  if (index < 0 || index >= size()) return;
  m_timestamps[static_cast<std::size_t>(index)] = t;
  // One stamp marks the whole set as timed; frames not stamped yet read 0.0. The flag stays until
  // clearTimestamps() or clear().
  m_hasTimestamps = true;
}

void SharedImageSet::clearTimestamps() {
  std::fill(m_timestamps.begin(), m_timestamps.end(), 0.0);
  m_hasTimestamps = false;
}

Eigen::Matrix4d SharedImageSet::matrixToWorld() const {
  SharedImage* s = get(-1);
  return s ? s->matrixToWorld() : m_matrixToWorld;
}

void SharedImageSet::setMatrixToWorld(Eigen::Matrix4d const& m) {
  // Moves the focus frame alone. The matrix stored on the set is used only while there is no
  // frame, and insert() does not pass it on to a frame added later.
  if (SharedImage* s = get(-1)) s->setMatrixToWorld(m);
  else m_matrixToWorld = m;
  signalTransformationChanged.emitSignal();
}

std::unique_ptr<SharedImageSet> SharedImageSet::clone(int options) const {
  auto out = std::make_unique<SharedImageSet>();
  static_cast<Data&>(*out) = static_cast<Data const&>(*this);
  out->m_modalityOverride = m_modalityOverride;
  out->m_properties = m_properties;
  out->m_components = m_components;
  // Options are tested as bits and this one comes first, so NoImages wins over ShareImages. The
  // copy keeps its default selection and no timestamps.
  if (options & NoImages) return out;

  for (auto const& f : m_frames) {
    std::shared_ptr<SharedImage> frame = f;
    // Shared frames are the same objects in both sets, so a pose set through one set shows in the
    // other.
    if (!(options & ShareImages)) {
      frame = f->clone();
      if (!frame) {
        Log::error("Lib.SharedImageSet", "Cannot copy frame {} of image set '{}'", indexOf(f.get()), name());
        return nullptr;
      }
    }
    out->m_frames.push_back(std::move(frame));
  }
  // Members are assigned directly rather than through add(), so the stamps, components and
  // selection match the frames copied above and the copy emits no frame or selection signal.
  out->m_timestamps = m_timestamps;
  out->m_hasTimestamps = m_hasTimestamps;
  out->m_elementwiseComponents = m_elementwiseComponents;
  out->m_selection = m_selection;
  return out;
}

}  // namespace Tessarin
