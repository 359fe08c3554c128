// The beam-hardening kernels (BeamHardeningKernels.h) for float targets.
#include "corrections/beamhardening/BeamHardeningKernels.h"

TESSARIN_BEAMHARDENING_KERNELS(TESSARIN_BEAMHARDENING_INSTANTIATE, float)
