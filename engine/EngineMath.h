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

/** log(1 + t) for 0 <= t <= 1, the clippers' log-cosh term, within about one unit in the last place like the
    library's log1p, in about half its time: it sits on the sample-to-sample path of every clipper.
    Up to 2^-8 the series to t^8 (what it leaves out is below 2^-60 of the result); above, the library's log of the
    rounded sum 1 + t, plus the part of t that rounding lost, divided by that sum. NaN stays NaN. */
inline double logOnePlus (double t) noexcept
{
    if (t <= 0x1p-8)
    {
        const double t2 = t * t;
        const double tail = (-0.5 + t * (1.0 / 3.0)) + t2 * (-0.25 + t * 0.2) +
                            (t2 * t2) * ((-1.0 / 6.0 + t * (1.0 / 7.0)) + t2 * -0.125);
        return t + t2 * tail;
    }
    const double u = 1.0 + t;
    const double lost = t - (u - 1.0);
    return std::log (u) + lost / u;
}

/** 10^(db / 20), the gain of a level in decibels, as exp(db ln(10) / 20): the same function as pow(10, db / 20)
    in about half the time. Within a few units in the last place (both forms drift as |db| grows, this one about
    twice as fast: 2 units at 12 dB, 16 at 120 dB). */
inline double dbToGain (double db) noexcept
{
    return std::exp (db * 0.11512925464970229);
}

/** x^k for a small whole k >= 0 by repeated multiplication, as the stage gains' ratio is raised: within k - 1
    roundings of pow(x, k), in a fraction of its time. */
inline double wholePower (double x, int k) noexcept
{
    double p = 1.0;
    for (int i = 0; i < k; ++i)
        p *= x;
    return p;
}

/** The anti-aliased clippers' quotient (A(u) - A(last)) / (u - last) as a product with the reciprocal of the
    difference, which is ready long before the antiderivative: the division then leaves the sample-to-sample path.
    Two roundings instead of one: within one and a half units in the last place of the quotient, far below what
    the rounding of A(u) - A(last) leaves in it. */
inline double byDifference (double numerator, double difference) noexcept
{
    const double reciprocal = 1.0 / difference;
    return numerator * reciprocal;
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
