#pragma once
// Automatic intensity window of an image set's 2-D display options: the window spans the values between
// the `lower` and 1 - `upper` quantiles of the focus frame (of every frame when `focusOnly` is false),
// level at its middle. `ignoreZeros` leaves exact zeros out (empty DRR pixels). A flat image gets width 1
// around its value, so the window always counts as initialised. Tests: tests/sdk/Lib/AutoWindowTest.cpp.
namespace Tessarin {

class SharedImageSet;

namespace Utils {
/// False (nothing changed) for a null or empty set or an image without values.
bool autoWindow(SharedImageSet* set, bool focusOnly, bool ignoreZeros, double lower, double upper);
}  // namespace Utils

}  // namespace Tessarin
