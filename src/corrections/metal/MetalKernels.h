#pragma once
// The per-pixel formulas of metal artefact reduction, as image expressions (GPU first where the images
// allow, else the CPU loops). Reads and writes are in value units; comparisons are strict and a NaN is not
// metal.
//   metalIndicator:     out := volume > t            (out: the volume's pixel type and shape)
//   detectorMetalMask:  uint8 mask := float projection > 0.0
//   remapMask:          uint8 mask := ((s1 - mask) s2) + mask, in place (1, 4: 0 -> 4, 1 -> 1)
//   nonMetalWeight:     out := s - float(volume > t) (out: the volume's pixel type and shape)
// A target of another pixel type than its volume (or mask types other than uint8 and float) is refused
// with a log line, and nothing is written.
// Tests: tests/corrections/MetalKernelsTest.cpp.

namespace Tessarin {
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT::metal {

bool metalIndicator(SharedImageSet const& volume, double t, SharedImageSet& out);
bool detectorMetalMask(SharedImage const& projection, SharedImage& mask);
bool remapMask(SharedImage& mask, double s1, double s2);
bool nonMetalWeight(SharedImageSet const& volume, double t, double s, SharedImageSet& out);

}  // namespace Tessarin::CT::metal
