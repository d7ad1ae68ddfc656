#pragma once

#include "engine/KelvoAmp.h"

namespace morvane::reference
{

/** The signal chain written the straightforward way: every quantity computed afresh each sample, each channel on
    its own, the standard maths library throughout. The engine's own process() must agree with it sample by
    sample. It reads and writes the same engine members as process() and leaves the engine's caches alone. */
void process (KelvoAmp& amp, double& left, double& right) noexcept;

} // namespace morvane::reference
