// The beam-hardening kernels (BeamHardeningKernels.h) for double targets.
#include "corrections/beamhardening/BeamHardeningKernels.h"

TESSARIN_BEAMHARDENING_KERNELS(TESSARIN_BEAMHARDENING_INSTANTIATE, double)
