/*
 * Corrects metal in cone-beam projections by thresholding a volume, projecting the metal back onto
 * the detector and replacing the pixels it covers. compute() wraps run(), which does all the work
 * on copies and fills the member outputs at its very end; takeOutput() then moves them out. Inside
 * the frame loop one 8-bit mask image is shared by the morphology, the inpainting program and the
 * smoothing. Its content changes from raw metal, to widened metal, to smoothing weights, so the
 * order of the steps matters.
 */
#include "corrections/metal/MetalArtifactReduction.h"

#include "corrections/metal/MetalKernels.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"
#include "GL/GlExplicitMaskInclude.h"
#include "GL/GlImage.h"
#include "GL/GlSeparableConvolutionFilter.h"
#include "GL/ImageProgram.h"
#include "Lib/DataList.h"
#include "Lib/ExplicitMask.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamUtils.h"

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.MetalArtifactReduction";

// A float copy of a set of another pixel type, in value units (the projector reads float volumes).
std::unique_ptr<SharedImageSet> asFloat(SharedImageSet const& set) {
  // The indicator is built in the volume's own pixel type, so an integer volume passes through
  // here before projection. A frame without CPU memory gives a null result, which run() turns into
  // Error.
  auto out = detail::cloneContainer(set, PixelType::Float, 0);
  for (int i = 0; i < set.size(); ++i) {
    MemImage const* s = set.mem(i);
    MemImage* d = out->mem(i);
    if (!s || !d) return nullptr;
    ImageDescriptor const& desc = s->descriptor();
    // The source descriptor converts storage numbers to values, so the projector does not see raw
    // integer storage.
    for (std::size_t k = 0; k < d->elementCount(); ++k) d->setElementFromDouble(k, desc.storageToValue(s->elementAsDouble(k)));
    // The pixels were written through the CPU pointer, so a GPU copy of this frame would be stale.
    out->get(i)->setDirtyMem();
  }
  return out;
}

/// Puts frame masks back on every exit of the frame loop.
struct MaskRestorer {
  SharedImageSet* set = nullptr;
  int frame = -1;
  std::shared_ptr<Mask> saved;
  // Setting frame to -1 makes a second call do nothing, so the destructor can safely follow an
  // explicit restore().
  void restore() {
    if (set && frame >= 0) set->get(frame)->setMask(saved);
    frame = -1;
  }
  ~MaskRestorer() { restore(); }
};

}  // namespace

MetalArtifactReduction::MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* volume)
    : AlgorithmReconstructionDecorator<Algorithm>(projections), m_volume(volume) {}

MetalArtifactReduction::~MetalArtifactReduction() = default;

bool MetalArtifactReduction::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1 && data.size() != 2) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!projections || !Utils::isConeBeamData(*projections)) return false;
  SharedImageSet* volume = nullptr;
  if (data.size() == 2) {
    volume = data.getImage(Data::VOLUME, Data::CT);
    // Volume files carry no modality: a volume of unknown modality is taken as CT.
    if (!volume) volume = data.getImage(Data::VOLUME, Data::NA);
    // Two items are accepted only if the second really is a separate volume: the set already
    // chosen as projections cannot also serve as the volume to threshold.
    if (!volume || volume == projections || (volume->modality() != Data::CT && volume->modality() != Data::NA))
      return false;
  }
  // With a null out the call is a pure test; otherwise the caller receives a newly allocated
  // algorithm that borrows both sets.
  if (out) *out = new MetalArtifactReduction(*projections, volume);
  return true;
}

void MetalArtifactReduction::clearOutputs() {
  m_reconstruction.reset();
  m_corrected.reset();
  m_masks.reset();
}

// Error is set first, so an exception leaving run() cannot leave an older Success behind. Outputs
// are dropped on any other result, including the early returns that come before run() clears them
// itself.
void MetalArtifactReduction::compute() {
  setStatus(Error);
  int const status = run();
  if (status != Success) clearOutputs();
  setStatus(status);
}

int MetalArtifactReduction::run() {
  SharedImageSet& projections = *m_projections;
  int const frames = projections.size();
  Progress::Task task(m_progress, frames, "Metal artifact reduction...");
  double const threshold = p_metalThreshold.value();
  // Only exactly 0.0 counts as unset; a negative threshold is accepted and used as given.
  if (threshold == 0.0) {
    Log::error(kCategory, "The threshold is not manually specified");
    return Error;
  }
  ReconstructionAlgorithm* recon = getReconAlgorithm();
  if (!recon || frames == 0) {
    Log::error(kCategory, "No projections to correct");
    return Error;
  }
  // The projection operator and the data b come from the reconstruction's own data term, so the
  // metal is projected with the geometry used to reconstruct. Both pointers are borrowed and used
  // again after recon->compute(), which must therefore leave them alive.
  OptimizationProblem* problem = recon->problem();
  LinearResidual const* residual = problem && problem->dataTermPtr() ? problem->dataTerm().residual() : nullptr;
  LinearOperator const* A = residual ? residual->A() : nullptr;
  SharedImageSet const* b = residual ? residual->b() : nullptr;
  if (!A || !b) {
    Log::error(kCategory, "The reconstruction problem has no data term to forward-project the metal with");
    return Error;
  }
  // Releases the results of an earlier run before the new volumes are allocated.
  clearOutputs();

  // 1. Reconstruct; keep a copy.
  recon->compute();
  if (recon->status() != Success) {
    Log::error(kCategory, "The reconstruction failed (status {})", recon->status());
    // Cancellation is passed on as such; any other failure of the embedded algorithm becomes
    // Error.
    return recon->status() == Cancelled ? Cancelled : Error;
  }
  std::unique_ptr<SharedImageSet> reconstruction =
      recon->reconstruction() ? recon->reconstruction()->clone(SharedImageSet::CloneAll) : nullptr;
  if (!reconstruction || reconstruction->empty()) {
    Log::error(kCategory, "The reconstruction has no volume");
    return Error;
  }

  // 2. The metal indicator, once: the projector would evaluate an expression input into a volume per frame.
  SharedImageSet const& metalVolume = m_volume ? *m_volume : *reconstruction;
  // The container takes the volume's pixel type because metalIndicator() refuses a target of
  // another type. The conversion to float has to wait until the indicator is written.
  std::unique_ptr<SharedImageSet> indicator = detail::cloneContainer(metalVolume, metalVolume.get(-1)->descriptor().pixelType(), 0);
  if (!indicator || !metal::metalIndicator(metalVolume, threshold, *indicator)) return Error;
  if (indicator->get(-1)->descriptor().pixelType() != PixelType::Float) indicator = asFloat(*indicator);
  if (!indicator) return Error;

  // 3. Working objects, made once.
  SharedImage* frame0 = projections.get(-1);
  // This clone's pixels are overwritten in each frame before they are read; it serves as the input
  // of the smoothing and carries the mask for it.
  std::unique_ptr<SharedImage> working = frame0->clone();
  auto maskImage = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(
      TypedImage<std::uint8_t>::create(Eigen::Vector3i(frame0->descriptor().width(), frame0->descriptor().height(),
                                                       frame0->descriptor().slices()),
                                       1)));
  // The loop relies on frameMask and maskSet referring to maskImage itself: the pixels are
  // rewritten several times per frame, and the mask is never rebuilt. The image is made once, from
  // one frame's dimensions, so the frames must share that size.
  auto frameMask = std::make_shared<ExplicitMask>(maskImage);
  if (!working || !maskImage->valid()) return Error;
  working->setMask(frameMask);
  SharedImageSet maskSet(maskImage);
  MorphologicalOperationsAlgorithm closing(maskSet), dilation(maskSet);
  closing.setInPlace(true);
  closing.setMode(MorphologicalOperationsAlgorithm::Closing);
  dilation.setInPlace(true);  // the later steps read the mask image itself
  dilation.setMode(MorphologicalOperationsAlgorithm::Dilation);
  GlExplicitMaskInclude maskInclude("mask");
  std::unique_ptr<GL::ImageProgram> inpainting;
  try {
    inpainting = std::make_unique<GL::ImageProgram>("TessarinCT/ProjectionMARInpainting.frag", "", false,
                                                    GL::ImageProgram::Normalized, GL::Program::Deferred);
    // The program reads its mask through the include: it is built once the include is there.
    inpainting->addAbstractIncludeDefinition(&maskInclude, GL::Program::Immediate);
  } catch (std::exception const& e) {
    Log::error(kCategory, "The inpainting program does not build: {}", e.what());
    return Error;
  }
  GlSmoothingFilter smoothing;
  if (!smoothing.setKernelSize(p_gaussianKernelSize.value(), -1.0)) return Error;

  // Always corrected in a copy: in place, its frames replace the input's only once every frame is done, so a
  // failed or cancelled run leaves the input as it was.
  std::unique_ptr<SharedImageSet> copy = projections.clone(SharedImageSet::CloneAll);
  if (!copy) return Error;
  SharedImageSet& corrected = *copy;
  std::unique_ptr<SharedImageSet> masks = detail::cloneContainer(projections, PixelType::Float, 0);
  // A pool of one frame is enough, since the loop selects and projects a single frame at a time;
  // this avoids holding forward projections for the whole scan.
  detail::SparseSharedImageSet frameProjection = detail::createSparseSharedImageSetContainer(*b, 1, PixelType::Float, 0);
  if (!masks || !frameProjection.container) return Error;

  // 4. Frame by frame.
  for (int i = 0; i < frames; ++i) {
    task.setCurrentStep(i);
    if (task.wasCanceled()) return Cancelled;
    // Selecting frame i alone, before the container is updated, is what makes pool[0] the
    // projection of that frame when the detector mask is built below.
    Selection selection;
    selection.setNone();
    selection.setSelected(i, true);
    frameProjection.container->setSelection(selection);
    if (detail::updateSparseSharedImageSet(frameProjection) != CT::Success) return Error;
    CT::Status const projected = A->apply(*indicator, *frameProjection.container, nullptr);
    if (projected != CT::Success) {
      Log::error(kCategory, "Forward projection of frame {} failed (status {})", i, int(projected));
      return projected == CT::Cancelled ? Cancelled : Error;
    }
    // The frame's own mask is captured before setMask() replaces it. The object lives for one
    // iteration, so both the normal end and each early return put the mask back.
    MaskRestorer restorer{&corrected, i, corrected.get(i)->mask()};
    corrected.get(i)->setMask(frameMask);
    if (!metal::detectorMetalMask(*frameProjection.pool[0], *maskImage)) return Error;
    // Recorded before closing and dilation rewrite maskImage, so the masks handed out show the raw
    // projected metal and not the wider region that is inpainted.
    ImageMath::Array<SharedImage> frameMaskLeaf(*masks->get(i));
    if (!(frameMaskLeaf = ImageMath::Array<SharedImage const, std::uint8_t>(*maskImage))) {
      Log::error(kCategory, "The metal mask of frame {} could not be written", i);
      return Error;
    }

    closing.setOpSize(p_morphologicalOpSize.value());
    closing.compute();
    // The size has to be set again in each frame, because the weighting step further down leaves
    // this object at 10.
    dilation.setOpSize(p_morphologicalOpSize.value());
    dilation.compute();
    if (closing.status() != Success || dilation.status() != Success) return Error;

    // Inpaint into a scratch texture and copy it back: no pass samples what it renders into.
    GlImage* frame = corrected.gl(i);
    if (!frame) return Error;
    auto scratch = std::make_shared<GlImage>(frame->descriptor(), frame->isInteger());
    ImageDescriptor const& fd = frame0->descriptor();
    bool ok = scratch->valid() && inpainting->enable();
    if (ok) {
      // One pixel in normalized texture coordinates: a frame 1000 pixels wide gives a step of
      // 0.001 in x.
      inpainting->setArgument("u_step", Eigen::Vector3f(1.f / fd.width(), 1.f / fd.height(), 1.f / fd.slices()));
      inpainting->setArgument("u_texIn", *frame);
      // The mask arguments go to the enabled program, and the pass runs only if they were
      // accepted. Unbinding and disabling follow in both cases, so a failure leaves no binding
      // behind.
      ok = maskInclude.setIncludeArguments(*inpainting, *frameMask) && inpainting->compute(scratch->texture());
      inpainting->unbindImages(true);
      inpainting->disable();
    }
    if (!ok || !frame->update(*scratch)) {
      Log::error(kCategory, "Inpainting of frame {} failed", i);
      return Error;
    }
    // The texture now holds the new pixels, so the CPU copy must be refreshed before anyone reads
    // it.
    corrected.get(i)->setDirtyGl();
    // The pixels the inpainting wrote: the only ones the smoothing may change.
    std::unique_ptr<SharedImage> inpainted = maskImage->clone();
    if (!inpainted) return Error;

    // From here the mask stops being a region and becomes a weight, which is why the inpainted
    // region was cloned first. After widening by 10 and remapping, pixels in or near the metal
    // weigh 1 and the others 4, so the smoothing leans on measured data rather than on filled
    // values.
    dilation.setOpSize(10);
    dilation.compute();
    if (dilation.status() != Success || !metal::remapMask(*maskImage, 1.0, 4.0)) return Error;

    GlImage* work = working->gl();
    // The inpainted frame is copied into the working image, so the final selection can read from
    // it while it writes to the corrected frame.
    if (!work || !work->update(*corrected.gl(i))) return Error;
    working->setDirtyGl();
    auto smoothedGl = std::make_shared<GlImage>(frame->descriptor(), frame->isInteger());
    if (!smoothedGl->valid()) return Error;
    SharedImage smoothed{std::shared_ptr<GpuImage>(smoothedGl)};
    if (!smoothing.compute(*working, smoothed)) return Error;
    ImageMath::Array<SharedImage> correctedLeaf(*corrected.get(i));
    // Inside the inpainted region the smoothed value is taken, elsewhere the unsmoothed one. The
    // band added by the dilation of 10 affects the weights only; its pixels keep their values.
    if (!(correctedLeaf = ImageMath::select(ImageMath::Array<SharedImage const>(*inpainted) > 0.0,
                                            ImageMath::Array<SharedImage const>(smoothed),
                                            ImageMath::Array<SharedImage const>(*working)))) {
      Log::error(kCategory, "The inpainted frame {} could not be written", i);
      return Error;
    }
  }

  // 5. The reconstruction copy's mask: 1 outside metal, 0 in metal.
  std::unique_ptr<SharedImageSet> weight = detail::cloneContainer(metalVolume, metalVolume.get(-1)->descriptor().pixelType(), 0);
  // Uses the same volume and threshold as the indicator, so the attached mask marks the metal that
  // was projected.
  if (!weight || !metal::nonMetalWeight(metalVolume, threshold, 1.0, *weight)) return Error;
  MemImage const* w = weight->mem(-1);
  auto mask8 = TypedImage<std::uint8_t>::create(w->descriptor());
  if (!mask8) return Error;
  for (std::size_t k = 0; k < w->elementCount(); ++k) mask8->pointer()[k] = saturateCast<std::uint8_t>(w->elementAsDouble(k));
  std::shared_ptr<ExplicitMask> nonMetal =
      ExplicitMask::convert(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mask8))));
  // A given CT volume may have another size than the reconstruction. That costs only the mask: the
  // run still succeeds and the reconstruction is handed out without it.
  if (nonMetal && nonMetal->isCompatible(reconstruction->get(-1))) reconstruction->get(-1)->setMask(nonMetal);
  else Log::warn(kCategory, "The CT volume differs from the reconstruction in size: no metal mask is attached");

  // The members are filled only now, after the last early return, so a partial result is never
  // stored.
  m_reconstruction = std::move(reconstruction);
  if (p_inPlace.value()) {
    // Frames are replaced one by one so the set keeps its per-frame components and timestamps.
    for (int i = 0; i < frames; ++i) projections.replace(i, copy->getShared(i));
  } else {
    // With in-place correction m_corrected stays null, and takeOutput() leaves it out of the list.
    m_corrected = std::move(copy);
  }
  m_masks = std::move(masks);
  task.setCurrentStep(frames);
  return Success;
}

// Ownership moves to the caller, so a second call returns an empty list. The masks are computed in
// each run whatever the parameter says; it is read here, and masks that were not asked for are
// freed.
OwningDataList MetalArtifactReduction::takeOutput() {
  OwningDataList list;
  if (m_reconstruction) list.add(std::move(m_reconstruction));
  if (m_corrected) list.add(std::move(m_corrected));
  if (p_outputProjectionMasks.value() && m_masks) list.add(std::move(m_masks));
  m_masks.reset();
  return list;
}

}  // namespace Tessarin::CT
