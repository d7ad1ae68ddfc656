#pragma once

#include "engine/KelvoAmp.h"

namespace morvane::reference
{

/** The signal chain written the straightforward way: every quantity computed afresh each sample, each channel on
    its own. It shares the engine's elementary functions (the clipping law with its log(1 + t), the decibel gain, the
    stage gains' whole powers, the clippers' quotient), which are tested on their own against long double, so that
   agreement checks the chain's structure rather than re-rolled last-place rounding: the clippers' quotient magnifies a
   last-place difference in the antiderivative by up to a million. The engine's own process() must agree with it sample
   by sample. It reads and writes the same engine members as process() and leaves the engine's caches alone. */
void process (KelvoAmp& amp, double& left, double& right) noexcept;

} // namespace morvane::reference
