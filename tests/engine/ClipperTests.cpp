// The clipping law shared by the preamp stages and the power amp, and its anti-aliased evaluation.

#include "EngineTestSupport.h"

#include "engine/EngineMath.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST (ClipShape, BlendsTanhAndHardClipByHardness)
{
    for (const double v : { -7.0, -1.0, -0.4, 0.0, 0.3, 0.99, 1.5, 40.0 })
    {
        EXPECT_EQ (clipShape (v, 0.0), std::tanh (v)) << v;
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

// The log-cosh's log(1 + t) term is computed by the engine rather than by the library's log1p (which takes twice as
// long); it must be as accurate: within about one unit in the last place of log(1 + t) on every binade of 0..1 and
// across the switch from the series to the logarithm, and the log-cosh built on it no further from the truth than
// the library form is.
TEST (LogOnePlus, IsAsAccurateAsTheLibrarysLog1p)
{
    const auto ulpsOff = [] (double value, long double truth)
    {
        const double rounded = static_cast<double> (truth);
        const double ulp = std::nextafter (rounded, 2.0) - rounded;
        return static_cast<double> (std::fabs (static_cast<long double> (value) - truth)) / ulp;
    };

    std::vector<double> points = {
        1.0, 0.5, 0x1p-8, std::nextafter (0x1p-8, 1.0), std::nextafter (0x1p-8, 0.0), 0x1p-30, 0x1p-53, 1e-300, 0.0625
    };
    std::uint64_t state = 12345;
    const auto next = [&state]
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double> (state >> 11) * 0x1p-53;
    };
    for (int binade = 0; binade < 64; ++binade)
        for (int i = 0; i < 4000; ++i)
            points.push_back (std::ldexp (0.5 + 0.5 * next(), -binade));

    double worst = 0.0;
    for (const double t : points)
        worst = std::max (worst, ulpsOff (morvane::logOnePlus (t), log1pl (static_cast<long double> (t))));
    EXPECT_LE (worst, 1.01);
    EXPECT_EQ (morvane::logOnePlus (0.0), 0.0);
    EXPECT_TRUE (std::isnan (morvane::logOnePlus (std::numeric_limits<double>::quiet_NaN())));

    double worstOurs = 0.0;
    double worstLibrary = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const double v = i % 2 == 0 ? 20.0 * next() : std::ldexp (next(), -static_cast<int> (30.0 * next()));
        const long double truth =
            static_cast<long double> (v) + log1pl (expl (-2.0L * v)) - std::numbers::ln2_v<long double>;
        const double library = v + std::log1p (std::exp (-2.0 * v)) - ln2;
        worstOurs = std::max (worstOurs, static_cast<double> (std::fabs (logCosh (v) - truth)));
        worstLibrary = std::max (worstLibrary, static_cast<double> (std::fabs (library - truth)));
    }
    EXPECT_LE (worstOurs, 1.05 * worstLibrary) << "library form: " << worstLibrary;
}

// The other shortcuts of the per-sample path: decibels to gain through exp instead of pow, whole powers by
// multiplication, and the clippers' quotient through the reciprocal of the difference. Each stays within a few units in
// the last place of the exact value (long double).
TEST (EngineMath, DecibelGainAndQuotientStayWithinAFewUnitsInTheLastPlace)
{
    const auto ulpsOff = [] (double value, long double exact)
    {
        const double rounded = static_cast<double> (exact);
        return static_cast<double> (std::fabs (static_cast<long double> (value) - exact)) /
               (std::nextafter (std::fabs (rounded), 1e308) - std::fabs (rounded));
    };

    // pow(10, db / 20) is itself off by more as |db| grows, since db / 20 rounds; the exp form stays within
    // about twice that.
    double worstGain = 0.0;
    double worstPow = 0.0;
    for (double db = -120.0; db <= 40.0; db += 0.00137)
    {
        const long double exact = powl (10.0L, static_cast<long double> (db) / 20.0L);
        worstGain = std::max (worstGain, ulpsOff (morvane::dbToGain (db), exact));
        worstPow = std::max (worstPow, ulpsOff (std::pow (10.0, db / 20.0), exact));
    }
    EXPECT_LE (worstGain, 2.5 * worstPow) << "pow form: " << worstPow;
    EXPECT_LE (worstGain, 20.0);
    EXPECT_EQ (morvane::dbToGain (0.0), 1.0);

    // The stage gains' ratio raised to the second and third power (ratios of +-24 dB).
    double worstPower = 0.0;
    for (double ratio = 0.06; ratio <= 16.0; ratio *= 1.00037)
        for (int k = 0; k <= 3; ++k)
            worstPower = std::max (
                worstPower, ulpsOff (morvane::wholePower (ratio, k), powl (static_cast<long double> (ratio), k)));
    EXPECT_LE (worstPower, 2.0);

    double worstQuotient = 0.0;
    std::uint64_t state = 99;
    const auto next = [&state]
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double> (state >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 100000; ++i)
    {
        const double numerator = std::ldexp (next() - 0.5, static_cast<int> (40.0 * next()) - 30);
        const double difference = std::ldexp (next() + 0.01, -static_cast<int> (20.0 * next()));
        const long double exact = static_cast<long double> (numerator) / static_cast<long double> (difference);
        worstQuotient = std::max (worstQuotient, ulpsOff (morvane::byDifference (numerator, difference), exact));
    }
    EXPECT_LE (worstQuotient, 1.51);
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
