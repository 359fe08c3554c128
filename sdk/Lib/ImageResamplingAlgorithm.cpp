/*
 * Moves each frame of an image set onto a new pixel grid. For every frame the target grid is
 * derived from the resampling mode; the pixels are then either reduced bin by bin or looked up by
 * mapping each output pixel through world space into the input. Both kernels work on stored
 * numbers in double, one output row at a time, and convert to the output type when the row is
 * stored. All frames are finished before any result is published, either as a new set or by
 * replacing the input's pixels.
 */
#include "Lib/ImageResamplingAlgorithm.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TrilinearCell.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace Tessarin {

namespace {

constexpr char const* kCategory = "Lib.ImageResampling";

// Stored numbers of one output row, written into the output's own type (saturating).
void storeRow(MemImage& out, std::size_t offset, double const* row, std::size_t count) {
  // The output type is resolved here, once per row, so the kernels are instantiated for the input
  // type only and not for every pair of types. The cast to TypedImage is valid because U is chosen
  // from out.type().
  visitPixelType(out.type(), [&](auto tag) {
    using U = typename decltype(tag)::Type;
    U* dst = static_cast<TypedImage<U>&>(out).pointer() + offset;
    for (std::size_t k = 0; k < count; ++k) dst[k] = saturateCast<U>(row[k]);
  });
}

// The output's pixel-to-world placement in the input's pixel space, and the affine mapping of stored numbers.
struct WarpPlan {
  Eigen::Matrix4d outPixelToInPixel;
  // These are applied after interpolation, which gives the same result as converting every
  // neighbour first, since the mapping is affine and the weights of a cell add up to one.
  double gain = 1.0, offset = 0.0;  // out storage = in storage * gain + offset
  double outside = 0.0;             // stored number of the value 0
};

// Fills the output by looking up each of its pixels in the input. Along a row the input position
// moves by the first matrix column, so the full matrix product is needed only at the row start.
template <typename T>
void warpTyped(TypedImage<T> const& in, MemImage& out, WarpPlan const& plan, bool linear) {
  T const* src = in.pointer();
  int const n[3] = {in.width(), in.height(), in.slices()};
  int const channels = in.channels();
  int const w = out.width(), h = out.height(), s = out.slices();
  Eigen::Matrix4d const& m = plan.outPixelToInPixel;
  Eigen::Vector3d const dx = m.block<3, 1>(0, 0);
  std::size_t const rowElements = std::size_t(w) * channels;
#pragma omp parallel for schedule(static) if (std::int64_t(w) * h * s >= (1 << 15))
  // Rows of all slices form one index so that threads share them evenly: with h = 3, row 7 is y =
  // 1 in slice z = 2. Each iteration writes only its own row.
  for (int row = 0; row < h * s; ++row) {
    int const y = row % h, z = row / h;
    // Declared inside the loop so that every iteration, and with it every thread, has its own
    // buffer.
    std::vector<double> values(rowElements, 0.0);
    Eigen::Vector3d const start = (m * Eigen::Vector4d(0, y, z, 1)).head<3>();
    for (int x = 0; x < w; ++x) {
      // Multiplying by x instead of adding dx repeatedly keeps rounding errors from building up
      // along the row.
      Eigen::Vector3d const q = start + double(x) * dx;
      bool inside = true;
      // Pixel centres are whole numbers, so the image covers half a pixel beyond the outer
      // centres: 4 pixels span -0.5 to 3.5. A NaN coordinate fails the comparisons and counts as
      // outside.
      for (int a = 0; a < 3; ++a) inside = inside && q[a] >= -0.5 && q[a] <= n[a] - 0.5;
      double* v = values.data() + std::size_t(x) * channels;
      if (!inside) {
        for (int c = 0; c < channels; ++c) v[c] = plan.outside;
        continue;
      }
      detail::TrilinearCell const cell = detail::trilinearCell(q, n, !linear);
      for (int c = 0; c < channels; ++c) {
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
          double const weight = cell.weight(k);
          // Besides saving a read, the skip keeps a NaN or infinite neighbour without weight from
          // spoiling the sum, as 0 * NaN is NaN.
          if (weight == 0.0) continue;
          sum += weight * double(src[((std::size_t(cell.z(k)) * n[1] + cell.y(k)) * n[0] + cell.x(k)) * channels + c]);
        }
        v[c] = sum * plan.gain + plan.offset;
      }
    }
    storeRow(out, std::size_t(row) * rowElements, values.data(), rowElements);
  }
}

// Reduces each block of b pixels to one number per channel. No bounds are checked in the loops:
// the output must have at most the input size divided by b on every axis, which bin() ensures.
template <typename T>
void binTyped(TypedImage<T> const& in, MemImage& out, Eigen::Vector3i const& b, int reduction) {
  T const* src = in.pointer();
  int const W = in.width(), H = in.height(), channels = in.channels();
  int const w = out.width(), h = out.height(), s = out.slices();
  double const count = double(b[0]) * b[1] * b[2];
  std::size_t const rowElements = std::size_t(w) * channels;
#pragma omp parallel for schedule(static) if (std::int64_t(w) * h * s * b[0] * b[1] * b[2] >= (1 << 15))
  for (int row = 0; row < h * s; ++row) {
    int const y = row % h, z = row / h;
    std::vector<double> values(rowElements);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        // Each start value is neutral for its reduction, so the first pixel of the bin always
        // replaces or adds to it correctly.
        double acc = reduction == ImageResamplingAlgorithm::Average ? 0.0
                     : reduction == ImageResamplingAlgorithm::Maximum ? -std::numeric_limits<double>::infinity()
                                                                      : std::numeric_limits<double>::infinity();
        for (int k = z * b[2]; k < (z + 1) * b[2]; ++k)
          for (int j = y * b[1]; j < (y + 1) * b[1]; ++j)
            for (int i = x * b[0]; i < (x + 1) * b[0]; ++i) {
              double const v = double(src[((std::size_t(k) * H + j) * W + i) * channels + c]);
              if (reduction == ImageResamplingAlgorithm::Average) acc += v;
              else if (reduction == ImageResamplingAlgorithm::Maximum) acc = std::max(acc, v);
              else acc = std::min(acc, v);
            }
        // Bins are always full, so one constant count serves them all: 7 pixels with factor 2 give
        // 3 bins, and pixel 6 is never read.
        values[std::size_t(x) * channels + c] = reduction == ImageResamplingAlgorithm::Average ? acc / count : acc;
      }
    storeRow(out, std::size_t(row) * rowElements, values.data(), rowElements);
  }
}

// Pose of a grid of `size` pixels whose pixel 0 sits at `firstPixel` (old pixel units) of the old grid.
Eigen::Matrix4d shiftedPose(ImageDescriptorWorld const& old, Eigen::Vector3d const& firstPixel,
                            Eigen::Vector3i const& size, Eigen::Vector3d const& spacing) {
  // New centre in old pixel units: firstPixel + (size - 1) / 2 new pixels.
  Eigen::Vector3d centre = firstPixel;
  // For 10 pixels of spacing 1 binned by 2, firstPixel is 0.5, size 5 and spacing 2: 0.5 + 0.5 * 4
  // * 2 / 1 = 4.5, the old centre. With 11 pixels the result is still 4.5 while the old centre is
  // 5, so the pose shifts by half a pixel.
  for (int a = 0; a < 3; ++a) centre[a] += 0.5 * (size[a] - 1) * spacing[a] / old.spacing()[a];
  Eigen::Vector4d const image = old.pixelToImageMatrix() * centre.homogeneous();
  Eigen::Matrix4d pose = old.matrixToWorld();
  // Only the translation changes; the orientation of the old pose is kept.
  pose.block<3, 1>(0, 3) = (old.matrixToWorld() * Eigen::Vector4d(image[0], image[1], image[2], 1.0)).head<3>();
  return pose;
}

// The size limit leaves headroom for int arithmetic on pixel indices. Spacing must be positive and
// finite because positions are divided by it.
bool validDescriptor(ImageDescriptor const& d) {
  return d.isValid() && d.size().maxCoeff() <= INT_MAX / 4 && (d.spacing().array() > 0).all() &&
         d.spacing().allFinite();
}

}  // namespace

ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet& input, SharedImageSet* reference)
    : m_input(input), m_reference(reference) {
  // Giving a reference selects the mode that uses it; without one the parameter keeps its default.
  if (reference) p_resamplingMode.setValue(Reference);
  p_resamplingMode.setAttribute("values", "Reference,TargetSpacing,TargetDimensions,TargetBinning,TargetDescriptors");
  p_interpolationMode.setAttribute("values", "Nearest,Linear");
  p_reductionMode.setAttribute("values", "Lookup,Average,Maximum,Minimum");
}

// The mode is set after delegating. The number of targets is not checked here but when a frame's
// target is requested, where a mismatch with the set's size yields no target.
ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet& input, std::vector<ImageDescriptorWorld> targets)
    : ImageResamplingAlgorithm(input, nullptr) {
  m_targets = std::move(targets);
  p_resamplingMode.setValue(TargetDescriptors);
}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

Eigen::Vector3i ImageResamplingAlgorithm::binningFactors(Eigen::Vector3i const& n) const {
  // A factor larger than the axis is reduced to the axis length, so binning a single-slice image
  // by 2 x 2 x 2 uses 2 x 2 x 1. The inner maximum keeps the factor, later a divisor, from
  // becoming 0.
  return p_targetBinning.value().cwiseMin(n.cwiseMax(1));
}

// Works out the grid, pose and descriptor of one output frame, or nothing when the parameters do
// not fit. It starts from the frame's own descriptor, so whatever a mode does not set, such as the
// pixel type, stays as in the input.
std::optional<ImageDescriptorWorld> ImageResamplingAlgorithm::targetOf(int frame) const {
  SharedImage const* image = m_input.get(frame);
  if (frame < 0 || !image || !image->valid()) return std::nullopt;
  ImageDescriptorWorld const old = image->descriptorWorld();
  Eigen::Vector3i const n = old.size();
  ImageDescriptorWorld target = old;
  switch (p_resamplingMode.value()) {
    case Reference: {
      if (!m_reference || m_reference->empty()) return std::nullopt;
      // A reference set with one image serves every frame; otherwise frame i is paired with
      // reference image i.
      SharedImage const* ref = m_reference->get(m_reference->size() == 1 ? 0 : frame);
      if (!ref || !ref->valid()) return std::nullopt;
      ImageDescriptorWorld const r = ref->descriptorWorld();
      target.setDimensions(r.size());
      target.setSpacing(r.spacing(), r.isMetric());
      target.setMatrixToWorld(r.matrixToWorld());
      break;
    }
    case TargetSpacing: {
      Eigen::Vector3d const s = p_targetSpacing.value();
      if (!s.allFinite() || (s.array() <= 0).any()) return std::nullopt;
      Eigen::Vector3i size = n;
      Eigen::Vector3d spacing = old.spacing();
      for (int a = 0; a < 3; ++a) {
        // An axis of one pixel, such as the slice axis of a 2-D image, keeps its size and spacing
        // whatever spacing is requested.
        if (n[a] <= 1) continue;
        // The requested spacing is met exactly and the extent gives way: 100 pixels of 0.5 at
        // target 0.3 give 166.67, rounded to 167, which covers 50.1 instead of 50. The count stays
        // a double until it has passed the limit, because converting too large a number to int is
        // undefined.
        double const count = std::max(1.0, std::round(n[a] * old.spacing()[a] / s[a]));
        if (count > INT_MAX / 4) return std::nullopt;
        size[a] = int(count);
        spacing[a] = s[a];
      }
      target.setDimensions(size);
      target.setSpacing(spacing);
      break;
    }
    case TargetDimensions: {
      Eigen::Vector3i const d = p_targetDimensions.value();
      if ((d.array() < 0).any()) return std::nullopt;
      Eigen::Vector3i size = n;
      Eigen::Vector3d spacing = old.spacing();
      for (int a = 0; a < 3; ++a)
        if (d[a] > 0) {
          size[a] = d[a];
          // Here the extent is exact and the spacing gives way: 100 pixels of 0.5 resampled to 40
          // get spacing 1.25. An entry of 0 leaves its axis alone.
          spacing[a] = old.spacing()[a] * n[a] / d[a];
        }
      target.setDimensions(size);
      target.setSpacing(spacing);
      break;
    }
    case TargetBinning: {
      if ((p_targetBinning.value().array() < 1).any()) return std::nullopt;
      Eigen::Vector3i const b = binningFactors(n);
      Eigen::Vector3i const size = n.cwiseQuotient(b).cwiseMax(1);
      Eigen::Vector3d const spacing = old.spacing().cwiseProduct(b.cast<double>());
      // Pixel 0 of the binned grid is the centre of the first bin.
      Eigen::Vector3d const first = 0.5 * (b.cast<double>() - Eigen::Vector3d::Ones());
      target.setDimensions(size);
      target.setSpacing(spacing);
      target.setMatrixToWorld(shiftedPose(old, first, size, spacing));
      break;
    }
    case TargetDescriptors:
      if (m_targets.size() != std::size_t(m_input.size())) return std::nullopt;
      // The given descriptor replaces everything, including type, shift and scale, except the
      // channel count, which resampling cannot change.
      target = m_targets[std::size_t(frame)];
      target.setChannels(old.channels());
      break;
    default:
      return std::nullopt;
  }
  // A common last check for all modes, since references and supplied descriptors arrive here
  // unchecked.
  if (!validDescriptor(target)) return std::nullopt;
  return target;
}

std::unique_ptr<MemImage> ImageResamplingAlgorithm::warp(SharedImage const& image, ImageDescriptorWorld const& target,
                                                         bool linear) {
  countWork(Work::Resampling);
  MemImage const* in = image.mem();
  if (!in || !validDescriptor(target)) return nullptr;
  ImageDescriptor d = target.descriptor();
  d.setChannels(in->channels());
  std::unique_ptr<MemImage> out = MemImage::create(d);
  if (!out) return nullptr;
  WarpPlan plan;
  // Read from right to left: output pixel to world, then world to input pixel. Differences in
  // pose, spacing and size are all contained in this one matrix.
  plan.outPixelToInPixel = image.descriptorWorld().worldToPixelMatrix() * target.pixelToWorldMatrix();
  // value = s / scale - shift on both sides.
  plan.gain = d.scale() / in->descriptor().scale();
  plan.offset = (d.shift() - in->descriptor().shift()) * d.scale();
  plan.outside = d.valueToStorage(0.0);
  visitPixelType(in->type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    warpTyped(static_cast<TypedImage<T> const&>(*in), *out, plan, linear);
  });
  return out;
}

std::unique_ptr<MemImage> ImageResamplingAlgorithm::bin(MemImage const& image, Eigen::Vector3i const& factors,
                                                        int reduction) {
  countWork(Work::Resampling);
  Eigen::Vector3i const n(image.width(), image.height(), image.slices());
  // Factors beyond the image size are refused here, not clamped, so callers pass them through
  // binningFactors first. Lookup is refused as well, because it is not a reduction over a bin.
  if ((factors.array() < 1).any() || (factors.array() > n.array()).any() ||
      (reduction != Average && reduction != Maximum && reduction != Minimum))
    return nullptr;
  ImageDescriptor d = image.descriptor();
  // The integer quotient drops the pixels left over at the end of an axis.
  d.setDimensions(n.cwiseQuotient(factors));
  d.setSpacing(image.descriptor().spacing().cwiseProduct(factors.cast<double>()));
  std::unique_ptr<MemImage> out = MemImage::create(d);
  if (!out) return nullptr;
  visitPixelType(image.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    binTyped(static_cast<TypedImage<T> const&>(image), *out, factors, reduction);
  });
  return out;
}

// Runs in two phases: all frames are resampled into a local list, and only then is the output set
// filled or the input replaced.
void ImageResamplingAlgorithm::compute() {
  m_output.reset();
  // Set in advance so that the early returns below report unusable input; only a failed resampling
  // and the successful end overwrite it.
  setStatus(UnusableInput);
  if (m_input.empty()) {
    Log::error(kCategory, "Nothing to resample: the image set is empty");
    return;
  }
  int const mode = p_resamplingMode.value();
  bool const linear = p_interpolationMode.value() != Nearest;
  int const reduction = p_reductionMode.value();
  if (reduction < Lookup || reduction > Minimum) {
    Log::error(kCategory, "Unknown reductionMode {}", reduction);
    return;
  }
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < m_input.size(); ++i) {
    SharedImage const& image = *m_input.get(i);
    std::optional<ImageDescriptorWorld> target = targetOf(i);
    if (!target) {
      Log::error(kCategory, "Frame {} cannot be resampled in resamplingMode {} (missing reference or targets, or a "
                 "bad target size, spacing or binning)", i, mode);
      return;
    }
    MemImage const* in = image.mem();
    if (!in) {
      Log::error(kCategory, "Frame {} has no pixels", i);
      return;
    }
    std::unique_ptr<MemImage> out;
    // Lookup binning goes through warp, which samples at the centre of each bin. With factor 2
    // that centre lies midway between two pixels, so linear interpolation blends them.
    if (mode == TargetBinning && reduction != Lookup) {
      // The factors are clamped exactly as in targetOf, so the binned size agrees with the target
      // grid.
      out = bin(*in, binningFactors(in->descriptor().size()), reduction);
    } else {
      out = warp(image, *target, linear);
    }
    if (!out) {
      Log::error(kCategory, "Frame {}: no memory for the resampled image {}", i, target->toString());
      setStatus(Error);
      return;
    }
    // Applied after either path so that the frame carries the target's spacing together with its
    // metric flag.
    out->setSpacing(target->spacing(), target->isMetric());
    auto frame = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(out)));
    frame->setMatrixToWorld(target->matrixToWorld());
    frame->setDeformation(image.deformation());
    frames.push_back(std::move(frame));
  }
  if (p_createNewImage.value()) {
    // The new set takes the frames in input order, so frame i of the output belongs to frame i of
    // the input.
    m_output = m_input.clone(SharedImageSet::NoImages);
    for (auto& frame : frames) m_output->add(std::move(frame));
  } else {
    // Replaced only now, so a failure above leaves the input untouched.
    for (int i = 0; i < m_input.size(); ++i) {
      SharedImage& image = *m_input.get(i);
      image.assign(frames[std::size_t(i)]->sharedMem());
      image.setMatrixToWorld(frames[std::size_t(i)]->matrixToWorld());
      // The mask belongs to the previous pixel grid, which no longer matches the assigned pixels.
      image.setMask(nullptr);
    }
  }
  setStatus(Success);
}

OwningDataList ImageResamplingAlgorithm::takeOutput() {
  OwningDataList out;
  // Ownership passes to the caller, so a second call finds nothing to hand out. The list is also
  // empty after a run that replaced the input or failed, since compute() resets the output first.
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
