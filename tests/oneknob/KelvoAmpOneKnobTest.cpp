#include "oneknob/KelvoAmpOneKnob.h"

#include "ControlsFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvane
{
namespace
{

/** A front end with its engine prepared the way the plug-in prepares it. */
class OneKnobMapping : public ::testing::Test
{
protected:
    void SetUp() override { oneKnob.amp.setSampleRate (48000.0); }

    /** Maps the controls and returns the record the engine now holds. */
    const KelvoAmpControls& map (const KelvoAmpOneKnobControls& controls)
    {
        oneKnob.setControls (controls);
        return oneKnob.amp.controls;
    }

    KelvoAmpOneKnob oneKnob;
};

//==============================================================================
// The tone knobs' reach.

struct RangeCase
{
    int control;
    double position;
    double low;
    double high;
};

TEST (KelvoAmpOneKnobUsefulRange, InterpolatesBetweenTheTonePositions)
{
    constexpr RangeCase cases[] = {
        { 0, 1.0, 0.0, 10.0 }, { 0, 2.0, 0.0, 9.0 },  { 0, 3.0, 0.0, 8.0 }, { 0, 9.0, 0.0, 8.0 },
        { 1, 1.0, 0.0, 8.0 },  { 1, 6.0, 1.0, 7.5 },  { 1, 7.0, 2.0, 7.5 }, { 1, 9.0, 2.0, 7.5 },
        { 2, 3.0, 0.0, 10.0 }, { 2, 4.0, 0.75, 9.0 }, { 2, 5.0, 1.5, 8.0 }, { 2, 6.0, 0.75, 7.75 },
        { 2, 8.0, 0.0, 7.0 },  { 2, 9.0, 0.0, 6.5 },
    };
    for (const RangeCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "control " << c.control << " at " << c.position);
        const KelvoAmpToneRange range = KelvoAmpOneKnob::usefulRange (c.control, c.position);
        EXPECT_DOUBLE_EQ (range.low, c.low);
        EXPECT_DOUBLE_EQ (range.high, c.high);
    }
}

TEST (KelvoAmpOneKnobUsefulRange, AnUnknownControlReadsTheNearestRow)
{
    EXPECT_DOUBLE_EQ (KelvoAmpOneKnob::usefulRange (-1, 9.0).high, KelvoAmpOneKnob::usefulRange (0, 9.0).high);
    EXPECT_DOUBLE_EQ (KelvoAmpOneKnob::usefulRange (7, 9.0).high, KelvoAmpOneKnob::usefulRange (2, 9.0).high);
}

//==============================================================================

TEST_F (OneKnobMapping, NeutralControlsGiveThePathRecord)
{
    for (const double gain : { 1.0, 2.5, 4.5, 7.25, 8.5, 10.0 })
    {
        SCOPED_TRACE (gain);
        KelvoAmpControls expected = KelvoAmpOneKnob::pathAt (gain, false);
        expected.inputDb = 3.0;
        expected.tiltDb = 1.5;
        expected.stageGainTilt = 0.25;
        expected.outputDb = -4.0;
        const KelvoAmpControls& actual =
            map ({ .input = 3.0, .tiltDb = 1.5, .gain = gain, .stageGainTilt = 0.25, .volume = -4.0 });
        test::expectNearRecord (actual, expected);
        EXPECT_EQ (actual.midOctaves, expected.midOctaves);
    }
}

struct LevelCase
{
    double gain;
    double volume;
    double outputDb;
};

TEST_F (OneKnobMapping, GainBelowOneFadesTheOutput)
{
    constexpr LevelCase cases[] = {
        { 0.0, 0.0, -120.0 },
        { -1.0, 0.0, -120.0 },
        { 0.0001, 0.0, -120.0 },
        { 0.001, 0.0, -120.0 },
        { 0.5, 0.0, -12.041199 },
        { 0.5, -6.0, -18.041199 },
        { 0.9, 0.0, 40.0 * std::log10 (0.9) },
        { 1.0, 0.0, 0.0 },
        { 1.0, -6.0, -6.0 },
        { 10.0, 3.0, 3.0 },
        { 12.0, 2.0, 2.0 },
    };
    for (const LevelCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "gain " << c.gain << " volume " << c.volume);
        EXPECT_NEAR (map ({ .gain = c.gain, .volume = c.volume }).outputDb, c.outputDb, 1e-5);
    }
}

TEST_F (OneKnobMapping, GateKnobSetsTheThreshold)
{
    constexpr double cases[][2] = {
        { 0.0, -100.0 }, { -1.0, -100.0 }, { 0.01, -79.95 }, { 5.0, -55.0 }, { 10.0, -30.0 }, { 11.0, -30.0 },
    };
    for (const auto& [gate, thresholdDb] : cases)
        EXPECT_NEAR (map ({ .gain = 5.0, .gate = gate }).gateThresholdDb, thresholdDb, 1e-9) << "gate " << gate;
}

struct ToneCase
{
    double gain;
    double bass;
    double mid;
    double treble;
    double bassOffsetDb;
    double midOffsetDb;
    double trebleOffsetDb;
    bool midOctavesHalved;
};

TEST_F (OneKnobMapping, ToneKnobsReachNarrowsAsTheAmpGetsHotter)
{
    constexpr ToneCase cases[] = {
        { 1.0, 10.0, 5.0, 5.0, 20.0, 0.0, 0.0, false }, // bass 0..10 on the clean end
        { 1.0, 0.0, 5.0, 5.0, -20.0, 0.0, 0.0, false },
        { 9.0, 10.0, 5.0, 5.0, 12.0, 0.0, 0.0, false }, // bass 0..8 once hot
        { 10.0, 10.0, 5.0, 5.0, 12.0, 0.0, 0.0, false },
        { 7.0, 5.0, 0.0, 5.0, 0.0, -9.0, 0.0, true }, // mid 2..7.5; a cut also narrows the peak
        { 7.0, 5.0, 10.0, 5.0, 0.0, 7.5, 0.0, false },
        { 3.0, 5.0, 2.5, 5.0, 0.0, -7.5, 0.0, true },
        { 1.0, 5.0, 5.0, 10.0, 0.0, 0.0, 10.0, false },
        { 5.0, 5.0, 5.0, 0.0, 0.0, 0.0, -7.0, false },    // treble 1.5..8 in the middle
        { 9.0, 5.0, 5.0, 10.0, 0.0, 0.0, 3.0, false },    // treble 0..6.5 at the top
        { 9.0, 15.0, -3.0, 12.0, 12.0, -9.0, 3.0, true }, // knobs clamp to 0..10
    };
    for (const ToneCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message()
                      << "gain " << c.gain << " bass " << c.bass << " mid " << c.mid << " treble " << c.treble);
        const KelvoAmpControls path = KelvoAmpOneKnob::pathAt (c.gain, false);
        const KelvoAmpControls& actual = map ({ .gain = c.gain, .bass = c.bass, .mid = c.mid, .treble = c.treble });
        EXPECT_NEAR (actual.bassDb, path.bassDb + c.bassOffsetDb, 1e-9);
        EXPECT_NEAR (actual.midDb, path.midDb + c.midOffsetDb, 1e-9);
        EXPECT_NEAR (actual.trebleDb, path.trebleDb + c.trebleOffsetDb, 1e-9);
        EXPECT_EQ (actual.midOctaves, c.midOctavesHalved ? path.midOctaves / 2.0 : path.midOctaves);
        // The tone knobs touch nothing but the tone stack gains and the mid width.
        EXPECT_EQ (actual.bassHz, path.bassHz);
        EXPECT_EQ (actual.midHz, path.midHz);
        EXPECT_EQ (actual.trebleHz, path.trebleHz);
    }
}

struct FocusCase
{
    double gain;
    double focus;
    double lowCutRatio;
    double lowCutOffsetDb;
    double preMidOffsetDb;
    double bassOffsetDb;
    double midOffsetDb;
};

TEST_F (OneKnobMapping, FocusMovesTheLowCutMoreTheHotterTheAmp)
{
    const FocusCase cases[] = {
        { 10.0, 1.0, std::exp2 (1.5), -12.0, 4.0, -4.0, 3.0 },
        { 10.0, 3.0, std::exp2 (1.5), -12.0, 4.0, -4.0, 3.0 }, // clamped to 1
        { 10.0, -1.0, std::exp2 (-1.5), 12.0, -4.0, 4.0, -3.0 },
        { 5.5, 1.0, std::exp2 (0.75), -6.0, 4.0, -4.0, 3.0 },
        { 1.0, 1.0, 1.0, 0.0, 4.0, -4.0, 3.0 }, // no low-cut move at the bottom of the path
        { 1.0, 0.5, 1.0, 0.0, 2.0, -2.0, 1.5 },
    };
    for (const FocusCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "gain " << c.gain << " focus " << c.focus);
        const KelvoAmpControls path = KelvoAmpOneKnob::pathAt (c.gain, false);
        const KelvoAmpControls& actual = map ({ .gain = c.gain, .focus = c.focus });
        EXPECT_NEAR (actual.lowCutHz, path.lowCutHz * c.lowCutRatio, 1e-9 * path.lowCutHz);
        EXPECT_NEAR (actual.lowCutDb, path.lowCutDb + c.lowCutOffsetDb, 1e-9);
        EXPECT_NEAR (actual.preMidDb, path.preMidDb + c.preMidOffsetDb, 1e-9);
        EXPECT_NEAR (actual.bassDb, path.bassDb + c.bassOffsetDb, 1e-9);
        EXPECT_NEAR (actual.midDb, path.midDb + c.midOffsetDb, 1e-9);
        EXPECT_EQ (actual.midOctaves, path.midOctaves);
    }
}

struct CharacterCase
{
    double gain;
    double character;
    double tonePosition; ///< where the filter and tone parts are read
    double outputDb;     ///< the fade below Gain 1
};

TEST_F (OneKnobMapping, CharacterMovesOnlyTheTonePartsAlongThePath)
{
    const CharacterCase cases[] = {
        { 10.0, 3.0, 13.0, 0.0 }, // the Character knob at 10: extrapolated beyond the 5150
        { 10.0, 6.0, 13.0, 0.0 }, // clamped to 3
        { 1.0, -3.0, -2.0, 0.0 }, // extrapolated below the JC-120
        { 5.0, 1.5, 6.5, 0.0 },
        { 6.0, -2.5, 3.5, 0.0 },
        { 0.5, 0.0, 1.0, 40.0 * std::log10 (0.5) }, // Gain is held on the path before Character moves it
        { 0.0, 2.0, 3.0, -120.0 },
        { 12.0, -1.0, 9.0, 0.0 },
    };
    for (const CharacterCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "gain " << c.gain << " character " << c.character);
        const KelvoAmpControls plain = KelvoAmpOneKnob::pathAt (c.gain, false);

        // Tone, filters, compressor, gate times and cabinet from the shifted point; the gain structure stays.
        KelvoAmpControls expected = KelvoAmpOneKnob::pathAt (c.tonePosition, true);
        expected.boostDb = plain.boostDb;
        expected.stages = plain.stages;
        expected.preampGainDb = plain.preampGainDb;
        expected.stageGainTilt = plain.stageGainTilt;
        expected.stageHardness = plain.stageHardness;
        expected.stageBias = plain.stageBias;
        expected.powerDriveDb = plain.powerDriveDb;
        expected.sag = plain.sag;
        expected.sagRecoveryMs = plain.sagRecoveryMs;
        expected.powerBias = plain.powerBias;
        expected.powerCompression = plain.powerCompression;
        expected.lowBump = plain.lowBump;
        expected.highLift = plain.highLift;
        expected.inputDb = 0.0;
        expected.tiltDb = 0.0;
        expected.gateThresholdDb = -100.0;
        expected.outputDb = c.outputDb;
        expected.autoLevel = true;

        test::expectNearRecord (map ({ .gain = c.gain, .character = c.character }), expected);
    }
}

struct FeelCase
{
    double gain;
    double feel;
    double powerBias;
    double powerCompression;
    double lowBump;
    double highLift;
};

TEST_F (OneKnobMapping, FeelAddsPowerAmpBiasCompressionBumpAndLift)
{
    // The path itself holds 0 in all four fields; the high lift fades out as the drive climbs from 3 to 9.
    constexpr FeelCase cases[] = {
        { 3.0, 1.0, 0.3, 1.0, 1.0, 1.0 },  { 6.0, 1.0, 0.3, 1.0, 1.0, 0.5 },   { 9.0, 1.0, 0.3, 1.0, 1.0, 0.0 },
        { 10.0, 1.0, 0.3, 1.0, 1.0, 0.0 }, { 6.0, 0.5, 0.15, 0.5, 0.5, 0.25 }, { 3.0, 4.0, 0.3, 1.0, 1.0, 1.0 },
        { 1.0, -1.0, 0.0, 0.0, 0.0, 0.0 },
    };
    for (const FeelCase& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "gain " << c.gain << " feel " << c.feel);
        const KelvoAmpControls& actual = map ({ .gain = c.gain, .feel = c.feel });
        EXPECT_NEAR (actual.powerBias, c.powerBias, 1e-12);
        EXPECT_NEAR (actual.powerCompression, c.powerCompression, 1e-12);
        EXPECT_NEAR (actual.lowBump, c.lowBump, 1e-12);
        EXPECT_NEAR (actual.highLift, c.highLift, 1e-12);
    }
}

TEST_F (OneKnobMapping, BoostDrivesTheToneRangesFocusAndFeelLikeAHotterAmp)
{
    // Boost 40 dB at Gain 5: drive 5 + 40/7 is beyond the top, so the tone ranges are those at 9, Focus acts in
    // full and Feel adds no high lift, while the gain structure stays at 5.
    const KelvoAmpControls path = KelvoAmpOneKnob::pathAt (5.0, false);
    const KelvoAmpControls& boosted =
        map ({ .gain = 5.0, .focus = 1.0, .boost = 40.0, .feel = 1.0, .bass = 10.0, .treble = 10.0 });
    EXPECT_EQ (boosted.boostDb, 40.0);
    EXPECT_EQ (boosted.preampGainDb, path.preampGainDb);
    EXPECT_EQ (boosted.stages, path.stages);
    EXPECT_NEAR (boosted.lowCutHz, path.lowCutHz * std::exp2 (1.5), 1e-9 * path.lowCutHz);
    EXPECT_NEAR (boosted.lowCutDb, path.lowCutDb - 12.0, 1e-9);
    EXPECT_NEAR (boosted.bassDb, path.bassDb - 4.0 + 12.0, 1e-9);
    EXPECT_NEAR (boosted.trebleDb, path.trebleDb + 3.0, 1e-9);
    EXPECT_EQ (boosted.highLift, 0.0);

    // A negative boost lowers the level but not the drive: the treble reaches as far as at plain Gain 5.
    const KelvoAmpControls& cut = map ({ .gain = 5.0, .boost = -10.0, .treble = 10.0 });
    EXPECT_EQ (cut.boostDb, -10.0);
    EXPECT_NEAR (cut.trebleDb, path.trebleDb + 6.0, 1e-9);
}

TEST_F (OneKnobMapping, StageGainTiltAddsToThePathWithinItsRange)
{
    EXPECT_EQ (map ({ .gain = 8.0, .stageGainTilt = 0.5 }).stageGainTilt, 0.5);
    EXPECT_EQ (map ({ .gain = 8.0, .stageGainTilt = 3.0 }).stageGainTilt, 1.0);
    EXPECT_EQ (map ({ .gain = 8.0, .stageGainTilt = -3.0 }).stageGainTilt, -1.0);
}

//==============================================================================
// What setControls costs the engine. A sentinel in a smoothed target shows whether apply ran: apply rewrites
// every target on each call.

constexpr double untouched = -12345.0;

TEST_F (OneKnobMapping, TheSameControlsAgainLeaveTheEngineAlone)
{
    const KelvoAmpOneKnobControls controls{ .input = 2.0, .gain = 6.5, .character = 1.0, .bass = 7.0, .gate = 3.0 };
    oneKnob.setControls (controls);
    ASSERT_TRUE (oneKnob.amp.controlsApplied);

    // Scribble over the engine: an early return leaves every mark in place.
    oneKnob.amp.controlsApplied = false;
    oneKnob.amp.controls.inputDb = untouched;
    oneKnob.amp.inputGain.target = untouched;

    const KelvoAmpOneKnobControls same = controls;
    oneKnob.setControls (same);
    EXPECT_FALSE (oneKnob.amp.controlsApplied);
    EXPECT_EQ (oneKnob.amp.controls.inputDb, untouched);
    EXPECT_EQ (oneKnob.amp.inputGain.target, untouched);
}

TEST_F (OneKnobMapping, AMoveThatLeavesTheEngineRecordAsItIsDoesNotApply)
{
    oneKnob.setControls ({ .gain = 7.0, .gate = 10.0 });
    const KelvoAmpControls before = oneKnob.amp.controls;
    oneKnob.amp.inputGain.target = untouched;

    // Gate 10 and 11 both give -30 dB: the mapping runs, the engine is not asked to apply.
    oneKnob.setControls ({ .gain = 7.0, .gate = 11.0 });
    EXPECT_EQ (oneKnob.controls.gate, 11.0);
    EXPECT_TRUE (oneKnob.haveControls);
    test::expectSameRecord (oneKnob.amp.controls, before);
    EXPECT_EQ (oneKnob.amp.inputGain.target, untouched);

    // A move that does change the record applies it.
    oneKnob.setControls ({ .gain = 7.0, .gate = 9.0 });
    EXPECT_EQ (oneKnob.amp.controls.gateThresholdDb, -35.0);
    EXPECT_NE (oneKnob.amp.inputGain.target, untouched);
}

TEST_F (OneKnobMapping, AnEngineNotYetAppliedIsAlwaysApplied)
{
    oneKnob.setControls ({ .gain = 4.0 });
    // As after a sample-rate change: the record already matches, but the engine has not applied it.
    oneKnob.haveControls = false;
    oneKnob.amp.controlsApplied = false;
    oneKnob.amp.inputGain.target = untouched;

    oneKnob.setControls ({ .gain = 4.0 });
    EXPECT_TRUE (oneKnob.amp.controlsApplied);
    EXPECT_NE (oneKnob.amp.inputGain.target, untouched);
}

TEST_F (OneKnobMapping, ClearingHaveControlsRemapsTheStoredControls)
{
    oneKnob.setControls ({ .input = -3.0, .gain = 8.0, .mid = 2.0 });
    const KelvoAmpControls mapped = oneKnob.amp.controls;
    oneKnob.amp.controls.inputDb = untouched;

    // The plug-in passes the object's own controls back in.
    oneKnob.haveControls = false;
    oneKnob.setControls (oneKnob.controls);
    EXPECT_TRUE (oneKnob.haveControls);
    EXPECT_EQ (oneKnob.controls.input, -3.0);
    EXPECT_EQ (oneKnob.controls.mid, 2.0);
    test::expectSameRecord (oneKnob.amp.controls, mapped);
}

TEST_F (OneKnobMapping, ANaNControlCountsAsAChangeEveryTime)
{
    const KelvoAmpOneKnobControls controls{ .gain = 5.0, .volume = std::numeric_limits<double>::quiet_NaN() };
    oneKnob.setControls (controls);
    EXPECT_TRUE (std::isnan (oneKnob.amp.controls.outputDb));

    oneKnob.amp.inputGain.target = untouched;
    oneKnob.setControls (controls);
    EXPECT_NE (oneKnob.amp.inputGain.target, untouched);
}

} // namespace
} // namespace morvane
