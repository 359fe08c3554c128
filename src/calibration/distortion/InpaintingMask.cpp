/*
 * Builds one mask per frame by clearing it, running a GPU or CPU pass per valid bead that marks
 * the bead's disc, and inverting the whole mask at the end, so that marked pixels finish as 0 and
 * untouched ones as 1. The passes read and write the same image, so their order matters. A pass
 * that fails ends the run with a null result and no partial set.
 */
#include "calibration/distortion/InpaintingMask.h"

#include "calibration/distortion/DistortionKernels.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT::detail {

std::unique_ptr<SharedImageSet> createInpaintingMask(
    SharedImageSet const& frames, std::vector<std::vector<GridBasedDistortionCorrectionUtils::BeadDetection>> const& detections,
    int margin) {
  std::unique_ptr<SharedImageSet> mask = cloneContainer(frames, PixelType::UByte, 0);
  mask->setName("Inpainting mask");
  for (int i = 0; i < mask->size(); ++i) {
    SharedImage& m = *mask->get(i);
    m.setShiftAndScale(0.0, 1.0);
    // Frames that live on the GPU get their mask there too.
    if (frames.get(i)->hasGl() && GL::Context::current()) m.gl();
    DistortionKernels::ImageLeaf target(m);
    auto unwritten = [i] {
      Log::error("", "The inpainting mask of frame {} could not be written", i);
      return nullptr;
    };
    if (!(target = ImageMath::Scalar<double>(0.0))) return unwritten();
    if (i < int(detections.size())) {
      auto const positions = DistortionKernels::pixelPositions(m);
      double const s = GridBasedDistortionCorrectionUtils::pixelSize(frames.get(i)->descriptorWorld().worldToPixelMatrix());
      for (auto const& bead : detections[std::size_t(i)]) {
        if (!bead.valid) continue;
        Eigen::Vector2d const c = m.worldToPixel(Eigen::Vector3d(bead.center.x(), bead.center.y(), 0.0)).head<2>();
        // The radius goes from world units to pixels before the margin, already in pixels, is
        // added: 4 pixels per unit, radius 0.5 and margin 2 give r = 4.
        double const r = s * bead.radius + double(margin);
        if (!(target = DistortionKernels::discAccumulationExpr(DistortionKernels::ImageLeaf(m), positions, c, r)))
          return unwritten();
        // Each bead's pass completes before the next one reads the mask.
        if (GL::Context::current()) GL::finish();
      }
    }
    // Runs for frames without beads too, turning their cleared mask into 1.
    if (!(target = DistortionKernels::maskInversionExpr(DistortionKernels::ImageLeaf(m)))) return unwritten();
  }
  return mask;
}

}  // namespace Tessarin::CT::detail
