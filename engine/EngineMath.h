#pragma once

#include <cmath>
#include <cstdint>

namespace morvane
{

/** Per-sample one-pole coefficient for a time constant in seconds: 1 - exp(-1 / (T fs)). */
inline double onePoleCoeff (double seconds, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * fs));
}

/** Truncates towards zero into an int32, saturating instead of overflowing (NaN gives 0). */
inline std::int32_t truncateToInt32 (double v) noexcept
{
    if (!(v > -2147483648.0))
        return v < 0.0 ? INT32_MIN : 0;
    if (!(v < 2147483647.0))
        return INT32_MAX;
    return static_cast<std::int32_t> (v);
}

/** floor() of a stage count already limited to 1..4, as an integer. A NaN count reads as one stage, so the
    arithmetic around it stays defined and carries the NaN on. */
inline int wholeStages (double s) noexcept
{
    return s >= 4.0 ? 4 : s >= 3.0 ? 3 : s >= 2.0 ? 2 : 1;
}

} // namespace morvane
