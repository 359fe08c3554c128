#pragma once
// The CPU passes of ring artefact reduction on a polar grid (width W angles, height H radii, row 0 at the
// centre, one channel; pixel (a, j) at j W + a), and the slice copies between a volume and a float slice.
//
// filterRadial: per column a, per row j: g = median of P at rows j - m .. j + m (rows above H - 1 read row
// H - 1; a row -k below 0 reads row k of the opposite column (a + W/2) mod W, clamped to H - 1 when m >= H).
// With `first`, A := 0. When t > |P - g|: A := (P - g) + A and C := g; otherwise C := P.
// filterAngular: per row, ring e = mean of the values chauvenetOutlierRejection keeps of the window of A
// (the whole row once when n = W; else the n angles a - n/2 .. a + n - n/2 - 1, wrapped, read as the row is
// being rewritten); when nothing is kept the plain window mean, for n = 0 the ring is 0. Then
// P := float(double(C + A) - e) and A := float(e).
// Tests: tests/corrections/RingKernelsTest.cpp.
#include "Lib/ImageDescriptor.h"

namespace Tessarin {
class MemImage;
template <typename T>
class TypedImage;
}  // namespace Tessarin

namespace Tessarin::CT::ring {

void filterRadial(ImageDescriptor const& grid, int m, TypedImage<float> const& P, TypedImage<float>& C,
                  TypedImage<float>& A, bool first, double t);
void filterAngular(ImageDescriptor const& grid, TypedImage<float>& A, TypedImage<float>& P,
                   TypedImage<float> const& C, int n);

/// slice := slice z of `volume` in value units (stored / scale - shift), as float; false for a pixel type
/// outside the nine or a slice of another width, height or channel count.
bool copySlice(MemImage const& volume, int z, TypedImage<float>& slice);
/// Slice z of `volume` := (its value - slice) stored back in the volume's type (integer stores round half
/// away from zero and saturate, NaN stores 0); false as for copySlice.
bool subtractSlice(MemImage& volume, int z, TypedImage<float> const& slice);

}  // namespace Tessarin::CT::ring
