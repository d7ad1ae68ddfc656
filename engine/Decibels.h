#pragma once

#include <cmath>

namespace morvane
{

/** 10^(db / 20), the linear gain of a level in decibels, as the standard library's pow gives it. The control law,
    the filter designs and the tools use it; the per-sample chain has its own faster form, fastDbToGain(). */
inline double dbToGain (double db) noexcept
{
    return std::pow (10.0, db / 20.0);
}

/** 10^(db / 40), the square root of dbToGain(db): the amplitude A of the audio EQ cookbook's shelves and peaks. */
inline double dbToRootGain (double db) noexcept
{
    return std::pow (10.0, db / 40.0);
}

} // namespace morvane
