// The clipping law shared by the preamp stages and the power amp, and its anti-aliased evaluation.

#include "EngineTestSupport.h"

#include "engine/EngineMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{

using namespace kelvo::test;
using morvane::clipAntiAliased;
using morvane::clipIntegral;
using morvane::clipShape;
using morvane::hardClipIntegral;
using morvane::logCosh;

constexpr double ln2 = std::numbers::ln2;

/** How far a double lies from the exact value, in units in the last place of the exact value rounded. */
double ulpsOff (double value, long double exact)
{
    const double rounded = std::fabs (static_cast<double> (exact));
    return static_cast<double> (std::fabs (static_cast<long double> (value) - exact)) /
           (std::nextafter (rounded, 1e308) - rounded);
}

TEST (ClipShape, BlendsTanhAndHardClipByHardness)
{
    for (const double v : { -7.0, -1.0, -0.4, 0.0, 0.3, 0.99, 1.5, 40.0 })
    {
        EXPECT_EQ (clipShape (v, 0.0), morvane::hyperbolicTangent (v)) << v;
        EXPECT_NEAR (clipShape (v, 0.0), std::tanh (v), 2e-16) << v;
        EXPECT_EQ (clipShape (v, 1.0), std::clamp (v, -1.0, 1.0)) << v;
        EXPECT_NEAR (clipShape (v, 0.3), 0.3 * std::clamp (v, -1.0, 1.0) + 0.7 * std::tanh (v), 1e-15) << v;
    }
}

TEST (ClipIntegral, HardClipAntiderivativeIsQuadraticInsideAndLinearOutside)
{
    struct Case
    {
        double v, expected;
    };
    for (const auto& c : { Case{ 0.0, 0.0 }, Case{ 0.5, 0.125 }, Case{ -0.5, 0.125 }, Case{ 1.0, 0.5 },
                           Case{ -1.0, 0.5 }, Case{ 2.0, 1.5 }, Case{ -3.0, 2.5 }, Case{ 1e6, 1e6 - 0.5 } })
        EXPECT_EQ (hardClipIntegral (c.v), c.expected) << c.v;
}

TEST (ClipIntegral, LogCoshMatchesTheDirectFormAndStaysFiniteForHugeInputs)
{
    for (double v = -20.0; v <= 20.0; v += 0.37)
        EXPECT_NEAR (logCosh (v), std::log (std::cosh (v)), 1e-12 * (1.0 + std::abs (v))) << v;
    EXPECT_NEAR (logCosh (0.0), 0.0, 1e-16);
    // cosh overflows long before these; the log-cosh must not.
    EXPECT_NEAR (logCosh (1000.0), 1000.0 - ln2, 1e-9);
    EXPECT_NEAR (logCosh (-1000.0), 1000.0 - ln2, 1e-9);
    EXPECT_TRUE (std::isfinite (logCosh (1e300)));
    EXPECT_DOUBLE_EQ (logCosh (-1e300), 1e300);
}

// The log-cosh comes from the engine's own polynomial table instead of the library's exp and log1p. Against
// log(1 + 2 sinh^2(a / 2)) in long double (accurate down to a = 0): within 0.6 units in the last place from a = 1,
// one from 1/4 and five below (where the value is under 0.03 and the error under 1e-18), across every row boundary
// and both sides of the switch at 18, and nowhere further from the truth than a + log1p(exp(-2 a)) - ln 2 in double
// precision is.
TEST (LogCosh, IsAtLeastAsAccurateAsTheLibraryForm)
{
    const auto truthOf = [] (double a)
    {
        const long double s = sinhl (static_cast<long double> (a) / 2.0L);
        return log1pl (2.0L * s * s);
    };
    std::uint64_t state = 12345;
    const auto next = [&state]
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double> (state >> 11) * 0x1p-53;
    };
    std::vector<double> points;
    for (int row = 0; row <= 18 * 16; ++row)
        for (const double edge : { (row - 0.5) / 16.0, row / 16.0, (row + 0.5) / 16.0 })
            if (edge > 0.0 && edge < 18.0)
                for (const double p : { std::nextafter (edge, 0.0), edge, std::nextafter (edge, 18.0) })
                    points.push_back (p);
    for (int i = 0; i < 300000; ++i)
        points.push_back (18.0 * next());
    for (int binade = 1; binade < 60; ++binade)
        for (int i = 0; i < 200; ++i)
            points.push_back (std::ldexp (0.5 + 0.5 * next(), -binade));

    double worstUlps[3] = {}; // a below 1/4, from 1/4, from 1
    double worstAbsolute = 0.0, worstLibraryAbsolute = 0.0;
    for (const double a : points)
    {
        const long double truth = truthOf (a);
        double& worst = worstUlps[a >= 1.0 ? 2 : a >= 0.25 ? 1 : 0];
        worst = std::max (worst, ulpsOff (logCosh (a), truth));
        EXPECT_EQ (logCosh (-a), logCosh (a)) << a;
        worstAbsolute = std::max (worstAbsolute, static_cast<double> (std::fabs (logCosh (a) - truth)));
        const double library = a + std::log1p (std::exp (-2.0 * a)) - ln2;
        worstLibraryAbsolute = std::max (worstLibraryAbsolute, static_cast<double> (std::fabs (library - truth)));
    }
    EXPECT_LE (worstUlps[0], 5.0);
    EXPECT_LE (worstUlps[1], 1.0);
    EXPECT_LE (worstUlps[2], 0.6);
    EXPECT_LE (worstAbsolute, worstLibraryAbsolute) << "library form: " << worstLibraryAbsolute;

    // From 18 on, a - ln 2 is log(cosh(a)) rounded; the two sides of the switch meet.
    for (const double a : { 18.0, 18.5, 25.0, 700.0 })
        EXPECT_LE (ulpsOff (logCosh (a), static_cast<long double> (a) + log1pl (expl (-2.0L * a)) -
                                             std::numbers::ln2_v<long double>),
                   0.5)
            << a;
    EXPECT_LE (logCosh (std::nextafter (18.0, 0.0)), logCosh (18.0));
    EXPECT_EQ (logCosh (0.0), 0.0);
    EXPECT_EQ (logCosh (-0.0), 0.0);
    EXPECT_TRUE (std::isnan (logCosh (std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ (logCosh (std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

// The other shortcuts of the per-sample path: decibels to gain through exp instead of pow, whole powers by
// multiplication, and the clippers' quotient through the reciprocal of the difference. Each stays within a few units in
// the last place of the exact value (long double).
TEST (EngineMath, DecibelGainAndQuotientStayWithinAFewUnitsInTheLastPlace)
{
    // pow(10, db / 20) is itself off by more as |db| grows, since db / 20 rounds; the exp form stays within
    // about twice that.
    double worstGain = 0.0;
    double worstPow = 0.0;
    for (double db = -120.0; db <= 40.0; db += 0.00137)
    {
        const long double exact = powl (10.0L, static_cast<long double> (db) / 20.0L);
        worstGain = std::max (worstGain, ulpsOff (morvane::fastDbToGain (db), exact));
        worstPow = std::max (worstPow, ulpsOff (std::pow (10.0, db / 20.0), exact));
    }
    EXPECT_LE (worstGain, 2.5 * worstPow) << "pow form: " << worstPow;
    EXPECT_LE (worstGain, 20.0);
    EXPECT_EQ (morvane::fastDbToGain (0.0), 1.0);

    // The stage gains' ratio raised to the second and third power (ratios of +-24 dB).
    double worstPower = 0.0;
    for (double ratio = 0.06; ratio <= 16.0; ratio *= 1.00037)
        for (int k = 0; k <= 3; ++k)
            worstPower = std::max (
                worstPower, ulpsOff (morvane::wholePower (ratio, k), powl (static_cast<long double> (ratio), k)));
    EXPECT_LE (worstPower, 2.0);

    // The clippers' quotient from the parts of the antiderivative, against the same quotient taken exactly from the
    // same doubles. Its error is counted in units in the last place of the larger antiderivative over the
    // difference: what rounding A(u) alone already leaves in the quotient. The plain form is there as a yardstick.
    double worstQuotient = 0.0;
    double worstPlain = 0.0;
    std::uint64_t state = 99;
    const auto next = [&state]
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double> (state >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 100000; ++i)
    {
        const double u = 20.0 * next() - 10.0;
        const double last = u - std::ldexp (next() + 0.01, -static_cast<int> (20.0 * next())) * (next() < 0.5 ? -1 : 1);
        const double h = i % 4 == 0 ? 0.0 : next();
        const auto atInput = morvane::clipIntegralParts (u);
        const double atLast = morvane::clipIntegralParts (last).at (h);
        const double d = u - last;
        const long double ld = h;
        const long double exact =
            (ld * atInput.hard + (1.0L - ld) * atInput.soft - atLast) / static_cast<long double> (d);
        const double unit =
            std::ldexp (1.0, std::ilogb (std::max (std::fabs (atInput.at (h)), std::fabs (atLast))) - 52) /
            std::fabs (d);
        const auto off = [&] (double q) { return static_cast<double> (std::fabs (q - exact)) / unit; };
        worstQuotient = std::max (worstQuotient, off (morvane::clipQuotient (atInput, h, atLast, d)));
        worstPlain = std::max (worstPlain, off ((atInput.at (h) - atLast) / d));
    }
    EXPECT_LE (worstQuotient, 4.0) << "plain form: " << worstPlain;
}

// The inline e^x of the sag and the decibel gains: its own evaluation over the range it covers, the library beyond.
TEST (EngineMath, ExponentialIsWithinOneUnitInTheLastPlace)
{
    double worst = 0.0;
    for (double x = -703.99; x < 704.0; x += 0.0137)
        worst = std::max (worst, ulpsOff (morvane::exponential (x), expl (static_cast<long double> (x))));
    for (double x = -0.05; x < 0.05; x += 1.3e-6) // near zero, where most of the chain's arguments lie
        worst = std::max (worst, ulpsOff (morvane::exponential (x), expl (static_cast<long double> (x))));
    EXPECT_LE (worst, 1.0);

    EXPECT_EQ (morvane::exponential (0.0), 1.0);
    EXPECT_EQ (morvane::exponential (-0.0), 1.0);
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const double x : { -1000.0, -745.0, -708.5, -704.0, 704.0, 709.7, 710.0, inf, -inf })
        EXPECT_EQ (morvane::exponential (x), std::exp (x)) << x;
    EXPECT_TRUE (std::isnan (morvane::exponential (std::numeric_limits<double>::quiet_NaN())));
}

// The inline tanh of the soft clip: the table below 1, 1 - 2 / (e^(2 a) + 1) above, 1 itself far out.
TEST (EngineMath, TanhIsWithinAboutOneUnitInTheLastPlace)
{
    double worst = 0.0;
    double worstAt = 0.0;
    const auto check = [&] (double a)
    {
        const double off = ulpsOff (morvane::tanhOfMagnitude (a), tanhl (static_cast<long double> (a)));
        if (off > worst)
        {
            worst = off;
            worstAt = a;
        }
    };
    for (double a = 1e-9; a < 1e-3; a *= 1.01) // tiny, where tanh(a) is a to the last place
        check (a);
    for (double a = 0.0; a < 1.25; a += 1.7e-6) // the table, and where the quotient takes over
        check (a);
    for (double a = 1.0; a < 25.0; a += 3.1e-4)
        check (a);
    EXPECT_LE (worst, 1.2) << "at " << worstAt;

    EXPECT_EQ (morvane::tanhOfMagnitude (0.0), 0.0);
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const double a : { 19.5, 40.0, 400.0, 800.0, 1e300, inf })
        EXPECT_EQ (morvane::tanhOfMagnitude (a), 1.0) << a;
    EXPECT_TRUE (std::isnan (morvane::tanhOfMagnitude (std::numeric_limits<double>::quiet_NaN())));
    for (const double v : { -0.0, -1e-300, -0.3, -1.0, -5.0, -inf })
        EXPECT_EQ (std::bit_cast<std::uint64_t> (morvane::hyperbolicTangent (v)),
                   std::bit_cast<std::uint64_t> (-morvane::hyperbolicTangent (-v)))
            << v;
}

TEST (ClipIntegral, IsTheAntiderivativeOfTheShape)
{
    constexpr double h = 1e-5;
    for (const double hardness : { 0.0, 0.3, 0.75, 1.0 })
    {
        for (const double v : { -4.0, -1.2, -0.6, 0.0, 0.25, 0.9, 1.1, 3.0 })
        {
            const double slope = (clipIntegral (v + h, hardness) - clipIntegral (v - h, hardness)) / (2.0 * h);
            EXPECT_NEAR (slope, clipShape (v, hardness), 1e-8) << "v " << v << " hardness " << hardness;
            EXPECT_EQ (clipIntegral (-v, hardness), clipIntegral (v, hardness)) << "even in v " << v;
        }
    }
    EXPECT_TRUE (std::isfinite (clipIntegral (1e200, 0.5)));
}

TEST (ClipAntiAliased, FirstSampleAfterResetIsEvaluatedDirectly)
{
    for (const double u : { -3.0, 0.2, 0.8, 5.0 })
    {
        double last = 123.0;
        bool primed = false;
        EXPECT_EQ (clipAntiAliased (u, 0.3, last, primed), clipShape (u, 0.3)) << u;
        EXPECT_TRUE (primed);
        EXPECT_EQ (last, u);
    }
}

TEST (ClipAntiAliased, HardClipUsesTheDifferenceQuotientOfItsAntiderivative)
{
    struct Case
    {
        double last, u, expected;
    };
    // Q(v) = v^2/2 inside +-1 and |v| - 1/2 outside.
    for (const auto& c :
         { Case{ 0.0, 2.0, 0.75 }, Case{ 2.0, 0.0, 0.75 }, Case{ -0.5, 0.5, 0.0 }, Case{ 0.2, 0.6, 0.4 },
           Case{ 1.5, 3.0, 1.0 }, Case{ -3.0, 3.0, 0.0 }, Case{ -4.0, -2.0, -1.0 } })
    {
        double last = c.last;
        bool primed = true;
        EXPECT_NEAR (clipAntiAliased (c.u, 1.0, last, primed), c.expected, 1e-15) << c.last << " -> " << c.u;
        EXPECT_EQ (last, c.u);
        EXPECT_TRUE (primed);
    }
}

TEST (ClipAntiAliased, SoftClipQuotientIsTheMeanSlopeOfLogCosh)
{
    double last = 0.5;
    bool primed = true;
    const double u = 2.5;
    EXPECT_NEAR (clipAntiAliased (u, 0.0, last, primed), (logCosh (2.5) - logCosh (0.5)) / 2.0, 1e-15);
}

TEST (ClipAntiAliased, NearEqualInputsGiveTheShapeOfTheirMean)
{
    struct Case
    {
        double last, u;
    };
    // Differences of 1e-6 and less are too small for the quotient; 0 -> 1e-6 sits exactly on the limit.
    for (const auto& c : { Case{ 0.0, 1e-6 }, Case{ 0.7, 0.7 + 4e-7 }, Case{ -2.0, -2.0 - 9e-7 }, Case{ 0.3, 0.3 },
                           Case{ 0.99999995, 1.00000005 } })
    {
        for (const double hardness : { 0.0, 0.5, 1.0 })
        {
            double last = c.last;
            bool primed = true;
            EXPECT_EQ (clipAntiAliased (c.u, hardness, last, primed), clipShape ((c.last + c.u) / 2.0, hardness))
                << c.last << " -> " << c.u << " hardness " << hardness;
            EXPECT_EQ (last, c.u);
        }
    }
}

TEST (ClipAntiAliased, IsOddSymmetric)
{
    struct Case
    {
        double last, u;
    };
    for (const auto& c :
         { Case{ 0.1, 0.9 }, Case{ -0.3, 2.0 }, Case{ 5.0, 4.0 }, Case{ 0.4, 0.4 + 5e-7 }, Case{ 1e6, -1e6 } })
    {
        for (const double hardness : { 0.0, 0.3, 1.0 })
        {
            double lastA = c.last, lastB = -c.last;
            bool primedA = true, primedB = true;
            const double a = clipAntiAliased (c.u, hardness, lastA, primedA);
            const double b = clipAntiAliased (-c.u, hardness, lastB, primedB);
            EXPECT_EQ (a, -b) << c.last << " -> " << c.u << " hardness " << hardness;
            EXPECT_TRUE (std::isfinite (a));
        }
    }
}

TEST (ClipAntiAliased, FollowsTheShapeForASlowlyMovingInput)
{
    // A slow ramp barely aliases: the anti-aliased output stays within the shape of the two endpoints.
    for (const double hardness : { 0.0, 0.3, 1.0 })
    {
        double last = 0.0;
        bool primed = false;
        double previousU = -3.0;
        for (double u = -3.0; u <= 3.0; u += 0.01)
        {
            const double y = clipAntiAliased (u, hardness, last, primed);
            const double lo = std::min (clipShape (previousU, hardness), clipShape (u, hardness));
            const double hi = std::max (clipShape (previousU, hardness), clipShape (u, hardness));
            EXPECT_GE (y, lo - 1e-12) << u;
            EXPECT_LE (y, hi + 1e-12) << u;
            previousU = u;
        }
    }
}

} // namespace
