#pragma once
// The mask that drives bead inpainting: a new uint8 set "Inpainting mask" shaped like the frames (size,
// spacing, pose, channels, selection), 0 on every pixel within r = s radius + margin pixels of a valid bead
// of its frame (s: pixels per world unit, sqrt(|det|) of the frame's world-to-pixel 2 x 2 block; distance
// at most r counts) and 1 elsewhere. A frame without a list of detections, or with no valid bead, is 1
// everywhere: nothing to inpaint. Tests: tests/calibration/InpaintingMaskTest.
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include <memory>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::detail {

std::unique_ptr<SharedImageSet> createInpaintingMask(
    SharedImageSet const& frames, std::vector<std::vector<GridBasedDistortionCorrectionUtils::BeadDetection>> const& detections,
    int margin);

}  // namespace Tessarin::CT::detail
