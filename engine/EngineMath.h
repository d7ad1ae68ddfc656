#pragma once

#include "engine/ExpTable.h"
#include "engine/Lanes.h"
#include "engine/LogCoshTable.h"
#include "engine/TanhTable.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace morvane
{
inline namespace KELVO_ENGINE_ISA
{

/** Per-sample one-pole coefficient for a time constant in seconds: 1 - exp(-1 / (T fs)). */
inline double onePoleCoeff (double seconds, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * fs));
}

/** The polynomial of a row of LogCoshTable.h or TanhTable.h at d, the distance from the row's centre; c (j) gives
    the row's j-th entry: the value at the centre as hi + lo, then the coefficients of d^1 .. d^8. For one value
    (double) or for several side by side (Pair). The powers of d are ready before the row's coefficients arrive
    from memory; the terms from d^2 on then pair up in a tree of multiply-adds (c2 + c3 d, c4 + c5 d, ... joined by
    d^2, then d^4), are added to lo + c1 d, and the centre's value comes last, so that each term is added to the
    sum of those smaller than itself. tools/polynomial_rows.py evaluates rows in the same order. rowPolynomialTail()
    is all but the centre's value. */
template <typename T, typename Coefficient>
[[gnu::always_inline]] inline T rowPolynomialTail (const Coefficient& c, T d) noexcept
{
    const T d2 = d * d;
    const T d4 = d2 * d2;
    const T low = mulAdd (mulAdd (c (6), d, c (5)), d2, mulAdd (c (4), d, c (3)));
    const T high = mulAdd (c (9), d2, mulAdd (c (8), d, c (7)));
    return mulAdd (mulAdd (high, d4, low), d2, mulAdd (c (2), d, c (1)));
}

/** The row's polynomial: the centre's value hi plus rowPolynomialTail(). */
template <typename T, typename Coefficient>
[[gnu::always_inline]] inline T rowPolynomial (const Coefficient& c, T d) noexcept
{
    return c (0) + rowPolynomialTail (c, d);
}

/** Round a to the nearest sixteenth by adding and taking away 1.5 * 2^48 (whose last place is 1/16): the low bits of
    the sum (shifted) count the sixteenths, which is the row of LogCoshTable.h; a - (shifted - 1.5 * 2^48) is what
    is left, exactly. Below 18 the row is at most 18 * 16, the table's last. */
inline constexpr double logCoshRoundingShift = 0x1.8p48;
static_assert (logCoshRowsPerUnit == 16 && logCoshRows == 18 * 16 + 1);

inline const double* logCoshRowOf (double shifted) noexcept
{
    return logCoshTable[static_cast<std::uint32_t> (std::bit_cast<std::uint64_t> (shifted))];
}

/** log(cosh(a)) for a >= 0, the clippers' antiderivative, without a library call: below 18 one polynomial of
    degree 8 per sixteenth of a (LogCoshTable.h), evaluated in a shallow order since it sits on the sample-to-sample
    path of every clipper; from 18 on a - ln 2, which is what log(cosh(a)) rounds to there. Within 0.6 units in the
    last place from a = 1, one from 1/4 and five below (an absolute error under 1e-18 there): more accurate than
    a + log1p(exp(-2 a)) - ln 2 in double precision everywhere, in a fraction of its time. NaN stays NaN. */
inline double logCoshOfMagnitude (double a) noexcept
{
    if (!(a < 18.0))
        return a - std::numbers::ln2;

    const double shifted = a + logCoshRoundingShift;
    const double* row = logCoshRowOf (shifted);
    return rowPolynomial ([row] (int j) { return row[j]; }, a - (shifted - logCoshRoundingShift));
}

/** e^x, inline, for the exponentials that sit on the sample-to-sample path (the sag and the gains in decibels):
    2^(k / 128) from a table times a degree-5 polynomial of the rest r, |r| <= ln(2) / 256 (ExpTable.h). Within one
    unit in the last place; the library is called outside |x| < 704, for the far ends (overflow, underflow,
    subnormal results) and for infinities and NaN. */
/** What exponential() adds to x 128 / ln 2 to round it to a whole step count in the low bits. */
inline constexpr double expRoundingShift = 0x1.8p52;

/** e^x for |x| < 704 from x and `shifted`, x 128 / ln 2 + expRoundingShift: a caller that makes x from something it
    knows sooner may work `shifted` out from that, one multiply-add earlier. The step count it carries may be one off
    the nearest to x 128 / ln 2; the rest r then stays within 0.7 ln(2) / 128, where the polynomial is still well
    inside a unit in the last place. */
[[gnu::always_inline]] inline double exponentialStepped (double x, double shifted) noexcept
{
    const auto k = static_cast<std::int64_t> (std::bit_cast<std::uint64_t> (shifted) -
                                              std::bit_cast<std::uint64_t> (expRoundingShift));
    const double kd = shifted - expRoundingShift;
    const double r = mulAdd (-kd, expStepLow, mulAdd (-kd, expStepHigh, x));

    // 2^(k / 128) = 2^(k >> 7) 2^(j / 128): the whole power goes straight into the exponent field. |k| < 2^17 and
    // the result lies between 2^-1016 and 2^1017, so the sum never leaves the normal numbers.
    static_assert (expTableSize == 1 << 7);
    const auto j = k & (expTableSize - 1);
    const double s =
        std::bit_cast<double> (std::bit_cast<std::uint64_t> (expTable[j]) + (static_cast<std::uint64_t> (k - j) << 45));
    const double r2 = r * r;
    const double p = mulAdd (r2 * r2, mulAdd (r, 1.0 / 120.0, 1.0 / 24.0), mulAdd (r2, mulAdd (r, 1.0 / 6.0, 0.5), r));
    return mulAdd (s, p, s);
}

inline double exponential (double x) noexcept
{
    if (!(std::fabs (x) < 704.0))
        return std::exp (x);

    // k = round(x 128 / ln 2) by adding and taking away 1.5 * 2^52; the low bits of the sum are k itself.
    return exponentialStepped (x, mulAdd (x, expStepsPerUnit, expRoundingShift));
}

/** tanh(a) for a >= 0, the soft clip itself, without a library call: below 1 one polynomial of degree 8 per
    thirty-second of a (TanhTable.h), as for the log-cosh; from 1 on 1 - 2 / (e^(2 a) + 1), whose quotient is below
    0.24 there, so that its roundings stay under a unit in the last place of the result. It reaches 1 exactly from
    about 19.1 on. Within about one unit in the last place, as the library's tanh; NaN stays NaN. */
inline double tanhOfMagnitude (double a) noexcept
{
    if (!(a < 1.0))
        return 1.0 - 2.0 / (exponential (2.0 * a) + 1.0);

    // Round a to the nearest thirty-second as logCoshOfMagnitude() rounds to sixteenths: 1.5 * 2^47 has a last place
    // of 1/32, and a row of at most 32.
    constexpr double roundingShift = 0x1.8p47;
    static_assert (tanhRowsPerUnit == 32 && tanhRows == 33);
    const double shifted = a + roundingShift;
    const double* row = tanhTable[static_cast<std::uint32_t> (std::bit_cast<std::uint64_t> (shifted))];
    return rowPolynomial ([row] (int j) { return row[j]; }, a - (shifted - roundingShift));
}

/** tanh(v), through tanhOfMagnitude(). */
inline double hyperbolicTangent (double v) noexcept
{
    return std::copysign (tanhOfMagnitude (std::fabs (v)), v);
}

/** 10^(db / 20), the gain of a level in decibels, as e^(db ln(10) / 20) through exponential(): the same function
    as dbToGain()'s pow(10, db / 20) in a fraction of its time, for the per-sample path. Within a few units in the
    last place (both forms drift as |db| grows, this one about twice as fast: 2 units at 12 dB, 16 at 120 dB). */
inline double fastDbToGain (double db) noexcept
{
    return exponential (db * (std::numbers::ln10 / 20.0));
}

/** g^w for the gain g of `db` decibels: the gain of w db, without a pow. A weight of 0 gives exactly 1, as
    pow(g, 0) does. */
inline double powerOfGain (double db, double w) noexcept
{
    return w == 0.0 ? 1.0 : fastDbToGain (w * db);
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

/** The two parts of the clippers' antiderivative at one input v: the hard clip's, v^2 / 2 inside +-1 and |v| - 1/2
    outside, and the soft clip's, log(cosh(v)). With hardness h the antiderivative is h hard + (1 - h) soft. */
template <typename T = double>
struct ClipIntegralParts
{
    T hard{};
    T soft{};

    T at (double h) const noexcept { return mulAdd (splat<T> (h), hard, (1.0 - h) * soft); }
};

inline ClipIntegralParts<> clipIntegralParts (double v) noexcept
{
    const double a = std::fabs (v);
    return { a <= 1.0 ? v * v / 2.0 : a - 0.5, logCoshOfMagnitude (a) };
}

/** The anti-aliased clippers' quotient (A(u) - A(last)) / (u - last), from the parts of A(u), A(last) and the
    difference, as soft (1 - h) / d + (h hard - A(last)) / d. Everything but the log-cosh is ready long before it,
    so one multiply and one add follow it on the sample-to-sample path instead of two of each and a subtraction.
    Its rounding is of the same order as that of A(u) - A(last) itself: within four units in the last place of the
    larger antiderivative, over the difference. */
template <typename T>
[[gnu::always_inline]] inline T clipQuotient (ClipIntegralParts<T> atInput, double h, T atLast, T difference) noexcept
{
    const T reciprocal = 1.0 / difference;
    return mulAdd (atInput.soft, (1.0 - h) * reciprocal, mulAdd (splat<T> (h), atInput.hard, -atLast) * reciprocal);
}

/** clipQuotient() less `offset`, which is taken away beside the sample-to-sample path instead of after it. */
template <typename T>
[[gnu::always_inline]] inline T clipQuotient (ClipIntegralParts<T> atInput, double h, T atLast, T difference,
                                              double offset) noexcept
{
    const T reciprocal = 1.0 / difference;
    return mulAdd (atInput.soft, (1.0 - h) * reciprocal,
                   mulAdd (mulAdd (splat<T> (h), atInput.hard, -atLast), reciprocal, splat<T> (-offset)));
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

} // namespace KELVO_ENGINE_ISA
} // namespace morvane
