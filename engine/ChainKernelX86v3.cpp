// The chain for x86-64 processors with AVX2 and fused multiply-add (x86-64-v3), chosen at run time.

#if !defined(__FMA__) || !defined(__AVX2__)
#error "compile this file for x86-64-v3"
#endif

#include "engine/ChainKernel.h"

namespace morvane
{

extern const KelvoAmp::ChainKernels x86_64_v3ChainKernels;
const KelvoAmp::ChainKernels x86_64_v3ChainKernels{ &runMono, &runStereo, &runLoopOnly };

} // namespace morvane
