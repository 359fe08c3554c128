/*
 * Averages the frames element by element into a new float volume. compute checks the frames
 * against frame 0 and gathers their memory pointers, then runs the parallel loop and stores a
 * one-frame set for takeOutput to hand over. Elements are matched by index alone: spacings and
 * poses are not compared and nothing is resampled.
 */
#include "Lib/GlVolumeCompounding.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

namespace Tessarin {

GlVolumeCompounding::GlVolumeCompounding(SharedImageSet* volumes) : m_volumes(volumes) {}

// With a null out this only tests the input. Otherwise the caller receives a new object that keeps
// a plain pointer to the set, so the set must outlive its use.
bool GlVolumeCompounding::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set || set->size() < 1) return false;
  if (out) *out = new GlVolumeCompounding(set);
  return true;
}

void GlVolumeCompounding::compute() {
  m_output.reset();
  // Set in advance so that an early return, as for a frame without memory, reports an error.
  setStatus(Error);
  if (!m_volumes || m_volumes->size() < 1) {
    setStatus(UnusableInput);
    return;
  }
  SharedImage const* first = m_volumes->get(0);
  ImageDescriptor const d0 = first->descriptor();
  int const n = m_volumes->size();
  std::vector<MemImage const*> frames;
  for (int i = 0; i < n; ++i) {
    SharedImage const* f = m_volumes->get(i);
    if (f->descriptor().size() != d0.size() || f->descriptor().channels() != d0.channels()) {
      Log::error("GlVolumeCompounding", "Frame {} differs in size from frame 0", i);
      setStatus(UnusableInput);
      return;
    }
    MemImage const* m = f->mem();
    if (!m) return;
    frames.push_back(m);
  }
  auto out = TypedImage<float>::create(d0.size(), d0.channels());
  out->setSpacing(d0.spacing(), d0.isMetric());
  float* o = out->data();
  std::size_t const count = std::size_t(d0.size().prod()) * std::size_t(d0.channels());
#pragma omp parallel for
  // Each pass writes its own o[k] and only reads the frames, so the threads need no lock. Frames
  // holding 1, 2 and 6 give 3.
  for (std::ptrdiff_t k = 0; k < std::ptrdiff_t(count); ++k) {
    double s = 0;
    for (MemImage const* m : frames) s += m->elementAsDouble(std::size_t(k));
    o[k] = float(s / n);
  }
  auto img = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(out)));
  img->setMatrixToWorld(first->matrixToWorld());
  m_output = std::make_unique<SharedImageSet>();
  m_output->add(img);
  m_output->setModality(m_volumes->modality());
  setStatus(Success);
}

OwningDataList GlVolumeCompounding::takeOutput() {
  OwningDataList out;
  // The output is moved out, so a second call returns an empty list until compute succeeds again.
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
