#pragma once
// Image functions of the bead extraction and the cylinder measurement, on the first slice of 2-D images
// (pixel (x, y) at y·W + x): a marker-less descent watershed, connected components, line-wise linear inpainting
// under a mask, min-max normalisation, a 3x3 gradient and non-maximum suppression with sub-pixel edges.
// Labels are 32-bit: a noisy frame can have more than 65535 basins.
// Tests: tests/calibration/VisionImageFunctionsTest.cpp.
#include <cstdint>

#include "Lib/TypedImage.h"

namespace Tessarin::Vision {

using LabelImage = TypedImage<std::uint32_t>;
/// Label of a pixel the watershed has not reached yet.
inline constexpr std::uint32_t kUnlabelled = 0xFFFFFFFFu;

/// Every pixel follows its steepest cross-minimum descent to a basin; the pixels of the global minimum form
/// the first basins (their connected components). Returns one more than the highest label written.
template <typename T>
int Watershed(TypedImage<T> const& image, LabelImage& labels);

/// Components (8-connected) of the pixels equal to 1, labelled 1..n, 0 elsewhere; returns n, or -1 for a pixel
/// type other than unsigned 8-bit, unsigned 16-bit and float or a size mismatch. a and b are kept for callers.
int findConnectedComponents(MemImage const& image, LabelImage& labels, int a, int b);

/// Fills masked pixels (mask != 0) by linear interpolation along rows (mode 1), columns (2) or both (3, the
/// mean; only where both runs are closed). Runs reaching the image border are not closed in their direction.
template <typename T>
void inpaintImage(TypedImage<T> const& input, TypedImage<T>& output, TypedImage<unsigned char> const& mask,
                  int mode);

/// (v - min) / (max - min) into a float or double image of the same size; a flat input writes zeros.
void normalizeImage(MemImage const& input, MemImage& output);

/// Gradient magnitude (and direction atan2(gy, gx), when given) of the interior pixels; with normalize the
/// interior is min-max normalised (a flat interior gives zeros). Border pixels are 0.
void computeGradientMagnitude(MemImage const& image, TypedImage<float>& magnitude, bool normalize,
                              TypedImage<float>* direction = nullptr);

/// Non-maximum suppression along the gradient direction with a parabolic sub-pixel fit through ±1.2 px;
/// location (2 channels) receives the edge position or -1, suppressed magnitudes become 0.
void computeSubpixelEdgeLocation(TypedImage<float>& magnitude, TypedImage<float> const& direction,
                                 TypedImage<float>& location);

}  // namespace Tessarin::Vision
