#pragma once
// The copy of a volume (or a set of volumes, a CT stack of slices) that viewers read. NRRD and MetaImage carry no rescale, so a volume whose stored
// values map to real ones through a shift and scale (HU volumes stored as uint16 (HU + 1024) x 4) is
// written as float real values there; the native file keeps the stored encoding. Projection frames keep
// their stored encoding everywhere.
// Tests: tests/app/ArtefactCorrectionsRunTest.cpp.
#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::App {

/// A float copy holding real values (stored / scale - shift) with each image's spacing and pose; null for
/// cone-beam projections, for 2-D images that are not CT, when the stored values are the real values already,
/// or without pixels.
std::unique_ptr<SharedImageSet> realValuedCopy(SharedImageSet const& set);

}  // namespace Tessarin::App
