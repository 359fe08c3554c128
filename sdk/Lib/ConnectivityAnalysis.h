#pragma once
// Connected components of the pixels of a 2-D image that equal a foreground value.
// Tests: tests/sdk/Lib/ConnectivityAnalysisTest.cpp.
#include <cstdint>

namespace Tessarin::ConnectivityAnalysis {

/// Labels the foreground components 1..n (raster order of their first pixel), writes 0 elsewhere and returns n.
/// connectivity 4 or 8. Defined for unsigned char, unsigned short and float; -1 for a bad size or connectivity.
template <typename T>
int computeConnectedComponents(T const* image, int width, int height, std::uint32_t* labels, int connectivity,
                               T foreground);

}  // namespace Tessarin::ConnectivityAnalysis
