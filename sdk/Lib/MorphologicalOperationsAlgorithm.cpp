/*
 * Replaces each element by the maximum or minimum of a box around it, separately per channel. The
 * box is split into passes along x, y and z, and opening and closing chain two such rounds. apply
 * changes one image in place; compute checks the parameters, runs apply on the frames of the input
 * or of a clone, and keeps the clone for takeOutput.
 */
#include "Lib/MorphologicalOperationsAlgorithm.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <vector>

namespace Tessarin {

namespace {

// One separable pass of the box maximum (dilate) or minimum along one axis, through a line buffer so the
// pass can write its own input.
template <typename T>
void boxPass(T* data, Eigen::Vector3i const& size, int channels, int axis, int radius, bool dilate) {
  int const n = size[axis];
  // A single slice or a radius of 0 leaves nothing to combine, so flat images skip the z pass.
  if (n < 2 || radius < 1) return;
  // A 10 x 20 x 5 image with 2 channels has, for axis 1, a stride of 20, strideU 2 and strideV
  // 400, with 10 * 5 = 50 lines.
  std::ptrdiff_t stride = channels;
  for (int a = 0; a < axis; ++a) stride *= size[a];
  int const u = axis == 0 ? 1 : 0;
  int const v = axis == 2 ? 1 : 2;
  std::ptrdiff_t strideU = channels, strideV = channels;
  for (int a = 0; a < u; ++a) strideU *= size[a];
  for (int a = 0; a < v; ++a) strideV *= size[a];
  int const lines = size[u] * size[v];
#pragma omp parallel for schedule(static) if (lines * n > 65536)
  // Lines share no elements and each iteration has its own buffer, so they can run in parallel.
  for (int line = 0; line < lines; ++line) {
    std::vector<T> buffer(n);
    std::ptrdiff_t const base = std::ptrdiff_t(line % size[u]) * strideU + std::ptrdiff_t(line / size[u]) * strideV;
    for (int c = 0; c < channels; ++c) {
      T* p = data + base + c;
      for (int i = 0; i < n; ++i) buffer[i] = p[i * stride];
      for (int i = 0; i < n; ++i) {
        // The window is cut at the border: with n = 5 and radius 1, element 0 uses 0 to 1 and
        // element 4 uses 3 to 4.
        int const lo = std::max(0, i - radius), hi = std::min(n - 1, i + radius);
        T best = buffer[lo];
        for (int k = lo + 1; k <= hi; ++k)
          if (dilate ? best < buffer[k] : buffer[k] < best) best = buffer[k];
        p[i * stride] = best;
      }
    }
  }
}

template <typename T>
void box(TypedImage<T>& image, int radius, bool dilate) {
  Eigen::Vector3i const size(image.width(), image.height(), image.slices());
  // Each pass reads the result of the one before, and a maximum of maxima (or minimum of minima)
  // equals that of the full box.
  for (int axis = 0; axis < 3; ++axis) boxPass(image.pointer(), size, image.channels(), axis, radius, dilate);
}

}  // namespace

MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet& images) : m_input(images) {
  p_mode.setAttribute("min", "0");
  p_mode.setAttribute("max", "3");
  p_opSize.setAttribute("min", "1");
}

MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

// A null out only asks whether the data fit. The new algorithm keeps a reference to the set, which
// must outlive it.
bool MorphologicalOperationsAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::UNKNOWN, Data::NA);
  if (!set) return false;
  if (out) *out = new MorphologicalOperationsAlgorithm(*set);
  return true;
}

bool MorphologicalOperationsAlgorithm::apply(MemImage& image, int mode, int size) {
  if (size < 1 || mode < Dilation || mode > Closing) return false;
  // Integer division gives size 3 a radius of 1, thus 3 elements, and size 4 a radius of 2, thus
  // 5; size 1 changes nothing.
  int const radius = size / 2;
  return visitPixelType(image.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    TypedImage<T>* typed = image.typed<T>();
    if (!typed) return;
    switch (mode) {
      case Dilation: box(*typed, radius, true); break;
      case Erosion: box(*typed, radius, false); break;
      case Opening: box(*typed, radius, false); box(*typed, radius, true); break;
      case Closing: box(*typed, radius, true); box(*typed, radius, false); break;
    }
  });
}

void MorphologicalOperationsAlgorithm::compute() {
  // This status stands if cloning fails.
  setStatus(Error);
  if (p_opSize.value() < 1 || p_mode.value() < Dilation || p_mode.value() > Closing) {
    Log::log(4, "MorphologicalOperations", "Invalid operation size or mode");
    setStatus(UnusableInput);
    return;
  }
  if (m_input.empty()) {
    setStatus(UnusableInput);
    return;
  }
  std::unique_ptr<SharedImageSet> copy;
  // In place, frames handled before a failing one stay changed; a clone is simply dropped.
  if (!p_inPlace.value()) {
    copy = m_input.clone();
    if (!copy) return;
  }
  SharedImageSet& target = copy ? *copy : m_input;
  for (int i = 0; i < target.size(); ++i) {
    SharedImage* image = target.get(i);
    MemImage* mem = image ? image->mem() : nullptr;
    if (!mem || !apply(*mem, p_mode.value(), p_opSize.value())) {
      Log::log(4, "MorphologicalOperations", "Frame " + std::to_string(i) + " has no pixels to process");
      setStatus(UnusableInput);
      return;
    }
    image->setDirtyMem();
  }
  // An in-place run hands out no new set, since its result is the input itself.
  if (copy) m_output = std::move(copy);
  setStatus(Success);
}

OwningDataList MorphologicalOperationsAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin
