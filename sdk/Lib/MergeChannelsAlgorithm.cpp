/*
 * Interleaves the channels of several image sets, frame by frame, by copying elements through
 * double into new CPU images. compute builds the output set locally and stores it only after the
 * last frame has succeeded, so takeOutput finds either a full result or nothing.
 */
#include "Lib/MergeChannelsAlgorithm.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

MergeChannelsAlgorithm::MergeChannelsAlgorithm(std::vector<SharedImageSet const*> inputs)
    : m_inputs(std::move(inputs)) {}
MergeChannelsAlgorithm::~MergeChannelsAlgorithm() = default;

void MergeChannelsAlgorithm::compute() {
  m_output.reset();
  // The early returns below rely on this status; it becomes Success only at the end.
  setStatus(UnusableInput);
  if (m_inputs.empty() || !m_inputs.front()) {
    Log::error("Lib.MergeChannelsAlgorithm", "No input to merge");
    return;
  }
  int const frames = m_inputs.front()->size();
  for (SharedImageSet const* s : m_inputs)
    if (!s || s->size() != frames) {
      Log::error("Lib.MergeChannelsAlgorithm", "The inputs hold different numbers of frames");
      return;
    }
  auto out = m_inputs.front()->clone(SharedImageSet::NoImages);
  for (int i = 0; i < frames; ++i) {
    SharedImage const* first = m_inputs.front()->get(i);
    if (!first) return;
    // Only the channel count of this descriptor changes, so later inputs are converted to the
    // first one's pixel type, saturating for integers.
    ImageDescriptor d = first->descriptor();
    int channels = 0;
    std::vector<MemImage const*> mems;
    for (SharedImageSet const* s : m_inputs) {
      SharedImage const* image = s->get(i);
      MemImage const* m = image ? image->mem() : nullptr;
      if (!m || image->descriptor().size() != d.size()) {
        Log::error("Lib.MergeChannelsAlgorithm", "Frame {} differs in size between the inputs", i);
        return;
      }
      channels += image->descriptor().channels();
      mems.push_back(m);
    }
    d.setChannels(channels);
    auto merged = MemImage::create(d);
    if (!merged) return;
    std::size_t const pixels = merged->pixelCount();
    int offset = 0;
    for (MemImage const* m : mems) {
      // The lower bound of 1 avoids dividing by zero for an image without pixels.
      int const c = int(m->elementCount() / std::max<std::size_t>(m->pixelCount(), 1));
      // With inputs of 2 and 1 channels, the second has offset 2, so its pixel 4 goes to element 4
      // * 3 + 2 = 14.
      for (std::size_t p = 0; p < pixels; ++p)
        for (int k = 0; k < c; ++k)
          merged->setElementFromDouble(p * channels + offset + k, m->elementAsDouble(p * c + k));
      offset += c;
    }
    auto shared = std::make_shared<SharedImage>(std::move(merged));
    shared->setMatrixToWorld(first->matrixToWorld());
    out->add(std::move(shared));
  }
  m_output = std::move(out);
  setStatus(Success);
}

OwningDataList MergeChannelsAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin
