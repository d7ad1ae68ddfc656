// The per-sample chain: silence, the preamp stages and their partial stage, the compressor, sag and power
// compression, the noise gate, and the engine's behaviour on real material.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace
{

using namespace kelvo::test;
using morvane::clipAntiAliased;
using morvane::clipShape;

// The sample rate for every test here that does not loop over rates.
constexpr double fs = 48000.0;

// Feeds the same sample to both channels and returns only the left one. Tests that care about the
// right channel read it separately.
double processMono (KelvoAmp& amp, double x)
{
    double l = x, r = x;
    amp.process (l, r);
    return l;
}

/** An engine whose filters are all identity, whose compressor, sag and power-amp gains are neutral, so that the
    power clipper's memory shows exactly what the preamp stages delivered. */
KelvoAmp preampHarness (KelvoAmpControls controls)
{
    // These controls are zeroed before preparation. makeFiltersTransparent then overrides whatever
    // coefficients the remaining controls designed.
    controls.lowCutDb = 0;
    controls.sag = 0;
    controls.powerCompression = 0;
    controls.powerBias = 0;
    controls.powerDriveDb = 0;
    auto amp = preparedEngine (controls, fs);
    makeFiltersTransparent (amp);
    return amp;
}

/** Turns a section into a plain gain, so that where it sits in the chain shows in the level. */
template <typename Section>
void makeGain (Section& section, double gain)
{
    auto plainGain = decltype (section.coeffs){};
    // A three-coefficient section gets {0, g, 0}. A five-coefficient one gets the gain at index 2
    // with every other coefficient zero. A length of 0 installs it with no ramp.
    plainGain[plainGain.size() == 3 ? 1 : 2] = gain;
    section.write (plainGain, 0);
}

/** The preamp stages as the amp is meant to run them, one channel, without sag. Each stage's filters are a plain gain,
   and so are the tone filters after the first stage and after the last. */
class PreampModel
{
public:
    // Uses the engine's current smoothed values, so process must be called after the engine has
    // processed the same sample. The model keeps its own clipper memories, mirroring each stage's.
    PreampModel (std::array<double, 4> stageFilterGains, double earlyGain, double lateGain)
        : stageFilterGains (stageFilterGains)
        , earlyGain (earlyGain)
        , lateGain (lateGain)
    {
    }

    double process (double v, const KelvoAmp& amp)
    {
        const double stageCount = amp.stages.current;
        // For a count of 2.5: nFloor 2, n 2, frac 0.5. For 4.0: n 4, frac 0, and no partial stage
        // follows.
        const int nFloor = (int) std::floor (stageCount);
        const int n = std::min (nFloor, 4);
        const double frac = stageCount - n;
        const double s = std::clamp (stageCount, 1.0, 4.0);
        double stepDb = 0.0, firstDb = 0.0;
        // Tilt applies only above 1.0001. The case justAboveOneIgnoresTilt, at 1.00005, sits
        // inside this margin.
        if (s > 1.0001)
        {
            const double t = std::clamp (amp.stageGainTilt.current, -1.0, 1.0);
            // For s = 3 and t = 1, stepDb is 12 and firstDb is −12. The stages then run at base −
            // 12, base and base + 12 dB.
            stepDb = 24.0 * t / (s - 1.0);
            firstDb = -12.0 * t;
        }
        std::array<double, 4> gains{};
        for (int k = 0; k < 4; ++k)
            gains[(std::size_t) k] = dbToGain (amp.stageBaseGainDb.current + firstDb) * std::pow (dbToGain (stepDb), k);
        const double h = amp.stageHardness.current;
        const double b = amp.stageBias.current;
        // rest is the clipper's output for zero input at this bias. Subtracting it keeps silence
        // at zero after each stage.
        const double rest = clipShape (b, h);

        // Each whole stage's coupling and low-pass filters collapse to one gain. The early tone
        // filters follow the first stage only.
        for (std::size_t k = 0; k < (std::size_t) n; ++k)
        {
            v = clipAntiAliased (v * gains[k] + b, h, last[k], primed[k]) - rest;
            v *= stageFilterGains[k];
            if (k == 0)
                v *= earlyGain;
        }
        // A count of 4 or more leaves no partial stage.
        if (nFloor < 4)
        {
            const auto p = (std::size_t) n;
            // m averages this and the previous dry input of the partial stage. Its memory is
            // updated even at frac 0.
            const double m = (lastDry[p] + v) / 2.0;
            lastDry[p] = v;
            // The partial stage runs at gains[p] raised to frac: a gain of 4 at frac 0.5 gives 2.
            // At frac 0 it still runs and primes its memory.
            const double o = (clipAntiAliased (v * std::pow (gains[p], frac) + b, h, last[p], primed[p]) - rest) *
                             stageFilterGains[p];
            // Worked for frac 0.5: 0.5·o + 0.5·(0.5·v + 0.5·m). At frac 0 this is v unchanged.
            v = frac * o + (1.0 - frac) * ((1.0 - frac) * v + frac * m);
        }
        // The late tone filters follow all stages, the partial one included.
        return v * lateGain;
    }

private:
    std::array<double, 4> stageFilterGains;
    double earlyGain;
    double lateGain;
    // These start zeroed and unprimed, matching a freshly prepared engine's stage memories.
    std::array<double, 4> last{};
    std::array<bool, 4> primed{};
    std::array<double, 4> lastDry{};
};

//==============================================================================
// Silence

struct SilenceCase
{
    double stageBias, powerBias, stages, hardness;
};

TEST (Silence, ZeroInGivesExactlyZeroOutWhateverTheBiases)
{
    // The counts 2.5 and 1.3 bring in a partial stage. Every case has a nonzero stage bias, which
    // shifts the clipper.
    for (const auto& c : { SilenceCase{ 0.2, 0.0, 3, 0.3 }, SilenceCase{ 1.0, 1.0, 2.5, 1.0 },
                           SilenceCase{ 0.7, 0.4, 4, 0.0 }, SilenceCase{ 0.5, 0.9, 1.3, 0.6 } })
    {
        KelvoAmpControls controls;
        controls.stageBias = c.stageBias;
        controls.powerBias = c.powerBias;
        controls.stages = c.stages;
        controls.stageHardness = c.hardness;
        controls.compThresholdDb = -30;
        controls.bassDb = 6;
        controls.eqSplit = 0.5;
        controls.lowBump = 1;
        controls.cabinetHz = 3000;
        controls.cabinetSlope = 24;
        auto amp = preparedEngine (controls, fs);

        auto expectSilence = [&] (const char* when)
        {
            for (int i = 0; i < 2000; ++i)
            {
                double l = 0.0, r = 0.0;
                amp.process (l, r);
                // An ASSERT in the lambda returns from the lambda only, so the test still goes on
                // to the next check.
                ASSERT_EQ (l, 0.0) << when << ", sample " << i << ", bias " << c.stageBias << "/" << c.powerBias;
                ASSERT_EQ (r, 0.0) << when << ", sample " << i;
            }
        };
        expectSilence ("after preparation");
        GuitarLikeSignal guitar (fs, 1.0);
        // Loud material fills every memory, so silence afterwards proves that reset cleared them.
        for (int i = 0; i < 3000; ++i)
            processMono (amp, guitar.next());
        amp.reset();
        expectSilence ("after reset");
    }
}

//==============================================================================
// Preamp stages

struct StageCase
{
    const char* name;
    double stages, tilt, hardness, bias, preampGainDb;
};

// gtest prints a failing case by its name instead of its raw bytes.
void PrintTo (const StageCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreampStages : public ::testing::TestWithParam<StageCase>
{
};

TEST_P (PreampStages, RunWholeStagesThenBlendThePartialOne)
{
    const auto& c = GetParam();
    KelvoAmpControls controls;
    controls.stages = c.stages;
    controls.stageGainTilt = c.tilt;
    controls.stageHardness = c.hardness;
    controls.stageBias = c.bias;
    controls.preampGainDb = c.preampGainDb;
    auto amp = preampHarness (controls);
    // Each stage gets a different filter gain, so a stage running the wrong filter shows in the
    // level.
    const std::array<double, 4> stageFilterGains{ 0.9, 1.1, 0.8, 1.2 };
    const double earlyGain = 0.7, lateGain = 1.3;
    for (auto& ch : amp.channels)
    {
        // Each gain is split over two or more sections, so that every one of them must be in the chain.
        for (std::size_t k = 0; k < 4; ++k)
        {
            // Coupling 2 × low-pass g / 2 gives g, so both sections must be in the chain.
            makeGain (ch.stageStates[k].coupling, 2.0);
            makeGain (ch.stageStates[k].lowPass, stageFilterGains[k] / 2.0);
        }
        // Early: 2 × 0.25 × 2 × 0.7 = 0.7. Late: 4 × 0.5 × 0.25 × 2 × 1.3 = 1.3. These match the
        // model's early and late gains.
        makeGain (ch.bassEarly, 2.0);
        makeGain (ch.midEarly, 0.25);
        makeGain (ch.trebleEarly, 2.0 * earlyGain);
        makeGain (ch.bassLate, 4.0);
        makeGain (ch.midLate, 0.5);
        makeGain (ch.trebleLate, 0.25);
        makeGain (ch.presence, 2.0 * lateGain);
    }
    PreampModel model (stageFilterGains, earlyGain, lateGain);

    for (int i = 0; i < 400; ++i)
    {
        // The 4100 Hz component adds high-frequency content that exercises the anti-aliased
        // clipper.
        const double x = 0.5 * std::sin (2.0 * pi * 300.0 * i / fs) + 0.05 * std::sin (2.0 * pi * 4100.0 * i / fs);
        processMono (amp, x);
        const double expected = model.process (x, amp);
        // The tolerance is relative, 1e-9 of 1 + |expected|, so large driven values are not held
        // to an absolute bound.
        ASSERT_NEAR (amp.channels[0].powerLastInput, expected, 1e-9 * (1.0 + std::abs (expected))) << "sample " << i;
        // The right channel sees the same sample and must match exactly.
        ASSERT_EQ (amp.channels[1].powerLastInput, amp.channels[0].powerLastInput);
    }

    // Stages beyond the partial one never run and keep their memories.
    const int nFloor = (int) std::floor (std::clamp (c.stages, 1.0, 4.0));
    for (int k = 0; k < 4; ++k)
    {
        const auto& st = amp.channels[0].stageStates[(std::size_t) k];
        // The whole stages and the partial stage are primed, since the partial one runs even at
        // weight 0. For a count of 2, stages 0 to 2 are primed and stage 3 is not. For 4, all four
        // are.
        EXPECT_EQ (st.primed, k <= std::min (nFloor, 3)) << "stage " << k;
        if (k != nFloor)
        {
            // Only index nFloor, the partial stage, keeps a dry memory. For a count of 4 no index
            // matches, so all must be zero.
            EXPECT_EQ (st.lastDryInput, 0.0) << "stage " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Counts, PreampStages,
                          ::testing::Values (StageCase{ "one", 1, 0, 0.3, 0.2, 20 },
                                             StageCase{ "justAboveOneIgnoresTilt", 1.00005, 1, 0.3, 0.2, 20 },
                                             StageCase{ "two", 2, 0, 0.3, 0.2, 24 },
                                             StageCase{ "twoTiltedHard", 2, 1, 1.0, 0.5, 24 },
                                             StageCase{ "twoAndAHalf", 2.5, 0, 0.3, 0.2, 36 },
                                             StageCase{ "twoAndAHalfTiltedSoft", 2.5, -0.7, 0.0, 0.0, 30 },
                                             StageCase{ "three", 3, 0, 0.3, 0.2, 36 },
                                             StageCase{ "threePointSeven", 3.7, 0.4, 0.6, 0.1, 40 },
                                             StageCase{ "fourTilted", 4, 1, 0.3, 0.2, 36 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PreampStages, TwoStagesEqualTwoWholeStagesWhateverThePartialStageHolds)
{
    // With a count of exactly 2 the third stage runs at weight 0: its filters and memory cannot colour the output.
    KelvoAmpControls controls;
    controls.stages = 2;
    auto plain = preparedEngine (controls, fs);
    // The copy starts from identical state, and only the third stage is altered.
    auto tampered = plain;
    for (auto& ch : tampered.channels)
    {
        ch.stageStates[2].coupling.coeffs = { 0.5, 3.0, 1.0 };
        ch.stageStates[2].lowPass.coeffs = { -0.5, 2.0, 0.0 };
        ch.stageStates[2].lastDryInput = 0.3;
    }
    GuitarLikeSignal guitar (fs, 0.7);
    for (int i = 0; i < 3000; ++i)
    {
        const double x = guitar.next();
        // Exact equality: any nonzero weight on the tampered stage would change the output.
        ASSERT_EQ (processMono (plain, x), processMono (tampered, x)) << "sample " << i;
    }
}

TEST (PreampStages, AGlidingCountFadesThePartialStageInWithoutJumps)
{
    // A quiet, smooth tone through mildly driven stages: a step in the preamp output while the count glides
    // through a whole number would stand out against the tone's own curvature (its second difference). The
    // glide itself may bend the curve a little, where the coefficient ramps end and where the count crosses 3,
    // but it must not jump.
    KelvoAmpControls controls;
    controls.stages = 2.2;
    controls.preampGainDb = 18;
    auto amp = preparedEngine (controls, fs);

    int i = 0;
    double y1 = 0.0, y2 = 0.0;
    // i is shared across calls, so the sine continues without a phase jump. The kink is the second
    // difference of the power clipper's input.
    auto largestKink = [&] (int samples)
    {
        double largest = 0.0;
        for (const int end = i + samples; i < end; ++i)
        {
            processMono (amp, 0.05 * std::sin (2.0 * pi * 220.0 * i / fs));
            const double y = amp.channels[0].powerLastInput;
            largest = std::max (largest, std::abs (y - 2.0 * y1 + y2));
            y2 = y1;
            y1 = y;
        }
        return largest;
    };
    // This first window only lets start-up settle and is discarded.
    largestKink (4800);
    const double before = largestKink (4800);
    applyChange (amp, [] (KelvoAmpControls& c) { c.stages = 3.8; });
    const double during = largestKink (4800); // ten time constants: through 3 and on to 3.8
    const double reached = amp.stages.current;
    const double after = largestKink (4800);

    EXPECT_GT (reached, 3.79);
    // A jump would show as a kink far above the steady values. Five times the larger of the two
    // leaves room for the bends the glide may cause.
    EXPECT_LT (during, 5.0 * std::max (before, after)) << "before " << before << ", after " << after;
}

TEST (ChainWiring, EveryGainAndSectionSitsInItsPlace)
{
    // Sections become plain gains (each a different one), so a section missing from the chain or a gain read
    // from the wrong value shows in the level at three points: the first stage's clipper input, the power
    // clipper's input and the output.
    KelvoAmpControls controls;
    controls.stages = 1;
    controls.preampGainDb = 0;
    controls.stageBias = 0;
    controls.compThresholdDb = 100; // never compresses, no makeup
    auto amp = preampHarness (controls);
    // These gains start gliding, and the test reads them after one smoothing step.
    applyChange (amp,
                 [] (KelvoAmpControls& c)
                 {
                     c.inputDb = 6;
                     c.boostDb = -9;
                     c.powerDriveDb = 4;
                     c.outputDb = -5;
                 });
    // Sag and power compression held at fixed depths; the preamp input still sees the reset sag gain of 1.
    amp.sag.target = amp.sag.current = 0.5;
    amp.powerCompression.target = amp.powerCompression.current = 1.0;
    // Release coefficients of zero hold both envelopes for this silent-free sample. Sag 0.5 with
    // envelope 5, and power compression 1 with envelope 1, each give −3.7927 dB, as the dynamics
    // table confirms.
    amp.sagReleaseCoeff = amp.powerCompReleaseCoeff = 0.0;
    amp.sagEnvelope = 5.0;
    amp.powerCompEnvelope = 1.0;

    // Every gain differs. preStage = 1.11375 and post = 0.91728, so a missing section or one
    // counted twice changes the product.
    const double preGains[] = { 1.5, 0.75, 1.25, 0.8, 1.1, 0.9 };
    const double postGains[] = { 1.3, 0.6, 1.2, 0.7, 1.4 };
    for (auto& ch : amp.channels)
    {
        makeGain (ch.tiltBoost, preGains[0]);
        makeGain (ch.tiltCut, preGains[1]);
        makeGain (ch.lowCut1, preGains[2]);
        makeGain (ch.lowCut2, preGains[3]);
        makeGain (ch.preMid, preGains[4]);
        makeGain (ch.bright, preGains[5]);
        makeGain (ch.lowBump, postGains[0]);
        makeGain (ch.highLift, postGains[1]);
        makeGain (ch.cabinetOnePole, postGains[2]);
        makeGain (ch.cabinetBiquad1, postGains[3]);
        makeGain (ch.cabinetBiquad2, postGains[4]);
    }
    double preStage = 1.0, post = 1.0;
    for (const double g : preGains)
        preStage *= g;
    for (const double g : postGains)
        post *= g;

    const double x = 0.01;
    const double y = processMono (amp, x); // the gains glide: this sample uses one smoothing step of each
    // If the glides had finished, a gain read from its target instead of its current value would
    // pass unnoticed.
    ASSERT_NE (amp.inputGain.current, amp.inputGain.target) << "the gains should still be gliding";

    // The order checked is: input gain, the six pre-stage sections, then boost, into the first
    // stage clipper.
    const double stageIn = x * amp.inputGain.current * preStage * amp.boostGain.current;
    EXPECT_NEAR (amp.channels[0].stageStates[0].lastInput, stageIn, 1e-15);
    // The test expects the first, unprimed sample through the stage clipper to equal clipShape of
    // its input.
    const double stageOut = clipShape (stageIn, amp.stageHardness.current);
    EXPECT_NEAR (gainToDb (amp.sagGain), -3.7927, 1e-4);
    EXPECT_NEAR (gainToDb (amp.powerCompGain), -3.7927, 1e-4);
    // Power-amp input is stage output × drive × sag gain × power-compression gain.
    const double powerIn = stageOut * amp.powerDriveGain.current * amp.sagGain * amp.powerCompGain;
    EXPECT_NEAR (amp.channels[0].powerLastInput, powerIn, 1e-15);
    // Power bias is 0, so the power clipper is taken as tanh. On this first sample the expectation
    // uses only the DC blocker's index-1 coefficient, then the post sections, auto level and
    // output gain.
    const double expected = std::tanh (powerIn) * amp.channels[0].dcBlocker.coeffs[1] * post *
                            amp.autoLevelGain.current * amp.outputGain.current;
    EXPECT_NEAR (y, expected, 1e-15);
}

//==============================================================================
// Compressor, sag and power compression

struct CompressorCase
{
    double thresholdDb, ratio, envelope, expectedDb;
};

TEST (Compressor, GainFollowsTheLinkedEnvelope)
{
    for (const auto& c : { CompressorCase{ 0, 2, 0.5, 0.0 },        // below threshold: untouched
                           CompressorCase{ 0, 2, 2.0, -3.0103 },    // 6.02 dB over at 2:1
                           CompressorCase{ 0, 4, 4.0, -9.0309 },    // 12.04 dB over at 4:1
                           CompressorCase{ -10, 2, 1.0, -5.0 },     // no makeup above -12.04 dB
                           CompressorCase{ -24, 2, 0.25, 0.0 },     // the makeup restores a quarter level
                           CompressorCase{ -24, 2, 0.01, 5.9794 } } // below threshold only the makeup remains
    )
    {
        KelvoAmpControls controls;
        controls.stages = 1;
        controls.preampGainDb = 0;
        controls.stageBias = 0;
        controls.compThresholdDb = c.thresholdDb;
        controls.compRatio = c.ratio;
        auto amp = preampHarness (controls);
        // Zero coefficients hold the envelope at the case's value for the single sample.
        amp.compAttackCoeff = 0.0; // hold the envelope where the case puts it
        amp.compReleaseCoeff = 0.0;
        amp.compEnvelope = c.envelope;
        const double x = 0.01;
        processMono (amp, x);
        // Everything before the first stage is unity, so first-stage input divided by x is the
        // compressor gain alone.
        EXPECT_NEAR (gainToDb (amp.channels[0].stageStates[0].lastInput / x), c.expectedDb, 1e-4)
            << c.thresholdDb << " dB, " << c.ratio << ":1, envelope " << c.envelope;
    }
}

TEST (Compressor, LevelsBelowTheThresholdPassExactly)
{
    KelvoAmpControls controls;
    controls.stages = 1;
    controls.preampGainDb = 0;
    controls.stageBias = 0;
    auto amp = preampHarness (controls);
    for (int i = 0; i < 2000; ++i)
    {
        // At default controls a 0.9 peak must stay under the threshold. Opposite signs check that
        // each channel gets its own sample, unscaled.
        const double x = 0.9 * std::sin (2.0 * pi * 500.0 * i / fs);
        double l = x, r = -x;
        amp.process (l, r);
        ASSERT_EQ (amp.channels[0].stageStates[0].lastInput, x) << i;
        ASSERT_EQ (amp.channels[1].stageStates[0].lastInput, -x) << i;
    }
}

struct DynamicsCase
{
    const char* name;
    double sag, sagEnvelope, powerCompression, powerCompEnvelope;
    // NaN works as the unity marker because no dB figure can equal it. std::isnan picks the exact
    // check instead.
    double sagDb, powerCompDb; // NaN: exactly unity
};

TEST (PowerAmpDynamics, SagAndPowerCompressionFigures)
{
    constexpr double unity = std::numeric_limits<double>::quiet_NaN();
    // The worked example matches the depths in ChainWiring. Huge envelopes show the limits at full
    // depth: −12 dB of sag and −6 dB of power compression. An envelope of 1 leaves sag at unity.
    for (const auto& c : { DynamicsCase{ "worked example", 0.5, 5.0, 1.0, 1.0, -3.7927, -3.7927 },
                           DynamicsCase{ "deepest", 1.0, 1e6, 1.0, 1e6, -12.0, -6.0 },
                           DynamicsCase{ "sag starts above 1", 0.5, 1.0, 1.0, 0.0, unity, unity },
                           DynamicsCase{ "below knee", 0.8, 0.7, 0.0, 3.0, unity, unity },
                           DynamicsCase{ "zero depth", 0.0, 5.0, 0.0, 5.0, unity, unity } })
    {
        KelvoAmpControls controls;
        controls.sag = c.sag;
        controls.powerCompression = c.powerCompression;
        auto amp = preparedEngine (controls, fs);
        amp.sagReleaseCoeff = 0.0; // silence in: the envelopes stay where the case puts them
        amp.powerCompReleaseCoeff = 0.0;
        amp.sagEnvelope = c.sagEnvelope;
        amp.powerCompEnvelope = c.powerCompEnvelope;
        // Silence in means the envelopes can only fall, and with release coefficients of zero they
        // stay put.
        processMono (amp, 0.0);
        if (std::isnan (c.sagDb))
        {
            EXPECT_EQ (amp.sagGain, 1.0) << c.name;
        }
        else
        {
            EXPECT_NEAR (gainToDb (amp.sagGain), c.sagDb, 1e-4) << c.name;
        }
        if (std::isnan (c.powerCompDb))
        {
            EXPECT_EQ (amp.powerCompGain, 1.0) << c.name;
        }
        else
        {
            EXPECT_NEAR (gainToDb (amp.powerCompGain), c.powerCompDb, 1e-4) << c.name;
        }
    }
}

TEST (PowerAmpDynamics, SagActsOnThisSamplesPowerAmpAndTheNextSamplesPreamp)
{
    KelvoAmpControls controls;
    controls.stages = 1;
    controls.preampGainDb = 0;
    controls.stageBias = 0;
    auto amp = preampHarness (controls);
    amp.controls.sag = 1.0;
    amp.sag.target = amp.sag.current = 1.0;
    amp.sagReleaseCoeff = 0.0;
    amp.sagEnvelope = 5.0;

    processMono (amp, 0.2);
    const double sagGain = amp.sagGain;
    // Sag 1 with envelope 5 gives −12 × (1 − e⁻¹) ≈ −7.585 dB.
    EXPECT_NEAR (gainToDb (sagGain), -12.0 * (1.0 - std::exp (-1.0)), 1e-9);
    EXPECT_EQ (amp.channels[0].stageStates[0].lastInput, 0.2) << "the first sample's preamp sees the reset gain 1";
    EXPECT_NEAR (amp.channels[0].powerLastInput, clipShape (0.2, amp.stageHardness.current) * sagGain, 1e-15);

    processMono (amp, 0.3);
    // The next sample's preamp sees the square root of the previous sag gain, half its dB: about
    // −3.79 dB here.
    EXPECT_NEAR (amp.channels[0].stageStates[0].lastInput, 0.3 * std::sqrt (sagGain), 1e-15);
}

TEST (PowerAmpDynamics, EnvelopesFollowTheLouderChannelRisingAndFalling)
{
    struct Case
    {
        double left, right, startEnvelope;
    };
    KelvoAmpControls controls;
    controls.stages = 1;
    controls.preampGainDb = 0;
    controls.stageBias = 0;
    // Attack, release and recovery times are non-default, so each coefficient pair is distinct.
    controls.stageHardness = 1; // the first clipped sample passes levels below 1 unchanged
    controls.compAttackMs = 2;
    controls.compReleaseMs = 70;
    controls.sagRecoveryMs = 90;
    for (const auto& c :
         { Case{ 0.2, -0.5, 0.0 }, Case{ -0.6, 0.3, 0.1 }, Case{ 0.2, 0.1, 0.9 }, Case{ 0.05, -0.3, 0.8 } })
    {
        auto amp = preampHarness (controls);
        amp.compEnvelope = amp.sagEnvelope = amp.powerCompEnvelope = c.startEnvelope;
        double l = c.left, r = c.right;
        amp.process (l, r);
        const double p = std::max (std::abs (c.left), std::abs (c.right));
        const double e = c.startEnvelope;
        const bool rising = p > e;
        EXPECT_DOUBLE_EQ (amp.compEnvelope, (p - e) * (rising ? amp.compAttackCoeff : amp.compReleaseCoeff) + e)
            << c.left << ", " << c.right << " from " << e;
        EXPECT_DOUBLE_EQ (amp.sagEnvelope, (p - e) * (rising ? amp.sagAttackCoeff : amp.sagReleaseCoeff) + e)
            << c.left << ", " << c.right << " from " << e;
        EXPECT_DOUBLE_EQ (amp.powerCompEnvelope,
                          (p - e) * (rising ? amp.powerCompAttackCoeff : amp.powerCompReleaseCoeff) + e)
            << c.left << ", " << c.right << " from " << e;
    }
}

//==============================================================================
// Noise gate

/** A prepared engine with an enabled gate whose detector is frozen and whose gain follows its target at once,
    so one sample of silence shows the state machine's decision and target gain. */
class GateMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KelvoAmpControls controls;
        controls.gateThresholdDb = -40;
        controls.gateHoldMs = 20;
        controls.gateRangeDb = 80;
        amp = preparedEngine (controls, fs);
        // Release 0 freezes the detector on silence. Attack and release of 1 make the gain jump to
        // its target, so gateGain after one sample is the chosen target.
        amp.gateDetectorReleaseCoeff = 0.0;
        amp.gateAttackCoeff = 1.0;
        amp.gateReleaseCoeff = 1.0;
    }

    /** Runs one silent sample from the given state; returns the gain target the gate chose. */
    double step (std::int32_t state, std::int32_t counter, double envelopeOverOpen)
    {
        amp.gateState = state;
        amp.gateHoldCounter = counter;
        amp.gateEnvelope = envelopeOverOpen * amp.gateOpenLevel;
        // gateGain is zeroed first so that the returned value can only come from this sample's
        // decision.
        amp.gateGain = 0.0;
        processMono (amp, 0.0);
        return amp.gateGain;
    }

    KelvoAmp amp;
};

struct GateStepCase
{
    const char* name;
    double rangeDb;
    std::int32_t state, counter;
    double envelopeOverOpen;
    std::int32_t stateAfter, counterAfter;
    double target;
};

TEST_F (GateMachine, TransitionsAndTargets)
{
    // Close level: 5 dB under the open level, 0.5623 of it. Hold: 20 ms = 960 samples.
    for (const auto& c : {
             // The case names read state 0 as closed, 1 as open and 2 as holding. Closed targets
             // follow the cube of envelope over open level: 0.5 gives 0.125. 0.001 cubed is far
             // under the −80 dB floor of 1e-4. A range of −3 gives no attenuation. An unknown
             // state is left as it is with target 1.
             GateStepCase{ "closed reaches open", 80, 0, 0, 1.0, 1, 0, 1.0 },
             GateStepCase{ "closed just below open", 80, 0, 0, 0.999, 0, 0, 0.999 * 0.999 * 0.999 },
             GateStepCase{ "closed at half the open level", 80, 0, 0, 0.5, 0, 0, 0.125 },
             GateStepCase{ "closed far below hits the floor", 80, 0, 0, 0.001, 0, 0, 1e-4 },
             GateStepCase{ "closed without range", -3, 0, 0, 0.001, 0, 0, 1.0 },
             GateStepCase{ "open above close", 80, 1, 0, 0.6, 1, 0, 1.0 },
             GateStepCase{ "open falls below close", 80, 1, 0, 0.5, 2, 960, 1.0 },
             GateStepCase{ "holding recovers", 80, 2, 5, 0.6, 1, 5, 1.0 },
             GateStepCase{ "holding counts down", 80, 2, 5, 0.5, 2, 4, 1.0 },
             GateStepCase{ "holding runs out", 80, 2, 1, 0.5, 0, 0, 0.125 },
             GateStepCase{ "holding already out", 80, 2, 0, 0.5, 0, -1, 0.125 },
             GateStepCase{ "unknown state", 80, 7, 3, 0.5, 7, 3, 1.0 },
         })
    {
        if (c.rangeDb != amp.controls.gateRangeDb)
        {
            // Reapplying the controls can rewrite the gate coefficients, so release is forced back
            // to 1 for the one-sample jump.
            applyChange (amp, [&] (KelvoAmpControls& k) { k.gateRangeDb = c.rangeDb; });
            amp.gateReleaseCoeff = 1.0;
        }
        const double target = step (c.state, c.counter, c.envelopeOverOpen);
        EXPECT_NEAR (target, c.target, 1e-12) << c.name;
        EXPECT_EQ (amp.gateState, c.stateAfter) << c.name;
        EXPECT_EQ (amp.gateHoldCounter, c.counterAfter) << c.name;
    }
}

TEST_F (GateMachine, HoldsForMaxOfHoldAndOneSamplesThenApplyTheClosedLaw)
{
    for (const std::int32_t hold : { 0, 1, 3, 10 })
    {
        amp.gateHoldSamples = hold;
        std::vector<double> targets;
        targets.push_back (step (1, 0, 0.5));
        // The cap of 50 keeps the loop bounded if the gate never closes.
        while (amp.gateState != 0 && targets.size() < 50)
            targets.push_back (step (amp.gateState, amp.gateHoldCounter, 0.5));
        // A hold of 0 still gives one open sample. For hold 3 the targets are 1, 1, 1, then 0.125:
        // from open to holding, two countdown steps, then closed.
        const std::size_t open = (std::size_t) std::max (hold, 1);
        ASSERT_EQ (targets.size(), open + 1) << "hold " << hold;
        for (std::size_t i = 0; i < open; ++i)
            EXPECT_EQ (targets[i], 1.0) << "hold " << hold << ", sample " << i;
        EXPECT_NEAR (targets.back(), 0.125, 1e-12) << "hold " << hold;
    }
}

TEST (Gate, OpensOnTheFirstSampleWhoseEnvelopeReachesTheOpenLevel)
{
    KelvoAmpControls controls;
    controls.gateThresholdDb = -40;
    auto amp = preparedEngine (controls, fs);
    ASSERT_TRUE (amp.gateEnabled);

    // The side chain: the 80 Hz high-pass, then the 5 kHz low-pass, then the envelope of the louder channel.
    std::array<BiquadSection, 2> highPass;
    std::array<FirstOrderSection, 2> lowPass;
    for (std::size_t c = 0; c < 2; ++c)
    {
        // The coefficients are copied directly, with no ramp. Fresh memories start at zero, as a
        // prepared engine's should.
        highPass[c].coeffs = amp.gateHighPass;
        lowPass[c].coeffs = amp.gateLowPass;
    }
    double envelope = 0.0;

    int openedAt = -1;
    for (int i = 0; i < 200 && openedAt < 0; ++i)
    {
        const double gainBefore = amp.gateGain;
        const double left = 0.05 * std::sin (2.0 * pi * 1000.0 * i / fs);
        const double right = 0.03 * std::sin (2.0 * pi * 3000.0 * i / fs);
        double l = left, r = right;
        amp.process (l, r);
        const double p = std::max (std::abs (lowPass[0].process (highPass[0].process (left))),
                                   std::abs (lowPass[1].process (highPass[1].process (right))));
        envelope =
            (p - envelope) * (p > envelope ? amp.gateDetectorAttackCoeff : amp.gateDetectorReleaseCoeff) + envelope;
        ASSERT_NEAR (amp.gateEnvelope, envelope, 1e-15) << "sample " << i;
        const double e = amp.gateEnvelope;
        if (e >= amp.gateOpenLevel)
        {
            EXPECT_EQ (amp.gateState, 1) << "sample " << i;
            // The gate opens on the very sample the envelope reaches the open level, and its gain
            // heads for 1 at the attack rate.
            EXPECT_DOUBLE_EQ (amp.gateGain, (1.0 - gainBefore) * amp.gateAttackCoeff + gainBefore);
            openedAt = i;
        }
        else
        {
            ASSERT_EQ (amp.gateState, 0) << "sample " << i;
            // While closed, the target is the cube of envelope over open level, floored at
            // gateFloorGain.
            const double target = std::max (amp.gateFloorGain, std::pow (e / amp.gateOpenLevel, 3.0));
            const double k = target > gainBefore ? amp.gateAttackCoeff : amp.gateReleaseCoeff;
            EXPECT_DOUBLE_EQ (amp.gateGain, (target - gainBefore) * k + gainBefore) << "sample " << i;
        }
    }
    EXPECT_GT (openedAt, 0) << "a 1 kHz tone 14 dB over the threshold opens the gate within a few samples";
}

TEST (Gate, ListensToTheLouderChannelAfterTheInputGain)
{
    struct Case
    {
        double inputDb, left, right, toneHz;
        bool opens;
    };
    // Threshold -40 dB (0.01). The side chain passes 80 Hz .. 5 kHz: rumble and hiss count for less.
    for (const auto& c :
         { Case{ 0, 0.05, 0.0, 1000, true }, Case{ 0, 0.0, 0.05, 1000, true }, Case{ 0, 0.003, 0.003, 1000, false },
           Case{ 20, 0.003, 0.0, 1000, true }, Case{ -20, 0.05, 0.05, 1000, false }, Case{ 0, 0.05, 0.05, 20, false },
           Case{ 0, 0.02, 0.0, 15000, false }, Case{ 0, 0.02, 0.0, 1000, true } })
    {
        KelvoAmpControls controls;
        controls.gateThresholdDb = -40;
        controls.inputDb = c.inputDb;
        auto amp = preparedEngine (controls, fs);
        bool opened = false;
        for (int i = 0; i < 2000; ++i)
        {
            const double tone = std::sin (2.0 * pi * c.toneHz * i / fs);
            double l = c.left * tone, r = c.right * tone;
            amp.process (l, r);
            // This is latched, since the gate may close again later in the run.
            opened = opened || amp.gateState == 1;
        }
        EXPECT_EQ (opened, c.opens) << c.inputDb << " dB in, " << c.left << " / " << c.right << " at " << c.toneHz
                                    << " Hz";
    }
}

TEST (Gate, ADisabledGateLeavesTheOutputAlone)
{
    KelvoAmpControls controls;
    controls.gateThresholdDb = -100;
    auto plain = preparedEngine (controls, fs);
    auto frozen = plain;
    // The assertion pins a −100 dB threshold as the disabled setting.
    ASSERT_FALSE (frozen.gateEnabled);
    // A gain of 0.25 frozen by zero coefficients would audibly change the output if a disabled
    // gate still applied it.
    frozen.gateGain = 0.25;
    frozen.gateAttackCoeff = 0.0;
    frozen.gateReleaseCoeff = 0.0;
    GuitarLikeSignal guitar (fs, 0.5);
    for (int i = 0; i < 4000; ++i)
    {
        const double x = i < 2000 ? guitar.next() : 0.0;
        ASSERT_EQ (processMono (plain, x), processMono (frozen, x)) << "sample " << i;
    }
    EXPECT_EQ (frozen.gateGain, 0.25);
    EXPECT_GT (plain.gateEnvelope, 0.0) << "the detector keeps listening while the gate is off";
    EXPECT_NE (plain.gateGain, 0.0);
}

//==============================================================================
// Whole engine on real material

KelvoAmpControls everythingOn()
{
    KelvoAmpControls c;
    c.inputDb = 6;
    c.tiltDb = 4;
    c.lowCutSlope = 9;
    c.preMidDb = 4;
    c.brightDb = 3;
    c.boostDb = 6;
    c.compThresholdDb = -20;
    c.gateThresholdDb = -70;
    c.stages = 3.4;
    c.preampGainDb = 48;
    c.stageGainTilt = 0.3;
    c.stageHardness = 0.5;
    c.stageBias = 0.3;
    c.bassDb = 3;
    c.midDb = -4;
    c.trebleDb = 2;
    c.eqSplit = 0.4;
    c.presenceDb = 3;
    c.sag = 0.6;
    c.powerBias = 0.2;
    c.powerCompression = 0.7;
    c.lowBump = 0.5;
    c.highLift = 0.5;
    c.cabinetHz = 5500;
    c.cabinetSlope = 24;
    return c;
}

TEST (WholeEngine, BothChannelsAreIdenticalWhenFedIdentically)
{
    // Identical input must give bit-identical channels, both at defaults and with everything on.
    for (const auto& controls : { KelvoAmpControls{}, everythingOn() })
    {
        auto amp = preparedEngine (controls, fs);
        GuitarLikeSignal guitar (fs, 0.8);
        for (int i = 0; i < 6000; ++i)
        {
            double l = guitar.next(), r = l;
            amp.process (l, r);
            ASSERT_EQ (l, r) << "sample " << i;
        }
    }
}

TEST (WholeEngine, ResetReproducesTheSameOutputForTheSameInput)
{
    auto amp = preparedEngine (everythingOn(), fs);
    auto run = [&]
    {
        // Fresh generators on each call, so both runs see identical input.
        GuitarLikeSignal left (fs, 0.8), right (fs, 0.5, 147.0);
        std::vector<double> out;
        for (int i = 0; i < 6000; ++i)
        {
            double l = left.next(), r = right.next();
            amp.process (l, r);
            out.push_back (l);
            out.push_back (r);
        }
        return out;
    };
    const auto first = run();
    amp.reset();
    const auto second = run();
    EXPECT_EQ (first, second);
}

TEST (WholeEngine, ResetClearsEveryMemoryAndSnapsTheGlides)
{
    auto amp = preparedEngine (everythingOn(), fs);
    GuitarLikeSignal guitar (fs, 0.8);
    for (int i = 0; i < 3000; ++i)
    {
        // A change ten samples before the end leaves the glides mid-way, as asserted below.
        if (i == 2990)
            applyChange (amp,
                         [] (KelvoAmpControls& c)
                         {
                             c.inputDb = 0;
                             c.stages = 2.2;
                             c.outputDb = -6;
                         });
        processMono (amp, guitar.next());
    }
    ASSERT_NE (amp.inputGain.current, amp.inputGain.target);
    amp.reset();

    // reset must snap every smoothed value straight to its target.
    for (const auto* s : { &amp.inputGain, &amp.boostGain, &amp.stages, &amp.stageBaseGainDb, &amp.stageGainTilt,
                           &amp.stageHardness, &amp.stageBias, &amp.sag, &amp.powerDriveGain, &amp.powerBias,
                           &amp.powerCompression, &amp.autoLevelGain, &amp.outputGain })
        EXPECT_EQ (s->current, s->target);
    EXPECT_EQ (amp.compEnvelope, 0.0);
    EXPECT_EQ (amp.sagEnvelope, 0.0);
    EXPECT_EQ (amp.sagGain, 1.0);
    EXPECT_EQ (amp.powerCompEnvelope, 0.0);
    EXPECT_EQ (amp.powerCompGain, 1.0);
    EXPECT_EQ (amp.gateEnvelope, 0.0);
    EXPECT_EQ (amp.gateGain, 0.0);
    EXPECT_EQ (amp.gateState, 0);
    EXPECT_EQ (amp.gateHoldCounter, 0);
    for (std::size_t c = 0; c < 2; ++c)
    {
        EXPECT_EQ (amp.gateHighPassState[c][0], 0.0);
        EXPECT_EQ (amp.gateHighPassState[c][1], 0.0);
        EXPECT_EQ (amp.gateLowPassState[c], 0.0);
        const auto& ch = amp.channels[c];
        EXPECT_FALSE (ch.powerPrimed);
        for (const auto& st : ch.stageStates)
        {
            EXPECT_FALSE (st.primed);
            EXPECT_EQ (st.lastDryInput, 0.0);
        }
        forEachSection (ch,
                        [] (const std::string& name, const auto& section)
                        {
                            // The requires-expression tells one-memory sections (z) from
                            // two-memory ones (z1, z2) at compile time.
                            if constexpr (requires { section.z; })
                            {
                                EXPECT_EQ (section.z, 0.0) << name;
                            }
                            else
                            {
                                EXPECT_EQ (section.z1, 0.0) << name;
                                EXPECT_EQ (section.z2, 0.0) << name;
                            }
                        });
    }
}

TEST (WholeEngine, StaysFiniteForALoudGuitarAtEveryRate)
{
    auto loud = everythingOn();
    loud.inputDb = 24;
    loud.stages = 4;
    loud.preampGainDb = 70;
    loud.sag = 1;
    loud.powerCompression = 1;
    loud.stageBias = 1;
    loud.powerBias = 1;
    // Extreme drive and bias at rates from 8 kHz to 192 kHz. The right channel is inverted.
    for (const double rate : { 8000.0, 22050.0, 44100.0, 96000.0, 192000.0 })
    {
        auto amp = preparedEngine (loud, rate);
        GuitarLikeSignal guitar (rate, 1.0, 82.4);
        double peak = 0.0;
        // 0.6 seconds of guitar at each rate.
        for (int i = 0; i < (int) (0.6 * rate); ++i)
        {
            double l = guitar.next(), r = -l;
            amp.process (l, r);
            ASSERT_TRUE (std::isfinite (l) && std::isfinite (r)) << rate << " Hz, sample " << i;
            peak = std::max ({ peak, std::abs (l), std::abs (r) });
        }
        // The peak must stay finite and under 10, yet above 0.01, so the chain neither blows up
        // nor goes silent.
        EXPECT_LT (peak, 10.0) << rate << " Hz";
        EXPECT_GT (peak, 0.01) << rate << " Hz";
    }
}

} // namespace
