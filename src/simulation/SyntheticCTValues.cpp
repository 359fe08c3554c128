/*
 * Turns the distances in a float image set into synthetic CT values in place, on the GPU or the
 * CPU. Every selected image is checked against its labels before the first write; the device is
 * then chosen from the GL version and the presence of GPU copies, and both devices evaluate one
 * shared formula. Since the distances are overwritten, a second call on the same set would read CT
 * values as distances.
 */
#include "simulation/SyntheticCTValues.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <cmath>
#include <vector>

namespace Tessarin::CT {

// Scalar form of the formula, in double precision where the image form casts the parameters to
// float. With the defaults, d = 2 inside gives exp(-1), about 0.368, and d = 0 outside gives 1.0 +
// 0.2 = 1.2.
double SyntheticCTParameters::value(double d, bool inside) const {
  if (inside) return std::exp(-insideDecay * d);
  return firstOutsideAmplitude * std::exp(-firstOutsideDecay * d) +
         secondOutsideAmplitude * std::exp(-secondOutsideDecay * d);
}

bool syntheticCTValuesOnGpu(GL::Version const& version) { return version.atLeast(4, 3); }

namespace {

/// The values as one formula on the device `strategy` names: the same tree on both, the labels read as the
/// 8-bit images they are. False (the engine logs why) when an image could not be written.
bool evaluate(SharedImageSet& values, SharedImageSet const& labels, SyntheticCTParameters const& p,
              ImageMath::DeviceStrategy strategy) {
  ImageMath::Array<SharedImageSet> d(values);
  ImageMath::Array<SharedImageSet const, unsigned char> label(labels);
  auto const inside = ImageMath::exp(-float(p.insideDecay) * d);
  auto const outside = float(p.firstOutsideAmplitude) * ImageMath::exp(-float(p.firstOutsideDecay) * d) +
                       float(p.secondOutsideAmplitude) * ImageMath::exp(-float(p.secondOutsideDecay) * d);
  auto const formula = ImageMath::select(label > 0.0f, inside, outside);
  // The formula has `d` as a leaf, so the assignment reads the images it overwrites. That works
  // because a result pixel depends only on the distance and label at its own position.
  return d.assign(ImageMath::internal::DeviceStrategyWrapperTpl<std::decay_t<decltype(formula)>>(formula, strategy));
}

/// Whether every image the formula reads or writes has a GPU copy.
bool allOnGpu(SharedImageSet& values, SharedImageSet const& labels) {
  // Excluded value images are not written and need no GPU copy, but the label images are all asked
  // for. One missing copy sends the whole call to the CPU path.
  for (int i = 0; i < values.size(); ++i)
    if (values.selection().isSelected(i, Selection::EmptyIsAll) && !values.gl(i)) return false;
  for (int i = 0; i < labels.size(); ++i)
    if (!labels.gl(i)) return false;
  return true;
}

}  // namespace

bool applySyntheticCTValues(SharedImageSet& values, SharedImageSet const& labels, SyntheticCTParameters const& p,
                            GL::Version const* version, bool* onGpu) {
  constexpr char const* kCategory = "CT.SyntheticCTFromMesh";
  // Cleared before any check, so every refusal reports false here; only a finished GPU pass sets
  // it.
  if (onGpu) *onGpu = false;
  int const n = values.size();
  if (labels.size() != 1 && labels.size() != n) {
    Log::error(kCategory, "{} label images cannot label {} value images", labels.size(), n);
    return false;
  }
  // Check everything first, on the descriptors (a GPU-only image is not downloaded for it): a refusal leaves
  // every image as it was.
  std::vector<std::pair<SharedImage*, SharedImage const*>> work;
  for (int i = 0; i < n; ++i) {
    if (!values.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage* v = values.get(i);
    SharedImage const* l = labels.get(labels.size() == 1 ? 0 : i);
    // The order matters: null pointers are ruled out before valid() is called, and the descriptors
    // are read only once both images are valid.
    bool fits = v && l && v->valid() && l->valid();
    if (fits) {
      ImageDescriptor const &vd = v->descriptor(), &ld = l->descriptor();
      fits = vd.pixelType() == PixelType::Float && ld.pixelType() == PixelType::UByte && vd.channels() == 1 &&
             ld.channels() == 1 && vd.size() == ld.size();
    }
    if (!fits) {
      Log::error(kCategory, "Image {}: values must be one-channel float and labels one-channel 8-bit of its size", i);
      return false;
    }
    work.emplace_back(v, l);
  }
  GL::Version current;
  if (!version && GL::Context::current()) current = GL::versionInfo();
  // The version is tested first, so no GPU copy is requested when the CPU path is already decided.
  // Passing version 4.2 therefore forces the CPU even under a newer context.
  if (syntheticCTValuesOnGpu(version ? *version : current) && allOnGpu(values, labels)) {
    if (!evaluate(values, labels, p, ImageMath::Gpu)) {
      Log::error(kCategory, "The synthetic CT values could not be written");
      return false;
    }
    if (onGpu) *onGpu = true;
    return true;
  }
  // Asks for the typed CPU memory of all pairs before evaluating, so an unreadable image is found
  // while the distances are still intact.
  for (auto const& [v, l] : work)
    if (!v->typedMem<float>() || !l->typedMem<unsigned char>()) {
      Log::error(kCategory, "The values or their labels cannot be read");
      return false;
    }
  if (!evaluate(values, labels, p, ImageMath::CpuOnly)) {
    Log::error(kCategory, "The synthetic CT values could not be written");
    return false;
  }
  // The CPU pass wrote the memory copies, so the selected images are marked accordingly. Excluded
  // images kept their pixels and stay unmarked.
  for (int i = 0; i < n; ++i)
    if (values.selection().isSelected(i, Selection::EmptyIsAll)) values.get(i)->setDirtyMem();
  return true;
}

}  // namespace Tessarin::CT
