#pragma once
// Assignment of an expression to an image leaf, the way every formula is evaluated.
//
// Set level: each selected image i of the target set (an empty selection selects all) gets the tree
// converted for i; it goes to the GPU when the target and the tree allow it and (strategy Gpu) must or
// (Either) the target already has a GPU copy, else it becomes a job on a per-call pool, after its CPU copies
// have been made current on this (the GL) thread. All jobs finish before the call returns.
// Image level: the GPU is offered the work first; otherwise the tree is converted for the pixel type of the
// target's CPU copy and the element loop runs (OpenMP over slices from 9 slices). Operands are checked
// first: an operand set of more than one but fewer images than the target, a missing image, a run-time-typed
// operand of another pixel type or a non-block operand smaller than the target rejects the assignment with
// an error in "ImageMath", and nothing is written or marked. assign() says whether every selected image was
// written; operator= (and +=, -=, *=) is the same call and returns the target leaf with that status
// (Assigned, Array.h). Neither can be dropped: ignoring either is a compile error in every file that can
// assign (Array.h), so a refusal always reaches the caller. Tests: tests/ImageMath/AssignTest.
#include "ImageMath/Array.h"
#include "ImageMath/Conversion.h"

#include "Core/Log.h"
#include "Lib/ImageMath/DispatchThread.h"
#include "Lib/ImageMath/GlRuntime.h"

#include <omp.h>

#include <atomic>
#include <string>
#include <type_traits>

namespace Tessarin::ImageMath {
namespace internal {

template <typename L>
struct IsArray : std::false_type {};
template <typename I, typename T, bool B>
struct IsArray<Array<I, T, B>> : std::true_type {};

/// Operand sets must hold one image or at least `n`; the first offending leaf's size is reported.
template <typename E>
bool checkSetOperands(E const& e, int n, std::string& why) {
  bool ok = true;
  e.forEachLeaf([&](auto const& leaf) {
    using Leaf = std::decay_t<decltype(leaf)>;
    if constexpr (IsArray<Leaf>::value) {
      if constexpr (Leaf::kLevel == Level::Set) {
        int k = leaf.numImgs();
        if (ok && k != 1 && k < n) {
          ok = false;
          why = "an operand set holds " + std::to_string(k) + " images for a target of " + std::to_string(n);
        }
      }
    }
  });
  return ok;
}

/// Every image-level leaf has an image.
template <typename E>
bool checkImageOperands(E const& e, std::string& why) {
  bool ok = true;
  e.forEachLeaf([&](auto const& leaf) {
    using Leaf = std::decay_t<decltype(leaf)>;
    if constexpr (IsArray<Leaf>::value) {
      if constexpr (Leaf::kLevel == Level::Image) {
        if (ok && !leaf.image()) {
          ok = false;
          why = "an operand image is missing";
        }
      }
    }
  });
  return ok;
}

/// Visitor checking memory-level leaves: each has memory of its pixel type, and non-block leaves at least
/// the element count of the layout they are read in. Nodes that read a subtree in its own layout at the
/// target's positions (channel views and folds, the condition of a select) rebind it with relayout(its
/// descriptor): that layout must then span the target's width, height and slices, or a row past its own
/// would be read. A node that maps positions itself (resampling) rebinds with relayout(element count).
struct MemoryCheck {
  std::size_t elements;
  Eigen::Vector3i reach;        ///< the target's extent, which positions range over; -1 where not known
  Eigen::Vector3i own{-1, -1, -1};  ///< the extent of the layout read in, when a node reads by position
  bool* ok;
  std::string* why;
  MemoryCheck relayout(std::size_t e) const { return MemoryCheck{e, Eigen::Vector3i(-1, -1, -1), {-1, -1, -1}, ok, why}; }
  MemoryCheck relayout(ImageDescriptor const& d) const {
    return MemoryCheck{d.elementCount().value_or(0), reach, Eigen::Vector3i(d.width(), d.height(), d.slices()), ok, why};
  }
  template <typename Leaf>
  void operator()(Leaf const& leaf) const {
    if constexpr (IsArray<Leaf>::value) {
      if constexpr (Leaf::kLevel == Level::Memory) {
        if (!*ok) return;
        bool const spans = own[0] < 0 || reach[0] < 0 || (own.array() >= reach.array()).all();
        if (!leaf.image()) {
          *ok = false;
          *why = "an operand has no CPU copy of pixel type " +
                 std::string(pixelTypeName(Utils::pixelTypeId<std::remove_const_t<typename Leaf::PixelT>>()));
        } else if (!Leaf::kIsBlock && (leaf.image()->elementCount() < elements || !spans)) {
          *ok = false;
          *why = "an operand of " + leaf.image()->descriptor().toString() + " is smaller than the target";
        } else if (leaf.image()->elementCount() == 0 && elements > 0) {
          *ok = false;
          *why = "an operand image is empty";
        }
      }
    }
  }
};

/// `reach`: the width, height and slices the target's positions range over.
template <typename E>
bool checkMemoryOperands(E const& e, std::size_t elements, Eigen::Vector3i const& reach, std::string& why) {
  bool ok = true;
  e.forEachLeaf(MemoryCheck{elements, reach, {-1, -1, -1}, &ok, &why});
  return ok;
}

/// Makes the CPU copies of the tree's image-level leaves current (GPU downloads need the GL thread).
template <typename E>
void prepareMemory(E const& e) {
  e.forEachLeaf([](auto const& leaf) {
    using Leaf = std::decay_t<decltype(leaf)>;
    if constexpr (IsArray<Leaf>::value) {
      if constexpr (Leaf::kLevel == Level::Image)
        if (leaf.image()) leaf.image()->mem();
    }
  });
}

/// The element loop over slices [z0, z1) of a target in the layout ((z * h + y) * w + x) * n + c.
// O3 here: at O2 the per-leaf mapping test is not hoisted out of the loop, which then does not vectorise.
template <bool Mapped, typename P, typename E>
__attribute__((optimize("O3"))) inline void assignSliceRange(P* data, int w, int h, int n, double shift, double scale, E const& e, int z0, int z1) {
  for (int z = z0; z < z1; ++z)
    for (int y = 0; y < h; ++y) {
      std::uint64_t const row = (std::uint64_t(z) * h + y) * std::uint64_t(w) * n;
      if (n == 1) {
        for (int x = 0; x < w; ++x) {
          double v = static_cast<double>(e.eval(row + x, Position(x, y, z, 0)));
          data[row + x] = storeConvert<P>(Mapped ? (v + shift) * scale : v);
        }
      } else {
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < n; ++c) {
            std::uint64_t index = row + std::uint64_t(x) * n + c;
            double v = static_cast<double>(e.eval(index, Position(x, y, z, c)));
            data[index] = storeConvert<P>(Mapped ? (v + shift) * scale : v);
          }
      }
    }
}

/// Serial below 9 slices, else OpenMP over slices (static schedule).
template <bool Mapped, typename P, typename E>
void assignSlices(P* data, int w, int h, int d, int n, double shift, double scale, E const& e) {
  if (d < 9) {
    assignSliceRange<Mapped>(data, w, h, n, shift, scale, e, 0, d);
    return;
  }
#pragma omp parallel for schedule(static)
  for (int z = 0; z < d; ++z) assignSliceRange<Mapped>(data, w, h, n, shift, scale, e, z, z + 1);
}

/// Memory level: the element loop. False (nothing written) when an operand is unfit.
template <typename Target, typename E>
bool assignMemory(Target const& target, E const& e) {
  auto* img = target.image();
  if (!img) return false;
  std::size_t elements = img->elementCount();
  std::string why;
  if (!checkMemoryOperands(e, elements, Eigen::Vector3i(img->width(), img->height(), img->slices()), why)) {
    Log::error("ImageMath", "Assignment to {} rejected: {}", img->descriptor().toString(), why);
    return false;
  }
  int const d = img->slices();
  if (!target.raw() && !(img->shift() == 0.0 && img->scale() == 1.0))
    assignSlices<true>(img->pointer(), img->width(), img->height(), d, img->channels(), img->shift(), img->scale(), e);
  else
    assignSlices<false>(img->pointer(), img->width(), img->height(), d, img->channels(), 0.0, 1.0, e);
  return true;
}

/// Image level on the CPU: dispatch on the pixel type of the target's CPU copy. False when nothing was written.
template <typename Target, typename E>
bool assignImageCpu(Target const& target, E const& e) {
  auto* image = target.image();
  if (!image) return false;
  if constexpr (!E::kCpu || E::kHasVariable) {
    Log::error("ImageMath", "An expression with {} cannot be evaluated on the CPU",
               E::kHasVariable ? "a Variable" : "GPU-only leaves");
    return false;
  } else {
    MemImage* mem = image->mem();
    if (!mem) {
      Log::error("ImageMath", "Assignment to {} rejected: the image has no CPU copy", image->descriptor().toString());
      return false;
    }
    bool written = false;
    pixelTypeSwitch(mem->type(), [&](auto tag) {
      using P = typename decltype(tag)::Type;
      auto t = target.template convertToMemImgExpr<P>();
      auto m = e.template convertToMemImgExpr<P>();
      written = assignMemory(t, m);
    });
    if (written) image->setDirtyMem();
    return written;
  }
}

/// Image level: GPU first, then the CPU. False when nothing was written.
template <typename Target, typename E>
bool assignImage(Target const& target, E const& e) {
  static_assert(E::kLevel != Level::Set, "convert a set-level expression per image, or assign it to a set leaf");
  auto* image = target.image();
  if (!image) return false;
  std::string why;
  if (!checkImageOperands(e, why)) {
    Log::error("ImageMath", "Assignment rejected: {}", why);
    return false;
  }
  if (assignGl(target, *const_cast<SharedImage*>(static_cast<SharedImage const*>(image)), e)) return true;
  return assignImageCpu(target, e);
}

/// Whether an image-level assignment goes to the GPU.
template <typename Target, typename E>
bool routesToGpu(Target const& target, E const& e) {
  if (target.deviceStrategy() == CpuOnly) return false;
  DeviceStrategy s = e.deviceStrategy();
  if (s == Gpu) return true;
  return s == Either && target.image() && target.image()->hasGl();
}

/// Set level: true when every selected image was written.
template <typename Target, typename E>
bool assignSet(Target const& target, E const& e) {
  auto* set = target.image();
  if (!set) return false;
  int n = host::imageCount(*set);
  std::string why;
  if (!checkSetOperands(e, n, why)) {
    Log::error("ImageMath", "Assignment rejected: {}", why);
    return false;
  }
  // Written by the CPU jobs; read once they have all finished.
  std::atomic<bool> ok = true;
  Selection selection = host::selectionOf(*set);
  std::unique_ptr<Threading::ThreadPool> pool;
  for (int i = 0; i < n; ++i) {
    if (!selection.isSelected(i, Selection::EmptyIsAll)) continue;
    auto t = target.convertToSharedImgExpr(static_cast<unsigned long>(i));
    auto x = e.convertToSharedImgExpr(static_cast<unsigned long>(i));
    if (!t.image()) continue;  // an unbacked frame of a sparse set: nothing to write
    if (routesToGpu(t, x)) {
      if (!assignImage(t, x)) ok = false;
      continue;
    }
    if (!checkImageOperands(x, why)) {
      Log::error("ImageMath", "Assignment to image {} rejected: {}", i, why);
      ok = false;
      continue;
    }
    t.image()->mem();
    prepareMemory(x);
    dispatchThread([t, x, &ok] { if (!assignImageCpu(t, x)) ok = false; }, pool, &ok);
  }
  if (pool) pool->waitUntilFinished(0);
  return ok;
}

}  // namespace internal

template <typename Image, typename T, bool IsBlock>
template <Expression E>
bool Array<Image, T, IsBlock>::assign(E const& e) {
  static_assert(!std::is_const_v<Image>, "a const leaf cannot be assigned to");
  if constexpr (kLevel == Level::Set) return internal::assignSet(*this, e);
  else if constexpr (kLevel == Level::Image) return internal::assignImage(*this, e);
  else return internal::assignMemory(*this, e);
}


}  // namespace Tessarin::ImageMath
