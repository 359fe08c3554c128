// The beam-hardening kernels (BeamHardeningKernels.h) for ::Tessarin::half targets.
#include "corrections/beamhardening/BeamHardeningKernels.h"

TESSARIN_BEAMHARDENING_KERNELS(TESSARIN_BEAMHARDENING_INSTANTIATE, ::Tessarin::half)
