/*
 * Removes rings from a volume slice by slice, using the fact that a ring around the centre becomes
 * a straight line in polar coordinates. The constructor derives the polar grid from the input's
 * geometry, and compute() needs that grid. Each slice is resampled to polar on the GPU, filtered
 * on the CPU into a ring image, resampled back and subtracted. The dirty marks between these steps
 * keep the CPU and GPU copies in agreement.
 */
#include "corrections/ring/RingArtifactReduction.h"

#include "corrections/ring/RingKernels.h"

#include "Core/Log.h"
#include "GL/Framebuffer.h"
#include "GL/GlImage.h"
#include "GL/GlPolarToCartesian.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.RingArtifactReduction";

// The descriptor is taken by value, so the caller's stays unchanged. Shift 0 and scale 1 make the
// stored floats equal to the values.
std::shared_ptr<SharedImage> floatImage(ImageDescriptor d) {
  d.setPixelType(PixelType::Float);
  d.setShiftAndScale(0.0, 1.0);
  auto mem = TypedImage<float>::create(d);
  if (!mem) return nullptr;
  mem->setAttributesFrom(d);
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

}  // namespace

RingArtifactReduction::RingArtifactReduction(SharedImageSet& input) : m_input(input) {
  p_medianFilterRadius.setAttribute("min", "0");
  p_meanFilterSize.setAttribute("min", "0");
  p_numIterations.setAttribute("min", "1");
  if (SharedImage const* image = m_input.img(-1)) {
    ImageDescriptor const& d = image->descriptor();
    Eigen::Vector3d const E = d.extent();
    // Half the slice diagonal, so the grid reaches the corners. For an extent of 300 by 400 and
    // spacing 1, rho is 250, which gives 250 radii and round(250 * pi) = 785 angles, half the
    // outer circumference in pixels.
    double const rho = 0.5 * std::sqrt(E.x() * E.x() + E.y() * E.y());
    double const s = d.spacing().y() < d.spacing().x() ? d.spacing().y() : d.spacing().x();
    // Without a positive spacing the grid keeps its default state, and compute() refuses to run if
    // that has no width or height.
    if (s > 0) {
      int const nRadii = int(std::round(rho / s));
      int const nAngles = int(std::round(((rho + rho) * std::numbers::pi / s) * 0.5));
      m_grid = ImageDescriptor(PixelType::Float, nAngles, nRadii, 1, 1);
      m_grid.setSpacing(Eigen::Vector3d(nAngles > 0 ? 360.0 / nAngles : 1.0, s, 1.0), true);
      // The default mean window spans all angles, a full turn.
      p_meanFilterSize.setValue(nAngles);
    }
  }
}

RingArtifactReduction::~RingArtifactReduction() = default;

bool RingArtifactReduction::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::UNKNOWN, Data::NA);
  if (!set) return false;
  if (out) *out = new RingArtifactReduction(*set);
  return true;
}

void RingArtifactReduction::compute() {
  // The plain returns below rely on this: they leave the status at Error.
  setStatus(Error);
  int const radius = p_medianFilterRadius.value();
  int const meanSize = p_meanFilterSize.value();
  if (radius < 0 || meanSize < 0) {
    Log::error(kCategory, "medianFilterRadius ({}) and meanFilterSize ({}) must not be negative", radius, meanSize);
    setStatus(UnusableInput);
    return;
  }
  SharedImage* inImage = m_input.img(-1);
  MemImage const* inMem = inImage ? inImage->mem() : nullptr;
  if (!inMem || m_grid.width() < 1 || m_grid.height() < 1) {
    Log::error(kCategory, "The volume has no pixels or no spacing to build a polar grid from");
    setStatus(UnusableInput);
    return;
  }

  // An in-place run leaves nothing of an earlier run to hand over. Either way the rings are removed from a
  // copy: in place, its pixels go into the input only once every slice is done, so a failed or cancelled run
  // leaves the volume as it was.
  m_output.reset();
  std::unique_ptr<SharedImageSet> copy = m_input.clone();
  if (!copy) {
    Log::error(kCategory, "Cannot copy the volume");
    return;
  }
  SharedImage* targetImage = copy->img(-1);
  MemImage* volume = targetImage ? targetImage->mem() : nullptr;
  if (!volume) return;

  ImageDescriptor sliceDesc = inMem->descriptor();
  sliceDesc.setDimensions(Eigen::Vector3i(sliceDesc.width(), sliceDesc.height(), 1));
  // S holds the Cartesian slice and later the rings resampled from A; P receives the polar slice,
  // and C is passed to both filters.
  std::shared_ptr<SharedImage> S = floatImage(sliceDesc), P = floatImage(m_grid), C = floatImage(m_grid),
                               A = floatImage(m_grid);
  if (!S || !P || !C || !A) {
    Log::error(kCategory, "Cannot allocate the working images");
    return;
  }
  GL::Framebuffer framebuffer;
  GlPolarToCartesian polar(&framebuffer);
  // Both directions share these parameters and only the inverse flag is switched, so the way back
  // matches the way out.
  polar.setParam(360.f, 0.f, float(-inMem->descriptor().extent().y() / 2), false, false);
  polar.setInterpolationMode(1);

  int const slices = inMem->slices();
  int const iterations = p_numIterations.value();
  // A window wider than the circle is cut to one turn: 1000 on a grid of 785 angles becomes 785.
  int const window = std::min(meanSize, m_grid.width());
  double const threshold = double(p_diffThreshold.value());
  Progress::Task task(m_progress, slices, "Ring artifact reduction...");
  // The volume's CPU copy is written slice by slice: whatever ends the loop, its GPU copy is stale after.
  auto run = [&]() -> int {
  for (int z = 0; z < slices; ++z) {
    task.setCurrentStep(z);
    if (task.wasCanceled()) return Cancelled;
    // Slices are read from the untouched input, while the subtraction goes into the copy.
    if (!ring::copySlice(*inMem, z, *S->typedMem<float>())) {
      Log::error(kCategory, "Cannot read slice {} of pixel type {}", z, pixelTypeName(inMem->type()));
      return Error;
    }
    S->setDirtyMem();
    polar.setInverse(true);
    if (!polar.compute(*S->gl(), *P->gl())) return Error;
    // The transform wrote the texture, so the CPU access that follows must fetch it first.
    P->setDirtyGl();
    TypedImage<float>* p = P->typedMem<float>();
    TypedImage<float>* c = C->typedMem<float>();
    TypedImage<float>* a = A->typedMem<float>();
    if (!p || !c || !a) return Error;
    // With no iterations the ring image must be zero; otherwise rings left from the previous slice
    // would be subtracted.
    if (iterations < 1) a->fill(0.f);
    for (int i = 0; i < iterations; ++i) {
      ring::filterRadial(m_grid, radius, *p, *c, *a, i == 0, threshold);
      ring::filterAngular(m_grid, *a, *p, *c, window);
    }
    C->setDirtyMem();
    A->setDirtyMem();
    polar.setInverse(false);
    if (!polar.compute(*A->gl(), *S->gl())) return Error;
    S->setDirtyGl();
    TypedImage<float> const* ringSlice = S->typedMem<float>();
    // Only the ring estimate has been through the two resamplings. The slice itself keeps its
    // original sharpness, as it is corrected by subtraction.
    if (!ringSlice || !ring::subtractSlice(*volume, z, *ringSlice)) return Error;
  }
  return Success;
  };
  int const status = run();
  targetImage->setDirtyMem();
  if (status == Success && p_inPlace.value()) {
    MemImage* original = inImage->mem();
    // The sizes must match before the raw copy, which would otherwise read or write past a buffer.
    if (!original || original->byteSize() != volume->byteSize()) {
      Log::error(kCategory, "Cannot write the corrected volume into the input");
      return;
    }
    std::memcpy(original->data(), volume->data(), volume->byteSize());
    inImage->setDirtyMem();
  } else if (status == Success) {
    // On failure or cancellation the copy is simply dropped, and m_output stays null.
    m_output = std::move(copy);
  }
  setStatus(status);
}

// The list is empty after an in-place run, a failed run or an earlier call.
OwningDataList RingArtifactReduction::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin::CT
