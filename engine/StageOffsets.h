#pragma once

#include <algorithm>

namespace morvane
{

/** How the stage gain tilt spreads the preamp's gain over its stages: stage k runs offsetDb(k) above the base gain
    they share, from -12 t dB at the first stage to +12 t dB at the last whole one, with t the tilt limited to -1..1
    and s the stage count limited to 1..4. Up to 1.0001 stages there is nothing to spread and every offset is 0.

    The control law adds each stage's offset to the base (offsetDb()); the chain reaches stage k from the first by k
    steps of stepDb(), as gains multiplied. Both are this one law, rounded the way each of them has always been. */
struct StageOffsets
{
    double s;    ///< the stage count limited to 1..4
    double tilt; ///< the tilt limited to -1..1
    bool spread; ///< more than one stage (s > 1.0001): the offsets apply

    StageOffsets (double stages, double stageTilt) noexcept
        : s (std::clamp (stages, 1.0, 4.0))
        , tilt (std::clamp (stageTilt, -1.0, 1.0))
        , spread (s > 1.0001)
    {
    }

    /** Offset of the first stage, -12 t dB. */
    double firstDb() const noexcept { return spread ? -12.0 * tilt : 0.0; }

    /** The rise from one stage to the next, 24 t / (s - 1) dB. */
    double stepDb() const noexcept { return spread ? 24.0 * tilt / (s - 1.0) : 0.0; }

    /** Offset of stage k in dB, -12 t + 24 t k / (s - 1). */
    double offsetDb (int k) const noexcept { return spread ? -12.0 * tilt + k * 24.0 * tilt / (s - 1.0) : 0.0; }
};

} // namespace morvane
