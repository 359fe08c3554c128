// The beam-hardening kernels (BeamHardeningKernels.h) for std::int32_t targets.
#include "corrections/beamhardening/BeamHardeningKernels.h"

TESSARIN_BEAMHARDENING_KERNELS(TESSARIN_BEAMHARDENING_INSTANTIATE, std::int32_t)
