#pragma once
// The one check of a cone-beam set's scan geometry, made where a geometry enters the system: by the native
// data file's reader and by every import that makes a geometry (raw acquisition folders, DICOM series,
// conversion of image sets), so that no command saves a file its own reader refuses.
//
// The tree checked is the metadata's configuration (the "ConeBeamData" tree the native file stores). Refused,
// naming block and key: a value that is not a number or not finite (distances, detector size, offsets,
// shears, rotations, angles, "isoMatRotCtr", the "angles" and "offsets" lists, "reconSize", "i0",
// "globalScaling"); a negative distance, detector size, reconSize or i0; a rotation axis beyond the detector
// (sourcePatDistance above sourceDetDistance); an angleRange beyond ten turns; an angleTilt not between -90
// and 90 degrees; a length beyond 1e6 mm or an angle beyond 1e6 degrees; a globalScaling or
// intensityScale of 0; an "intensityMode" other than 0 or 1, a flag ("useMatrices", "useFanBeam",
// "usingLegacyGeometry", "generatorUsesSelection") that is not a bool; a "numGenerators" that does not count
// the generator blocks; a generator block of a kind no plug-in registers, or a selection naming no block.
// When the frames are computed from the parameters (a legacy set with frames and no stored matrices) and
// any distance is given, the source-detector distance and both detector sizes must be above 0 and a
// non-empty "angles" or "offsets" list must hold one entry per frame. A tree without distances is an
// uncalibrated set (the input of a geometric calibration) and passes. Tests: tests/geometry/ConeBeamDataLoaderTest.cpp,
// tests/io/ImportedGeometryCheckTest.cpp.
#include <string>

namespace Tessarin {
class Properties;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

/// The first unusable value of the metadata tree with why ("Geometry/sourceDetDistance is -1000 (must be
/// above 0)"); empty when every value is usable. `frameCount` is the set's frame count; `computed` tells
/// that the frames are computed from the parameters.
std::string unusableScanGeometry(Properties const& tree, int frameCount, bool computed);

/// The same check on a set's metadata as the native file would store it; empty for a set without one.
std::string unusableScanGeometry(SharedImageSet const& set);

}  // namespace Tessarin::CT
