// The chain for any processor of the build's target.

#include "engine/ChainKernel.h"

namespace morvane
{

extern const KelvoAmp::ChainKernels baselineChainKernels;
const KelvoAmp::ChainKernels baselineChainKernels{ &runMono, &runStereo, &runLoopOnly };

} // namespace morvane
