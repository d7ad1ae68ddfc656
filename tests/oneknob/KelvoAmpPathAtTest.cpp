/*
 * Tests pathAt, which turns a gain position into an engine record by reading the anchor path. The
 * parameterised segment cases rebuild each field from its two anchors by that field's own law. The
 * worked-value cases pin a few hand-computed numbers. The plain tests check that anchors come back
 * exactly, that out-of-range gains clamp, that both modes agree inside the path, and that the gain
 * structure never falls as the knob rises. With extrapolation the reach is -2 to 13 over two-step
 * end segments; without it the gain stays within the path.
 */
#include "oneknob/KelvoAmpOneKnob.h"

#include "ControlsFields.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvane
{
namespace
{

const std::vector<KelvoAmpAnchor>& path()
{
    return kelvoAmpPath();
}

//==============================================================================
// Every field follows its own law between the two anchors of a segment.

struct SegmentCase
{
    double gain;
    bool extrapolate;
    std::size_t lower; ///< index of the segment's lower anchor
    std::size_t upper; ///< index of the segment's upper anchor
    // Negative or above 1 only when extrapolating: gain 0 on the segment from anchor 0 (position
    // 1) to anchor 2 (position 3) gives (0 - 1) / 2 = -0.5.
    double fraction;   ///< where the gain falls between them, after clamping
};

// Lets gtest print a case in failure messages as its gain and mode instead of raw bytes.
void PrintTo (const SegmentCase& c, std::ostream* os)
{
    *os << "gain " << c.gain << (c.extrapolate ? " extrapolated" : "");
}

class PathAtSegment : public ::testing::TestWithParam<SegmentCase>
{
};

TEST_P (PathAtSegment, EachFieldFollowsItsLaw)
{
    const SegmentCase& c = GetParam();
    const KelvoAmpControls& a = path()[c.lower].controls;
    const KelvoAmpControls& b = path()[c.upper].controls;
    const double f = c.fraction;

    // Starting from the lower anchor keeps every field that no law below covers at its value.
    KelvoAmpControls expected = a;
    for (const test::DoubleFieldInfo& field : test::doubleFields)
    {
        const double va = a.*field.member;
        const double vb = b.*field.member;
        switch (field.law)
        {
            case test::Law::linear:
                expected.*field.member = va + (vb - va) * f;
                break;
            // Interpolates in ratio, so halfway between 70 and 80 Hz gives sqrt(70 * 80), about
            // 74.833, not 75; the same formula carries on past either anchor when f leaves 0..1.
            case test::Law::geometric:
                expected.*field.member = va * std::pow (vb / va, f);
                break;
            // Held at the lower anchor's value across the whole segment, with no blend.
            case test::Law::lowerAnchor:
                expected.*field.member = va;
                break;
        }
    }
    // Switches rather than blends, and f = 0.5 already takes the upper anchor's value.
    expected.cabinetSlope = f < 0.5 ? a.cabinetSlope : b.cabinetSlope;
    expected.autoLevel = a.autoLevel;

    // Near rather than exact, since the pow and blend arithmetic here may round differently from
    // pathAt's.
    test::expectNearRecord (KelvoAmpOneKnob::pathAt (c.gain, c.extrapolate), expected);
}

INSTANTIATE_TEST_SUITE_P (KelvoAmpOneKnob, PathAtSegment,
                          ::testing::Values (
                              // Between anchors, both modes alike.
                              SegmentCase{ 1.5, false, 0, 1, 0.5 }, SegmentCase{ 4.5, false, 3, 4, 0.5 },
                              SegmentCase{ 4.5, true, 3, 4, 0.5 }, SegmentCase{ 6.25, false, 5, 6, 0.25 },
                              SegmentCase{ 7.75, false, 6, 7, 0.5 }, SegmentCase{ 9.25, true, 7, 8, 0.5 },
                              // Outside the path the segment spans two steps: 1 to 3 below, 7 to 10 above.
                              SegmentCase{ 0.0, true, 0, 2, -0.5 }, SegmentCase{ -2.0, true, 0, 2, -1.5 },
                              SegmentCase{ 11.5, true, 6, 8, 1.5 }, SegmentCase{ 13.0, true, 6, 8, 2.0 },
                              // Clamped to -2 and 13 with extrapolation, to the path without.
                              SegmentCase{ -5.0, true, 0, 2, -1.5 }, SegmentCase{ 20.0, true, 6, 8, 2.0 },
                              SegmentCase{ -5.0, false, 0, 1, 0.0 }, SegmentCase{ 0.5, false, 0, 1, 0.0 },
                              SegmentCase{ 10.5, false, 7, 8, 1.0 }, SegmentCase{ 20.0, false, 7, 8, 1.0 }),
                          [] (const auto& info) {
                              // The mode suffix keeps names unique, since gain 4.5 appears in both
                              // modes.
                              return "gain" + kelvo::test::numberName (info.param.gain) +
                                     (info.param.extrapolate ? "Extrapolated" : "");
                          });

//==============================================================================
// Values worked out by hand.

struct ValueCase
{
    double gain;
    bool extrapolate;
    const char* field;
    // Picks the one field a case checks; field holds its name for messages and test names.
    double KelvoAmpControls::*member;
    double expected;
};

void PrintTo (const ValueCase& c, std::ostream* os)
{
    *os << c.field << " at " << c.gain << (c.extrapolate ? " extrapolated" : "");
}

class PathAtValue : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P (PathAtValue, MatchesTheWorkedValue)
{
    const ValueCase& c = GetParam();
    // A tolerance of 1e-3 matches the three decimals the hand values are given to.
    EXPECT_NEAR (KelvoAmpOneKnob::pathAt (c.gain, c.extrapolate).*c.member, c.expected, 1e-3);
}

INSTANTIATE_TEST_SUITE_P (KelvoAmpOneKnob, PathAtValue,
                          ::testing::Values (
                              // Halfway from the Bassman (14 dB, 70 Hz) to the JTM45 (22 dB, 80 Hz).
                              ValueCase{ 4.5, false, "preampGainDb", &KelvoAmpControls::preampGainDb, 18.0 },
                              ValueCase{ 4.5, false, "lowCutHz", &KelvoAmpControls::lowCutHz, 74.833 },
                              // Between the JCM800 (three stages) and the Mark IIC+ (four): a fractional stage count.
                              ValueCase{ 7.75, false, "stages", &KelvoAmpControls::stages, 3.5 },
                              // Two segments' worth beyond the 5150, continuing the JCM800-to-5150 trend.
                              ValueCase{ 13.0, true, "lowCutHz", &KelvoAmpControls::lowCutHz, 520.833 },
                              ValueCase{ 13.0, true, "preampGainDb", &KelvoAmpControls::preampGainDb, 90.0 },
                              // Below the JC-120, continuing its trend towards the Deluxe.
                              ValueCase{ -2.0, true, "preampGainDb", &KelvoAmpControls::preampGainDb, -15.0 },
                              ValueCase{ -2.0, true, "lowCutHz", &KelvoAmpControls::lowCutHz, 17.278 }),
                          [] (const auto& info)
                          {
                              return std::string (info.param.field) + "AtGain" +
                                     kelvo::test::numberName (info.param.gain) +
                                     (info.param.extrapolate ? "Extrapolated" : "");
                          });

//==============================================================================

TEST (KelvoAmpOneKnobPathAt, AnAnchorPositionReturnsThatAnchorExactly)
{
    // Every anchor but the last starts its segment, so f is exactly 0 there.
    for (std::size_t i = 0; i + 1 < path().size(); ++i)
    {
        SCOPED_TRACE (path()[i].name);
        // Exact equality holds because f is exactly 0 here, so no law touches a value.
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (path()[i].position, false), path()[i].controls);
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (path()[i].position, true), path()[i].controls);
    }
}

TEST (KelvoAmpOneKnobPathAt, TheTopOfThePathIsThe5150)
{
    // Position 10 ends the segment from 8.5, so the values come out to rounding.
    test::expectNearRecord (KelvoAmpOneKnob::pathAt (10.0, false), path().back().controls);
    // Near, not same, since f = 1 at the top still passes through the laws' arithmetic.
    test::expectNearRecord (KelvoAmpOneKnob::pathAt (10.0, true), path().back().controls);
}

TEST (KelvoAmpOneKnobPathAt, ClampsToItsRange)
{
    const KelvoAmpControls bottom = KelvoAmpOneKnob::pathAt (-2.0, true);
    const KelvoAmpControls top = KelvoAmpOneKnob::pathAt (13.0, true);
    // Infinities clamp like any other out-of-range gain instead of spreading through the
    // interpolation.
    for (const double gain : { -1000.0, -5.0, -2.0001, -std::numeric_limits<double>::infinity() })
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (gain, true), bottom);
    for (const double gain : { 13.0001, 20.0, 1000.0, std::numeric_limits<double>::infinity() })
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (gain, true), top);

    // Without extrapolation anything below the first anchor, 0.999 included, returns that anchor
    // unchanged.
    for (const double gain : { -1000.0, -5.0, 0.0, 0.999 })
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (gain, false), path().front().controls);
    // The top clamps to whatever position 10 gives, which is only near the last anchor.
    for (const double gain : { 10.001, 13.0, 1000.0 })
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (gain, false), KelvoAmpOneKnob::pathAt (10.0, false));
}

TEST (KelvoAmpOneKnobPathAt, BothModesAgreeInsideThePath)
{
    // 361 steps of 0.025 run from 1 to exactly 10, so the modes must differ only outside the path.
    for (int step = 0; step <= 360; ++step)
    {
        const double gain = 1.0 + step * 0.025;
        SCOPED_TRACE (gain);
        test::expectSameRecord (KelvoAmpOneKnob::pathAt (gain, true), KelvoAmpOneKnob::pathAt (gain, false));
    }
}

TEST (KelvoAmpOneKnobPathAt, GainStructureRisesWithTheKnob)
{
    // Starts at 0, which clamps to the first anchor, then compares each 0.01 step with the one
    // before, so any drop in preamp gain or stage count fails at that gain.
    KelvoAmpControls previous = KelvoAmpOneKnob::pathAt (0.0, false);
    for (int step = 1; step <= 1000; ++step)
    {
        const double gain = step * 0.01;
        const KelvoAmpControls now = KelvoAmpOneKnob::pathAt (gain, false);
        EXPECT_GE (now.preampGainDb, previous.preampGainDb) << "gain " << gain;
        EXPECT_GE (now.stages, previous.stages) << "gain " << gain;
        previous = now;
    }
}

} // namespace
} // namespace morvane
