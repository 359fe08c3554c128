#pragma once
// Walks through the library's containers (items of a data set, items of a sequence, fragments of pixel data) in
// order. The library reaches an entry by index from the start of its list, so a walk that asks by index is
// quadratic in a hostile file's counts; every walk takes one step per entry through nextIn(), and the steps are
// counted, so that a test can bound them by the entries there are.
#include <cstdint>

class DcmObject;

namespace Tessarin::Dicom {

/// The entry after `entry` in `container` (the first for null); null past the last.
DcmObject* nextIn(DcmObject& container, DcmObject* entry);

/// The steps every walk of the process has taken so far.
std::uint64_t containerSteps();

}  // namespace Tessarin::Dicom
