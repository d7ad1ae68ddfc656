#pragma once

#include "engine/KelvoAmp.h"

namespace morvane::reference
{

/** The signal chain written the straightforward way: every quantity computed afresh each sample, each channel on
    its own. It shares the engine's elementary functions (the clipping law with its log-cosh, the decibel gain, the
    stage gains' whole powers, the clippers' quotient), which are tested on their own against long double, so that
   agreement checks the chain's structure rather than re-rolled last-place rounding: the clippers' quotient magnifies a
   last-place difference in the antiderivative by up to a million. The engine's own process() must agree with it sample
   by sample. It reads and writes the same engine members as process() and leaves the engine's caches alone. */
void process (KelvoAmp& amp, double& left, double& right) noexcept;

/** The same chain with the standard library's functions wherever the engine has its own (pow for decibel gains and
    whole powers, log1p and exp for the log-cosh, a division for the clippers' quotient): the chain exactly as its
    formulas read. The engine cannot match it bit for bit, since every last-place difference in an antiderivative
    comes out of the clippers' quotient up to a million times larger, but must stay far below anything audible. */
void processWithLibraryFunctions (KelvoAmp& amp, double& left, double& right) noexcept;

} // namespace morvane::reference
