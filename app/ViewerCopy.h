#pragma once
// The copy of an image set that viewers read. NRRD and MetaImage carry no rescale, so frames whose stored
// values map to real ones through a shift and scale (HU volumes stored as uint16 (HU + 1024) x 4) are
// written as float real values there; the native file keeps the stored encoding.
// Tests: tests/app/ArtefactCorrectionsRunTest.cpp.
#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::App {

/// A float copy holding real values (stored / scale - shift) with the frames' spacing and poses; null when
/// every frame's stored values are its real values already, or a frame has no pixels.
std::unique_ptr<SharedImageSet> realValuedCopy(SharedImageSet const& set);

}  // namespace Tessarin::App
