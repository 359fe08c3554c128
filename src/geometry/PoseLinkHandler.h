#pragma once
// Pose linking of cone-beam projection sets: the pose of a set is frame 0's "matrixWorldToDetector";
// setting it to P moves every frame i to Mi * M0^-1 * P, so frame 0 ends at P and every product Mi * M0^-1 (the
// placement of a frame relative to frame 0) stays as it was. Sets on the legacy geometry are refused with an
// error in "LinkPose"; so is a move of a set whose frame-0 matrix cannot be inverted. Without a detector component on
// frame 0 the connection, get and set do nothing (get gives the identity); frames without one are not moved.
// Tests: tests/geometry/PoseLinkHandlerTest.cpp.
#include "Lib/LinkPose.h"

namespace Tessarin::CT {

LinkPose::LinkHandler coneBeamPoseLinkHandler();

}  // namespace Tessarin::CT
