// The control law: stage gain spreading, sample-rate set-up, smoothed targets, auto-level, compressor and gate
// constants, and which filter groups a control change redesigns.

#include "EngineTestSupport.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <set>

namespace
{

using namespace kelvo::test;

// Quiet NaN used to probe the change checks. A NaN never compares equal, not even to itself, so a
// NaN control or stored copy always reads as changed.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The one-pole coefficient the tests expect for a time constant: 1 - exp(-1/(seconds·fs)). For 50
// ms at 48 kHz that is 1 - exp(-1/2400), about 0.000417.
double timeCoeff (double seconds, double sampleRate)
{
    return 1.0 - std::exp (-1.0 / (seconds * sampleRate));
}

//==============================================================================
// Stage gain law

struct StageGainCase
{
    // totalDb is the whole preamp gain to spread. expectedDb is the base gain each stage should
    // get, and toleranceDb is the error allowed for it.
    double totalDb, stages, tilt, expectedDb, toleranceDb;
};

// Printer that gtest finds by name, so a failing case shows up as readable text and not as raw
// bytes.
void PrintTo (const StageGainCase& c, std::ostream* os)
{
    *os << c.totalDb << " dB over " << c.stages << " stages, tilt " << c.tilt;
}

class StageGainExamples : public ::testing::TestWithParam<StageGainCase>
{
};

// stageGainDb is static, so each case checks the law directly, without building an engine.
TEST_P (StageGainExamples, GivesTheBaseGainOfEachStage)
{
    const auto& c = GetParam();
    // The base gain excludes each stage's tilt offset; the offsets are added per stage on top of
    // it.
    EXPECT_NEAR (KelvoAmp::stageGainDb (c.totalDb, c.stages, c.tilt), c.expectedDb, c.toleranceDb)
        << "total " << c.totalDb << " stages " << c.stages << " tilt " << c.tilt;
}

// Worked example of the first case: 36 dB over 3 whole stages with no tilt gives 12 dB each. With
// 4 stages and tilt 1 the offsets are -12, -4, +4 and +12, which sum to zero, so each stage still
// gets 36/4 = 9. With 2 stages the offsets are -12 and +12, giving 18.
INSTANTIATE_TEST_SUITE_P (
    WholeAndPartialCounts, StageGainExamples,
    ::testing::Values (StageGainCase{ 36, 3, 0, 12, 1e-12 },
                       // one stage carries everything whatever the tilt
                       StageGainCase{ 36, 1, 0, 36, 1e-12 }, StageGainCase{ 36, 1, 1, 36, 1e-12 },
                       StageGainCase{ 36, 1, -0.6, 36, 1e-12 },
                       // offsets -12, -4, +4, +12 sum to zero
                       StageGainCase{ 36, 4, 1, 9, 1e-12 }, StageGainCase{ 36, 4, -1, 9, 1e-12 },
                       StageGainCase{ 36, 2, 1, 18, 1e-12 },
                       // two stages of 15.6222 dB and a half stage making up the rest
                       StageGainCase{ 36, 2.5, 0, 15.6222, 5e-5 },
                       // just above one stage: no offsets yet, the partial stage adds almost nothing
                       StageGainCase{ 36, 1.00005, 0, 35.99999991, 1e-8 },
                       StageGainCase{ 36, 1.00005, 1, 35.99999991, 1e-8 },
                       // counts outside 1..4 act as 1 or 4
                       StageGainCase{ 36, 5, 0, 9, 1e-12 }, StageGainCase{ 36, 7, 1, 9, 1e-12 },
                       StageGainCase{ 36, 0.2, 0.5, 36, 1e-12 }, StageGainCase{ 36, -3, 0, 36, 1e-12 }),
    [] (const auto& info)
    {
        using kelvo::test::numberName;
        // The test name is built from the three numbers, so numberName must turn values such as
        // -0.6 or 1.00005 into characters gtest accepts.
        return numberName (info.param.totalDb) + "dBOver" + numberName (info.param.stages) + "StagesTilt" +
               numberName (info.param.tilt);
    });

// Exact equality between each out-of-range pair and its clamped twin proves that stages are
// clamped to 1..4 and tilt to -1..1 before anything else is computed.
TEST (StageGainLaw, ClampsStagesAndTilt)
{
    struct Pair
    {
        double stages, tilt, clampedStages, clampedTilt;
    };
    for (const auto& p : { Pair{ 2.5, 3.0, 2.5, 1.0 }, Pair{ 2.5, -9.0, 2.5, -1.0 }, Pair{ 5.5, 0.3, 4.0, 0.3 },
                           Pair{ -2.0, 0.3, 1.0, 0.3 }, Pair{ 3.7, 1.5, 3.7, 1.0 } })
        EXPECT_EQ (KelvoAmp::stageGainDb (30.0, p.stages, p.tilt),
                   KelvoAmp::stageGainDb (30.0, p.clampedStages, p.clampedTilt))
            << p.stages << ", " << p.tilt;
}

// Rebuilds the total from the returned base gain and checks that it comes back to totalDb. The sum
// runs over n whole stages, each at base plus its offset, plus the partial stage's blended gain.
TEST (StageGainLaw, PartialCountsSolveTheSmallSignalGainEquation)
{
    struct Case
    {
        double totalDb, stages, tilt;
    };
    for (const auto& c : { Case{ 36, 2.5, 0 }, Case{ 36, 2.5, 1 }, Case{ 20, 3.3, -0.4 }, Case{ 60, 1.5, 0.8 },
                           Case{ 45, 3.9, 1 }, Case{ 10, 1.4, -1 }, Case{ 36, 1.00005, 1 } })
    {
        const double base = KelvoAmp::stageGainDb (c.totalDb, c.stages, c.tilt);
        // n is the count of whole stages and frac the partial part. For 2.5 stages, n is 2 and
        // frac is 0.5.
        const int n = (int) std::floor (c.stages);
        const double frac = c.stages - n;
        // The offsets rise linearly from -12·tilt at stage 0 in steps of 24·tilt/(stages-1). For
        // 2.5 stages with tilt 1 they are -12, +4 and +20, the last one belonging to the partial
        // stage. At 1.0001 stages or below there are no offsets.
        auto offset = [&] (int k)
        { return c.stages > 1.0001 ? -12.0 * c.tilt + k * 24.0 * c.tilt / (c.stages - 1.0) : 0.0; };
        double fullDb = 0.0;
        for (int k = 0; k < n; ++k)
            fullDb += base + offset (k);
        // The partial stage mixes (1-frac) of unity with frac of a stage whose gain is frac times
        // its dB. At frac 0.5 with base+offset at 20 dB, that is 0.5 + 0.5·dbToGain(10).
        const double partialDb = gainToDb ((1.0 - frac) + frac * dbToGain (frac * (base + offset (n))));
        // A 1e-9 dB tolerance shows the law solves this equation, rather than approximating it
        // with a closed form.
        EXPECT_NEAR (fullDb + partialDb, c.totalDb, 1e-9) << c.totalDb << ", " << c.stages << ", " << c.tilt;
    }
}

// The bisection stops once a step changes neither end; all 60 steps, as the law reads, must give the same bits.
TEST (StageGainLaw, StoppingWhenTheEndsStandStillGivesWhatSixtyStepsGive)
{
    // Reference implementation that always runs 60 bisection steps. Its clamping, whole-stage
    // count and offsets mirror the law's, so any difference in bits can only come from where the
    // bisection stops.
    const auto sixtySteps = [] (double totalDb, double stages, double tilt)
    {
        const double s = std::clamp (stages, 1.0, 4.0);
        // At exactly 4 stages n is 4 and frac is 0, so the top end never gets a partial stage.
        const int n = s >= 4.0 ? 4 : s >= 3.0 ? 3 : s >= 2.0 ? 2 : 1;
        const double frac = n < 4 ? s - n : 0.0;
        const double t = std::clamp (tilt, -1.0, 1.0);
        const auto offset = [&] (int k) { return s > 1.0001 ? -12.0 * t + k * 24.0 * t / (s - 1.0) : 0.0; };
        double sumWhole = 0.0;
        for (int k = 0; k < n; ++k)
            sumWhole += offset (k);
        // A whole count needs no search: each stage gets (total - sum of offsets)/n.
        if (frac <= 0.0)
            return (totalDb - sumWhole) / n;
        const double d = totalDb - sumWhole;
        // The bracket spans the per-stage share with n and with n+1 stages, widened by 12 dB on
        // each side, so the root sits inside it before halving starts.
        double lo = std::min (d / (n + 1), d / n) - 12.0;
        double hi = std::max (d / (n + 1), d / n) + 12.0;
        for (int i = 0; i < 60; ++i)
        {
            const double mid = (lo + hi) / 2.0;
            // The total that a trial base gain mid would produce: n whole stages, their offsets,
            // and the partial stage's blended gain in dB.
            const double total =
                n * mid + sumWhole +
                20.0 * std::log10 ((1.0 - frac) + frac * std::pow (10.0, frac * (mid + offset (n)) / 20.0));
            (totalDb > total ? lo : hi) = mid;
        }
        // The answer is the midpoint of the final bracket, so the early stop must leave lo and hi
        // exactly as 60 steps would.
        return (lo + hi) / 2.0;
    };

    // The grid covers totals from -30 to 90 dB, stages in sixteenths from 1 to 4, and five tilts
    // including both clamp ends.
    for (double totalDb = -30.0; totalDb <= 90.0; totalDb += 7.3)
        for (double stages = 1.0; stages <= 4.0; stages += 0.0625)
            for (double tilt : { -1.0, -0.35, 0.0, 0.5, 1.0 })
            {
                const double expected = sixtySteps (totalDb, stages, tilt);
                const double got = KelvoAmp::stageGainDb (totalDb, stages, tilt);
                // Comparing bit patterns demands identical rounding, not just nearness. ASSERT
                // stops at the first mismatch, so one bad grid point does not flood the log.
                ASSERT_EQ (std::bit_cast<std::uint64_t> (got), std::bit_cast<std::uint64_t> (expected))
                    << totalDb << " dB, " << stages << " stages, tilt " << tilt;
            }
}

//==============================================================================
// Construction and sample rate

TEST (EngineConstruction, StartsWithTheGateSetUpForFortyEightKilohertzAndNothingElseDerived)
{
    // Constructed only, never prepared with a sample rate or controls.
    const KelvoAmp amp;
    EXPECT_FALSE (amp.controlsApplied);
    EXPECT_EQ (amp.sampleRate, 48000.0);
    EXPECT_EQ (amp.gateSampleRate, 48000.0);
    // Every coefficient that depends on the sample rate or on controls stays zero until the engine
    // is prepared.
    for (const double coeff :
         { amp.smoothingCoeff, amp.sagAttackCoeff, amp.sagReleaseCoeff, amp.compAttackCoeff, amp.compReleaseCoeff,
           amp.powerCompAttackCoeff, amp.powerCompReleaseCoeff, amp.compMakeupDb })
        EXPECT_EQ (coeff, 0.0);
    EXPECT_EQ (amp.rampSamples, 0);
    EXPECT_FALSE (amp.gateEnabled);

    // The gate constants come from the copies -80 dB, 50 ms, 20 ms, 80 dB at 48 kHz.
    EXPECT_EQ (amp.lastGateThresholdDb, -80.0);
    EXPECT_EQ (amp.lastGateReleaseMs, 50.0);
    EXPECT_EQ (amp.lastGateHoldMs, 20.0);
    EXPECT_EQ (amp.lastGateRangeDb, 80.0);
    // The numbers follow from the copies. -80 dB opens at 1e-4, the close level sits 5 dB lower at
    // -85 dB, an 80 dB range floors at 1e-4, and a 20 ms hold at 48 samples per ms is 960.
    EXPECT_DOUBLE_EQ (amp.gateOpenLevel, 1e-4);
    EXPECT_DOUBLE_EQ (amp.gateCloseLevel, std::pow (10.0, -85.0 / 20.0));
    EXPECT_DOUBLE_EQ (amp.gateFloorGain, 1e-4);
    EXPECT_EQ (amp.gateHoldSamples, 960);
    EXPECT_DOUBLE_EQ (amp.gateReleaseCoeff, timeCoeff (0.050, 48000.0));
    EXPECT_DOUBLE_EQ (amp.gateDetectorAttackCoeff, timeCoeff (0.0002, 48000.0));
    EXPECT_DOUBLE_EQ (amp.gateDetectorReleaseCoeff, timeCoeff (0.025, 48000.0));
    EXPECT_DOUBLE_EQ (amp.gateAttackCoeff, timeCoeff (0.0002, 48000.0));
    // Only the first high-pass coefficient is pinned here; the 48 kHz test below checks all five.
    EXPECT_DOUBLE_EQ (amp.gateHighPass[0], -1.9851906578962613);
    // Bilinear one-pole low-pass at 5 kHz. Index 0 is the feedback term (g-1)/(g+1), and indices 1
    // and 2 are both g/(1+g).
    const double g = std::tan (pi * 5000.0 / 48000.0);
    EXPECT_DOUBLE_EQ (amp.gateLowPass[0], (g - 1.0) / (g + 1.0));
    EXPECT_DOUBLE_EQ (amp.gateLowPass[1], g / (1.0 + g));
    EXPECT_DOUBLE_EQ (amp.gateLowPass[2], g / (1.0 + g));
    EXPECT_EQ (amp.gateState, 0);
    EXPECT_EQ (amp.gateGain, 0.0);

    // Every smoothed value starts with current and target at 1, even those that are not gains,
    // such as stages and tilt.
    for (const auto* s : { &amp.inputGain, &amp.boostGain, &amp.stages, &amp.stageBaseGainDb, &amp.stageGainTilt,
                           &amp.stageHardness, &amp.stageBias, &amp.sag, &amp.powerDriveGain, &amp.powerBias,
                           &amp.powerCompression, &amp.autoLevelGain, &amp.outputGain })
    {
        EXPECT_EQ (s->current, 1.0);
        EXPECT_EQ (s->target, 1.0);
    }
    EXPECT_EQ (amp.sagGain, 1.0);
    EXPECT_EQ (amp.powerCompGain, 1.0);

    // Two channels, each with a state for all four possible stages, whatever the stage count.
    ASSERT_EQ (amp.channels.size(), 2u);
    for (const auto& channel : amp.channels)
    {
        ASSERT_EQ (channel.stageStates.size(), 4u);
        EXPECT_FALSE (channel.powerPrimed);
        forEachSection (channel,
                        [] (const std::string& name, const auto& section)
                        {
                            // The pass-through coefficients for this section's length. A 3-term
                            // first-order section puts its 1 at index 1, and a 5-term biquad puts
                            // it at index 2, matching the layouts of gateLowPass and gateHighPass.
                            auto identity = decltype (section.coeffs){};
                            identity[identity.size() == 3 ? 1 : 2] = 1.0;
                            EXPECT_EQ (section.coeffs, identity) << name;
                            EXPECT_EQ (section.remaining, 0) << name;
                        });
    }
}

TEST (SampleRate, FortyFourPointOneKilohertzDerivesRampsSmoothingDcBlockerAndHold)
{
    // The test ends by checking controlsApplied, so preparedEngine both sets the rate and applies
    // the controls.
    const auto amp = preparedEngine ({}, 44100.0);
    EXPECT_EQ (amp.sampleRate, 44100.0);
    // Ramps are 5 ms of samples, rounded down: 220.5 becomes 220 here, 48 kHz gives 240 below, and
    // 8 Hz gives 0.
    EXPECT_EQ (amp.rampSamples, 220);
    EXPECT_NEAR (amp.smoothingCoeff, 0.0022650047, 1e-10);
    EXPECT_DOUBLE_EQ (amp.sagAttackCoeff, timeCoeff (0.005, 44100.0));
    EXPECT_DOUBLE_EQ (amp.powerCompAttackCoeff, timeCoeff (0.050, 44100.0));
    EXPECT_DOUBLE_EQ (amp.powerCompReleaseCoeff, timeCoeff (0.300, 44100.0));
    // The 20 ms hold at 44.1 kHz is 882 samples.
    EXPECT_EQ (amp.gateHoldSamples, 882);
    for (const auto& channel : amp.channels)
    {
        EXPECT_NEAR (channel.dcBlocker.coeffs[0], -0.9992878743, 1e-10);
        EXPECT_NEAR (channel.dcBlocker.coeffs[1], 0.9996439372, 1e-10);
        // For the dc blocker b1 = -b0, which places a zero at dc.
        EXPECT_EQ (channel.dcBlocker.coeffs[2], -channel.dcBlocker.coeffs[1]);
        EXPECT_EQ (channel.dcBlocker.remaining, 0);
    }
    EXPECT_TRUE (amp.controlsApplied);
}

TEST (SampleRate, FortyEightKilohertzGivesTheGateHighPassExactly)
{
    const auto amp = preparedEngine ({}, 48000.0);
    EXPECT_EQ (amp.rampSamples, 240);
    EXPECT_EQ (amp.gateSampleRate, 48000.0);
    // The numerator terms at indices 2, 3 and 4 follow the high-pass shape b, -2b, b. The expected
    // values are 48 kHz results, compared to double precision.
    EXPECT_DOUBLE_EQ (amp.gateHighPass[0], -1.9851906578962613);
    EXPECT_DOUBLE_EQ (amp.gateHighPass[1], 0.9852995131282146);
    EXPECT_DOUBLE_EQ (amp.gateHighPass[2], 0.9926225427561189);
    EXPECT_DOUBLE_EQ (amp.gateHighPass[3], -1.9852450855122379);
    EXPECT_EQ (amp.gateHighPass[4], amp.gateHighPass[2]);

    // A freshly constructed engine already holds the same 48 kHz side-chain filters.
    const KelvoAmp fresh;
    // Exact equality: construction computes the side-chain filters just as preparing at 48 kHz
    // does.
    EXPECT_EQ (fresh.gateHighPass, amp.gateHighPass);
    EXPECT_EQ (fresh.gateLowPass, amp.gateLowPass);
}

TEST (SampleRate, RecomputesTheGateConstantsFromTheStoredCopiesAtTheNewRate)
{
    // After the first preparation the stored copies equal the controls, so only the rate change itself can
    // bring the hold and release to 44.1 kHz.
    auto amp = preparedEngine ({}, 48000.0);
    EXPECT_EQ (amp.gateHoldSamples, 960);
    // No control changes here, so any new hold or release can only come from the stored copies
    // being reread at the new rate.
    amp.setSampleRate (44100.0);
    EXPECT_EQ (amp.gateSampleRate, 44100.0);
    EXPECT_EQ (amp.gateHoldSamples, 882);
    EXPECT_DOUBLE_EQ (amp.gateReleaseCoeff, timeCoeff (0.050, 44100.0));
}

TEST (SampleRate, FixedCornersAreLimitedToJustBelowNyquist)
{
    // At 8 Hz the 5 Hz dc blocker, 80 Hz gate high-pass and 5 kHz gate low-pass all sit at 0.49 fs = 3.92 Hz.
    const double fs = 8.0;
    const auto amp = preparedEngine ({}, fs);
    // At 8 Hz, 5 ms is 0.04 samples, so there is no ramp at all.
    EXPECT_EQ (amp.rampSamples, 0);

    // Copies of the sections, so measuring runs through them without touching the engine's own
    // memories.
    auto dcBlocker = amp.channels[0].dcBlocker;
    BiquadSection gateHighPass;
    gateHighPass.coeffs = amp.gateHighPass;
    FirstOrderSection gateLowPass;
    gateLowPass.coeffs = amp.gateLowPass;

    // 3.92 Hz is 0.49 of 8 Hz. All three filters must show the corner level there, which proves
    // their design frequencies were limited to that point.
    EXPECT_NEAR (measureGainDb ([&] (double x) { return dcBlocker.process (x); }, 3.92, fs), cornerDb, 1e-6);
    EXPECT_NEAR (measureGainDb ([&] (double x) { return gateHighPass.process (x); }, 3.92, fs), cornerDb, 1e-6);
    EXPECT_NEAR (measureGainDb ([&] (double x) { return gateLowPass.process (x); }, 3.92, fs), cornerDb, 1e-6);
}

TEST (SampleRate, FixedFiltersHaveTheirCornersAtUsualRates)
{
    // At ordinary rates the 5 Hz, 80 Hz and 5 kHz corners land within a thousandth of a dB of the
    // corner level.
    for (const double fs : { 44100.0, 96000.0 })
    {
        const auto amp = preparedEngine ({}, fs);
        auto dcBlocker = amp.channels[1].dcBlocker;
        BiquadSection gateHighPass;
        gateHighPass.coeffs = amp.gateHighPass;
        FirstOrderSection gateLowPass;
        gateLowPass.coeffs = amp.gateLowPass;
        EXPECT_NEAR (measureGainDb ([&] (double x) { return dcBlocker.process (x); }, 5.0, fs, 2.0), cornerDb, 1e-3)
            << fs;
        EXPECT_NEAR (measureGainDb ([&] (double x) { return gateHighPass.process (x); }, 80.0, fs), cornerDb, 1e-3)
            << fs;
        EXPECT_NEAR (measureGainDb ([&] (double x) { return gateLowPass.process (x); }, 5000.0, fs), cornerDb, 1e-3)
            << fs;
    }
}

TEST (SampleRate, EndsInThePreparedStateWhateverCameBefore)
{
    // These controls touch the stage count, the gate and the cabinet, so several groups and the
    // gate constants differ from the defaults.
    KelvoAmpControls controls;
    controls.stages = 2.5;
    controls.gateThresholdDb = -60.0;
    controls.cabinetHz = 6000.0;
    controls.cabinetSlope = 24;

    auto used = preparedEngine ({}, 48000.0);
    GuitarLikeSignal guitar (48000.0, 0.8);
    for (int i = 0; i < 3000; ++i)
    {
        // The change comes 100 samples before the end, shorter than the 240-sample ramp, so ramps
        // and glides are still running when the rate changes.
        if (i == 2900)
            applyChange (used, [&] (KelvoAmpControls& c) { c = controls; }); // leaves ramps running
        double l = guitar.next(), r = l;
        used.process (l, r);
    }
    // The rate change must finish every ramp and redesign each group for 96 kHz, ending as a
    // freshly prepared engine would.
    used.setSampleRate (96000.0);
    auto fresh = preparedEngine (controls, 96000.0);

    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        std::vector<std::pair<std::string, std::vector<double>>> usedSections, freshSections;
        // Returns a visitor bound to one vector. Each section must have no ramp left, and its name
        // and coefficients are recorded in visiting order.
        auto collect = [] (auto& into)
        {
            return [&into] (const std::string& name, const auto& section)
            {
                EXPECT_EQ (section.remaining, 0) << name;
                into.emplace_back (name, std::vector<double> (section.coeffs.begin(), section.coeffs.end()));
            };
        };
        forEachSection (used.channels[ch], collect (usedSections));
        forEachSection (fresh.channels[ch], collect (freshSections));
        EXPECT_EQ (usedSections, freshSections);
    }
    EXPECT_EQ (used.rampSamples, fresh.rampSamples);
    EXPECT_EQ (used.gateHoldSamples, fresh.gateHoldSamples);
    EXPECT_EQ (used.gateOpenLevel, fresh.gateOpenLevel);

    // Same memories, same settings: the two engines must now sound identical, sample for sample.
    GuitarLikeSignal a (96000.0, 0.8), b (96000.0, 0.8);
    // Exact equality over 4000 samples means setSampleRate must also leave the processing memories
    // as a fresh engine's, even though this engine had already played 3000 samples.
    for (int i = 0; i < 4000; ++i)
    {
        // The right channel runs at half level, so a mix-up between channels would show.
        double l1 = a.next(), r1 = 0.5 * l1, l2 = b.next(), r2 = 0.5 * l2;
        used.process (l1, r1);
        fresh.process (l2, r2);
        ASSERT_EQ (l1, l2) << "sample " << i;
        ASSERT_EQ (r1, r2) << "sample " << i;
    }
}

//==============================================================================
// Smoothed targets, time constants, auto-level, compressor makeup

TEST (ControlLaw, SmoothedTargetsFollowTheControlsWithTheirClamps)
{
    struct Expected
    {
        double inputGain, boostGain, stages, tilt, hardness, bias, sag, powerDrive, powerBias, powerCompression, output;
    };
    struct Case
    {
        const char* name;
        std::function<void (KelvoAmpControls&)> edit;
        Expected expected;
    };
    // Each case edits a default record and lists the smoothed targets it should produce.
    const Case cases[] = {
        { "in range",
          [] (KelvoAmpControls& c)
          {
              c.inputDb = 6;
              c.boostDb = -6;
              c.stages = 2.5;
              c.stageGainTilt = -0.5;
              c.stageHardness = 0.7;
              c.stageBias = 0.4;
              c.sag = 0.6;
              // 20 dB becomes a target gain of 10. Controls given in dB are stored as linear
              // gains, and the others as clamped raw values.
              c.powerDriveDb = 20;
              c.powerBias = 0.25;
              c.powerCompression = 0.8;
              c.outputDb = -12;
          },
          { dbToGain (6), dbToGain (-6), 2.5, -0.5, 0.7, 0.4, 0.6, 10.0, 0.25, 0.8, dbToGain (-12) } },
        { "above range",
          [] (KelvoAmpControls& c)
          {
              // Over the top, stages clamp to 4, tilt, hardness, bias, power bias and compression
              // clamp to 1, and sag passes through. The untouched dB fields keep the default gains
              // of 1 and dbToGain(12).
              c.stages = 9;
              c.stageGainTilt = 3;
              c.stageHardness = 2;
              c.stageBias = 1.5;
              c.sag = 2.5; // sag has no upper limit
              c.powerBias = 4;
              c.powerCompression = 7;
          },
          { 1, 1, 4, 1, 1, 1, 2.5, dbToGain (12), 1, 1, 1 } },
        { "below range",
          [] (KelvoAmpControls& c)
          {
              // Below the bottom, stages clamp to 1, tilt to -1, and the rest to 0.
              c.stages = -1;
              c.stageGainTilt = -3;
              c.stageHardness = -2;
              c.stageBias = -0.5;
              c.sag = -1;
              c.powerBias = -4;
              c.powerCompression = -7;
          },
          { 1, 1, 1, -1, 0, 0, 0, dbToGain (12), 0, 0, 1 } },
    };
    for (const auto& c : cases)
    {
        auto amp = preparedEngine ({}, 48000.0);
        applyChange (amp, c.edit);
        const auto& e = c.expected;
        EXPECT_DOUBLE_EQ (amp.inputGain.target, e.inputGain) << c.name;
        EXPECT_DOUBLE_EQ (amp.boostGain.target, e.boostGain) << c.name;
        EXPECT_EQ (amp.stages.target, e.stages) << c.name;
        EXPECT_EQ (amp.stageGainTilt.target, e.tilt) << c.name;
        EXPECT_EQ (amp.stageHardness.target, e.hardness) << c.name;
        EXPECT_EQ (amp.stageBias.target, e.bias) << c.name;
        EXPECT_EQ (amp.sag.target, e.sag) << c.name;
        EXPECT_DOUBLE_EQ (amp.powerDriveGain.target, e.powerDrive) << c.name;
        EXPECT_EQ (amp.powerBias.target, e.powerBias) << c.name;
        EXPECT_EQ (amp.powerCompression.target, e.powerCompression) << c.name;
        EXPECT_DOUBLE_EQ (amp.outputGain.target, e.output) << c.name;
        // The base-gain target is the static law applied to the raw controls, so it relies on the
        // law's own clamping.
        EXPECT_EQ (amp.stageBaseGainDb.target,
                   KelvoAmp::stageGainDb (amp.controls.preampGainDb, amp.controls.stages, amp.controls.stageGainTilt))
            << c.name;
    }
}

TEST (ControlLaw, ChangesGlideOneSmoothingStepPerSample)
{
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [] (KelvoAmpControls& c) { c.inputDb = 12.0; });
    EXPECT_EQ (amp.inputGain.current, 1.0) << "a change without snap must not jump";
    double l = 0.0, r = 0.0;
    amp.process (l, r);
    // One sample moves current a single one-pole step from 1 toward the target. Exact equality
    // pins this form of the update.
    EXPECT_EQ (amp.inputGain.current, (amp.inputGain.target - 1.0) * amp.smoothingCoeff + 1.0);
}

TEST (ControlLaw, TimeConstantsHaveATenMicrosecondFloor)
{
    const double fs = 48000.0;
    auto amp = preparedEngine ({}, fs);
    // The defaults are 5 ms attack, 100 ms release and 150 ms sag recovery.
    EXPECT_DOUBLE_EQ (amp.compAttackCoeff, timeCoeff (0.005, fs));
    EXPECT_DOUBLE_EQ (amp.compReleaseCoeff, timeCoeff (0.100, fs));
    EXPECT_DOUBLE_EQ (amp.sagReleaseCoeff, timeCoeff (0.150, fs));
    applyChange (amp,
                 [] (KelvoAmpControls& c)
                 {
                     c.compAttackMs = 0.0;
                     c.compReleaseMs = -3.0;
                     c.sagRecoveryMs = 0.001;
                 });
    // Zero, -3 ms and 0.001 ms (1 µs) all give the coefficient of 10 µs, so each time is raised to
    // that floor before the coefficient is formed.
    const double floorCoeff = timeCoeff (0.00001, fs);
    EXPECT_DOUBLE_EQ (amp.compAttackCoeff, floorCoeff);
    EXPECT_DOUBLE_EQ (amp.compReleaseCoeff, floorCoeff);
    EXPECT_DOUBLE_EQ (amp.sagReleaseCoeff, floorCoeff);
}

TEST (ControlLaw, AutoLevelBringsTheSimulatedReferenceBackToAQuarter)
{
    struct Case
    {
        const char* name;
        std::function<void (KelvoAmpControls&)> edit;
        double expected, tolerance;
    };
    // Reference figures worked out by hand from the auto-level simulation.
    const Case cases[] = {
        { "default record saturates near 1", [] (KelvoAmpControls&) {}, 0.2501749518338995, 1e-9 },
        { "input gain, filters and biases are ignored",
          [] (KelvoAmpControls& c)
          {
              // None of these fields enters the auto-level simulation, so the figure equals the
              // default one.
              c.inputDb = 20;
              c.stageBias = 1;
              c.powerBias = 0.5;
              c.bassDb = 12;
              c.sag = 1;
              c.powerCompression = 1;
          },
          0.2501749518338995, 1e-9 },
        { "partial stage, tilt, boost and hard clip",
          [] (KelvoAmpControls& c)
          {
              c.stages = 2.5;
              c.stageGainTilt = 0.5;
              c.preampGainDb = 30;
              c.stageHardness = 1;
              c.boostDb = 6;
              c.powerDriveDb = 0;
          },
          0.32825882137483287, 1e-9 },
        { "low gain with the partial stage pulling down",
          [] (KelvoAmpControls& c)
          {
              c.stages = 1.4;
              c.stageGainTilt = -1;
              c.preampGainDb = 10;
              c.stageHardness = 0;
              c.boostDb = -6;
              c.powerDriveDb = 3;
          },
          0.5420293098371772, 1e-9 },
        { "switched off", [] (KelvoAmpControls& c) { c.autoLevel = false; }, 1.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        // The default figure here at 44.1 kHz is the same one expected at 48 kHz further down, so
        // the auto-level target does not depend on the rate.
        auto amp = preparedEngine ({}, 44100.0);
        applyChange (amp, c.edit);
        EXPECT_NEAR (amp.autoLevelGain.target, c.expected, c.tolerance) << c.name;
    }
}

TEST (ControlLaw, CompressorMakeupMatchesTheReductionOfAQuarterLevel)
{
    struct Case
    {
        double thresholdDb, ratio, expectedMakeupDb;
    };
    // 20·log10(0.25) is about -12.04 dB.
    const double quarterDb = 20.0 * std::log10 (0.25);
    // The makeup is (1 - 1/ratio)·(quarterDb - threshold) when a quarter lies above the threshold.
    // For -24 dB at ratio 2 that is 0.5·11.96, about 5.98 dB. Thresholds of 0 and -12 dB lie above
    // -12.04, and ratios of 1 or less compress nothing, so all of those give 0.
    for (const auto& c :
         { Case{ 0, 2, 0 }, Case{ -12, 2, 0 }, Case{ -24, 2, 0.5 * (quarterDb + 24) },
           Case{ -30, 4, 0.75 * (quarterDb + 30) }, Case{ -24, 1, 0 }, Case{ -24, 0.5, 0 }, Case{ -24, 0, 0 } })
    {
        auto amp = preparedEngine ({}, 48000.0);
        applyChange (amp,
                     [&] (KelvoAmpControls& k)
                     {
                         k.compThresholdDb = c.thresholdDb;
                         k.compRatio = c.ratio;
                     });
        EXPECT_NEAR (amp.compMakeupDb, c.expectedMakeupDb, 1e-12) << c.thresholdDb << " dB, ratio " << c.ratio;
    }
}

//==============================================================================
// Gate constants

struct GateCase
{
    const char* name;
    // These four control inputs are the only fields the test sets.
    double thresholdDb, releaseMs, holdMs, rangeDb;
    // The expected results: whether the gate is enabled, the open level, the release coefficient,
    // the hold in samples and the floor gain.
    bool enabled;
    double openLevel, releaseCoeff;
    std::int32_t holdSamples;
    double floorGain;
};

void PrintTo (const GateCase& c, std::ostream* os)
{
    *os << c.name;
}

class GateConstants : public ::testing::TestWithParam<GateCase>
{
};

TEST_P (GateConstants, FollowTheGateControls)
{
    const auto& c = GetParam();
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp,
                 [&] (KelvoAmpControls& k)
                 {
                     k.gateThresholdDb = c.thresholdDb;
                     k.gateReleaseMs = c.releaseMs;
                     k.gateHoldMs = c.holdMs;
                     k.gateRangeDb = c.rangeDb;
                 });
    EXPECT_EQ (amp.gateEnabled, c.enabled);
    EXPECT_DOUBLE_EQ (amp.gateOpenLevel, c.openLevel);
    // The close level is always 5 dB below the open level.
    EXPECT_DOUBLE_EQ (amp.gateCloseLevel, c.openLevel * dbToGain (-5.0));
    EXPECT_DOUBLE_EQ (amp.gateReleaseCoeff, c.releaseCoeff);
    EXPECT_EQ (amp.gateHoldSamples, c.holdSamples);
    EXPECT_DOUBLE_EQ (amp.gateFloorGain, c.floorGain);
    // The stored copies take the new values, so the next apply can compare the controls against
    // them.
    EXPECT_EQ (amp.lastGateThresholdDb, c.thresholdDb);
    EXPECT_EQ (amp.lastGateReleaseMs, c.releaseMs);
    EXPECT_EQ (amp.lastGateHoldMs, c.holdMs);
    EXPECT_EQ (amp.lastGateRangeDb, c.rangeDb);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, GateConstants,
    ::testing::Values (
        GateCase{ "atMinus100Disabled", -100, 50, 20, 80, false, 1e-5, timeCoeff (0.05, 48000), 960, 1e-4 },
        GateCase{ "atMinus99_9Enabled", -99.9, 50, 20, 80, true, dbToGain (-99.9), timeCoeff (0.05, 48000), 960, 1e-4 },
        GateCase{ "typical", -40, 100, 10, 60, true, 0.01, timeCoeff (0.1, 48000), 480, 1e-3 },
        GateCase{ "negativeRangeMeansNoAttenuation", -50, 50, 20, -3, true, dbToGain (-50), timeCoeff (0.05, 48000),
                  960, 1.0 },
        GateCase{ "zeroRange", -50, 50, 20, 0, true, dbToGain (-50), timeCoeff (0.05, 48000), 960, 1.0 },
        GateCase{ "zeroReleaseIsInstant", -50, 0, 20, 80, true, dbToGain (-50), 1.0, 960, 1e-4 },
        GateCase{ "negativeReleaseIsInstant", -50, -5, 20, 80, true, dbToGain (-50), 1.0, 960, 1e-4 },
        GateCase{ "tinyReleaseHasNoFloor", -50, 0.001, 20, 80, true, dbToGain (-50), timeCoeff (0.000001, 48000), 960,
                  1e-4 },
        GateCase{ "negativeHoldIsZero", -50, 50, -5, 80, true, dbToGain (-50), timeCoeff (0.05, 48000), 0, 1e-4 },
        GateCase{ "holdTruncates", -50, 50, 0.03, 80, true, dbToGain (-50), timeCoeff (0.05, 48000), 1, 1e-4 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (GateConstants, AreRecomputedOnlyWhenAGateControlChanges)
{
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [] (KelvoAmpControls& c) { c.gateThresholdDb = -60.0; });
    const double openLevel = amp.gateOpenLevel;

    // Markers that a recomputation would overwrite.
    amp.gateOpenLevel = 0.5;
    amp.gateHoldSamples = 7;
    applyChange (amp, [] (KelvoAmpControls& c) { c.inputDb = 3.0; });
    EXPECT_EQ (amp.gateOpenLevel, 0.5);
    // Snap with no previous record still leaves the gate alone, because its check compares the
    // controls with the stored copies, not with a previous record.
    amp.apply (true, nullptr); // the gate's check ignores snap and the previous record
    EXPECT_EQ (amp.gateOpenLevel, 0.5);
    EXPECT_EQ (amp.gateHoldSamples, 7);

    // Any one of the four fields recomputes all four constants.
    for (double KelvoAmpControls::*field : { &KelvoAmpControls::gateThresholdDb, &KelvoAmpControls::gateReleaseMs,
                                             &KelvoAmpControls::gateHoldMs, &KelvoAmpControls::gateRangeDb })
    {
        // The markers are reset on every pass, so each field's recomputation is proved on its own.
        amp.gateOpenLevel = 0.5;
        amp.gateHoldSamples = 7;
        applyChange (amp, [&] (KelvoAmpControls& c) { c.*field += 1.0; });
        // The open level comes from the threshold and the hold from ms × 48, truncated. Both are
        // refreshed even when the changed field was the release or the range.
        EXPECT_DOUBLE_EQ (amp.gateOpenLevel, dbToGain (amp.controls.gateThresholdDb));
        EXPECT_EQ (amp.gateHoldSamples, (std::int32_t) (amp.controls.gateHoldMs * 48.0));
        EXPECT_EQ (amp.lastGateThresholdDb, amp.controls.gateThresholdDb);
        EXPECT_EQ (amp.lastGateReleaseMs, amp.controls.gateReleaseMs);
        EXPECT_EQ (amp.lastGateHoldMs, amp.controls.gateHoldMs);
        EXPECT_EQ (amp.lastGateRangeDb, amp.controls.gateRangeDb);
    }

    // The gate's state is never touched by a change of its constants.
    amp.gateState = 2;
    amp.gateHoldCounter = 5;
    amp.gateEnvelope = 0.3;
    amp.gateGain = 0.4;
    // The new 10 ms hold becomes 480 samples, while the live gate state keeps its marked values.
    applyChange (amp, [] (KelvoAmpControls& c) { c.gateHoldMs = 10.0; });
    EXPECT_EQ (amp.gateHoldSamples, 480);
    EXPECT_EQ (amp.gateState, 2);
    EXPECT_EQ (amp.gateHoldCounter, 5);
    EXPECT_EQ (amp.gateEnvelope, 0.3);
    EXPECT_EQ (amp.gateGain, 0.4);

    // A NaN never compares equal, so it recomputes on every call.
    applyChange (amp, [] (KelvoAmpControls& c) { c.gateRangeDb = nan; });
    // The range NaN is now in the stored copy as well as the controls, so the copy can never equal
    // the control again.
    amp.gateOpenLevel = 0.5;
    // An empty edit still recomputes and overwrites the marker, because the NaN comparison fails
    // on every call.
    applyChange (amp, [] (KelvoAmpControls&) {});
    EXPECT_DOUBLE_EQ (amp.gateOpenLevel, dbToGain (amp.controls.gateThresholdDb));
    // The open level differs from the first one because the loop above raised the threshold by 1,
    // from -60 to -59 dB.
    EXPECT_NE (amp.gateOpenLevel, openLevel);
}

//==============================================================================
// apply: snapping, unchanged records and the redesign rule

struct SectionSnapshot
{
    // Holds the whole ramp state of a section: its coefficients now, the target, the per-sample
    // step and the samples remaining. Equal snapshots therefore mean no ramp was started, stopped
    // or changed.
    std::vector<double> coeffs, target, step;
    std::int32_t remaining;
    bool operator== (const SectionSnapshot&) const = default;
};

// Keys take the form channel index, a dot, then the section name, so matching names on the two
// channels stay apart.
std::vector<std::pair<std::string, SectionSnapshot>> snapshot (const KelvoAmp& amp)
{
    std::vector<std::pair<std::string, SectionSnapshot>> all;
    for (std::size_t ch = 0; ch < amp.channels.size(); ++ch)
        forEachSection (amp.channels[ch],
                        [&] (const std::string& name, const auto& s)
                        {
                            all.emplace_back (std::to_string (ch) + "." + name,
                                              SectionSnapshot{ { s.coeffs.begin(), s.coeffs.end() },
                                                               { s.target.begin(), s.target.end() },
                                                               { s.step.begin(), s.step.end() },
                                                               s.remaining });
                        });
    return all;
}

TEST (ControlLaw, SnapPutsEveryValueAndCoefficientOnTarget)
{
    // Changes spread over several filter groups and the smoothed scalars.
    KelvoAmpControls controls;
    controls.tiltDb = 6;
    controls.stages = 3.5;
    controls.bassDb = 5;
    controls.cabinetHz = 5000;
    controls.inputDb = 9;
    controls.sag = 0.8;
    const auto fresh = preparedEngine (controls, 48000.0);

    // With snap every group is redesigned, whatever the previous record says.
    for (const bool withPrevious : { false, true })
    {
        auto amp = preparedEngine ({}, 48000.0);
        // Without snap this starts ramps and glides.
        applyChange (amp, [&] (KelvoAmpControls& c) { c = controls; }); // ramps and glides start
        double l = 0.1, r = 0.1;
        // A single sample leaves everything part of the way toward its target.
        amp.process (l, r);
        const KelvoAmpControls same = amp.controls;
        // Without snap, an identical previous record would redesign nothing; snap overrides it and
        // also covers the case with no record.
        amp.apply (true, withPrevious ? &same : nullptr);

        for (const auto* s : { &amp.inputGain, &amp.boostGain, &amp.stages, &amp.stageBaseGainDb, &amp.stageGainTilt,
                               &amp.stageHardness, &amp.stageBias, &amp.sag, &amp.powerDriveGain, &amp.powerBias,
                               &amp.powerCompression, &amp.autoLevelGain, &amp.outputGain })
            EXPECT_EQ (s->current, s->target);

        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            std::vector<std::pair<std::string, std::vector<double>>> a, b;
            forEachSection (amp.channels[ch],
                            [&] (const std::string& name, const auto& s)
                            {
                                EXPECT_EQ (s.remaining, 0) << name;
                                a.emplace_back (name, std::vector<double> (s.coeffs.begin(), s.coeffs.end()));
                            });
            forEachSection (fresh.channels[ch], [&] (const std::string& name, const auto& s)
                            { b.emplace_back (name, std::vector<double> (s.coeffs.begin(), s.coeffs.end())); });
            // After snap, the coefficients must equal those of an engine prepared directly with
            // these controls.
            EXPECT_EQ (a, b) << (withPrevious ? "with" : "without") << " a previous record";
        }
    }
}

TEST (ControlLaw, AnUnchangedRecordRedesignsNoFilterButRecomputesTheScalars)
{
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [] (KelvoAmpControls& c) { c.tiltDb = 8.0; }); // a tilt ramp is now running
    for (int i = 0; i < 10; ++i)
    {
        double l = 0.0, r = 0.0;
        amp.process (l, r);
    }
    // Made-up coefficients that any redesign of the bright group would overwrite.
    amp.channels[0].bright.coeffs = { 0.1, 0.2, 0.3 }; // a marker a redesign would overwrite
    const auto before = snapshot (amp);

    // Junk in every scalar that apply recomputes on each call, whether or not the record changed.
    amp.inputGain.target = 123.0;
    amp.autoLevelGain.target = 123.0;
    amp.compMakeupDb = 123.0;
    amp.compAttackCoeff = 123.0;
    amp.compReleaseCoeff = 123.0;
    amp.sagReleaseCoeff = 123.0;
    amp.gateEnabled = true;
    amp.controlsApplied = false;

    const KelvoAmpControls same = amp.controls;
    // An identical previous record and no snap: no filter group counts as changed.
    amp.apply (false, &same);

    // The running tilt ramp goes on untouched, and the bright marker survives.
    EXPECT_EQ (snapshot (amp), before);
    EXPECT_EQ (amp.inputGain.target, 1.0);
    EXPECT_NEAR (amp.autoLevelGain.target, 0.2501749518338995, 1e-9);
    EXPECT_EQ (amp.compMakeupDb, 0.0);
    EXPECT_DOUBLE_EQ (amp.compAttackCoeff, timeCoeff (0.005, 48000.0));
    EXPECT_DOUBLE_EQ (amp.compReleaseCoeff, timeCoeff (0.100, 48000.0));
    EXPECT_DOUBLE_EQ (amp.sagReleaseCoeff, timeCoeff (0.150, 48000.0));
    // gateEnabled is refreshed with the other scalars on every apply, unlike the gate constants,
    // which the unchanged check skips.
    EXPECT_FALSE (amp.gateEnabled);
    EXPECT_TRUE (amp.controlsApplied);
}

// The coupling and low-pass sections of all four stages, which form one group.
const std::set<std::string> stageSections = {
    "stage0.coupling", "stage0.lowPass", "stage1.coupling", "stage1.lowPass",
    "stage2.coupling", "stage2.lowPass", "stage3.coupling", "stage3.lowPass"
};

struct RedesignCase
{
    const char* name;
    // The edit gets both the controls and the previous record, so a case can make either side
    // differ or hold NaN.
    std::function<void (KelvoAmpControls& controls, KelvoAmpControls& previous)> edit;
    std::set<std::string> redesigned;
};

void PrintTo (const RedesignCase& c, std::ostream* os)
{
    *os << c.name;
}

class RedesignRule : public ::testing::TestWithParam<RedesignCase>
{
};

TEST_P (RedesignRule, RampsExactlyTheSectionsOfTheChangedGroups)
{
    const auto& c = GetParam();
    auto amp = preparedEngine ({}, 48000.0);
    KelvoAmpControls previous = amp.controls;
    c.edit (amp.controls, previous);
    amp.apply (false, &previous);
    for (const auto& channel : amp.channels)
        forEachSection (channel,
                        [&] (const std::string& name, const auto& section)
                        {
                            const bool expected = c.redesigned.contains (name);
                            // Sections in a changed group start a ramp of rampSamples and all
                            // others stay at 0, checked on both channels.
                            EXPECT_EQ (section.remaining, expected ? amp.rampSamples : 0) << name;
                        });
}

template <typename Field>
std::function<void (KelvoAmpControls&, KelvoAmpControls&)> nudge (Field KelvoAmpControls::*field, Field delta)
{
    // Adds delta to one field of the controls, leaving the previous record as it was.
    return [=] (KelvoAmpControls& c, KelvoAmpControls&) { c.*field += delta; };
}

INSTANTIATE_TEST_SUITE_P (
    Groups, RedesignRule,
    ::testing::Values (
        RedesignCase{ "tiltDb", nudge (&KelvoAmpControls::tiltDb, 3.0), { "tiltBoost", "tiltCut" } },
        RedesignCase{ "lowCutHz", nudge (&KelvoAmpControls::lowCutHz, 10.0), { "lowCut1", "lowCut2" } },
        RedesignCase{ "lowCutDb", nudge (&KelvoAmpControls::lowCutDb, 2.0), { "lowCut1", "lowCut2" } },
        RedesignCase{ "lowCutSlope", nudge (&KelvoAmpControls::lowCutSlope, 6.0), { "lowCut1", "lowCut2" } },
        RedesignCase{ "preMidHz", nudge (&KelvoAmpControls::preMidHz, 100.0), { "preMid" } },
        RedesignCase{ "preMidDb", nudge (&KelvoAmpControls::preMidDb, 3.0), { "preMid" } },
        RedesignCase{ "preMidOctaves", nudge (&KelvoAmpControls::preMidOctaves, 0.5), { "preMid" } },
        RedesignCase{ "brightHz", nudge (&KelvoAmpControls::brightHz, 500.0), { "bright" } },
        RedesignCase{ "brightDb", nudge (&KelvoAmpControls::brightDb, 3.0), { "bright" } },
        RedesignCase{ "couplingHz", nudge (&KelvoAmpControls::couplingHz, 20.0), stageSections },
        RedesignCase{ "stageLowPassHz", nudge (&KelvoAmpControls::stageLowPassHz, -2000.0), stageSections },
        RedesignCase{ "stages", nudge (&KelvoAmpControls::stages, 0.5), stageSections },
        RedesignCase{ "bassHz", nudge (&KelvoAmpControls::bassHz, 30.0), { "bassEarly", "bassLate" } },
        RedesignCase{ "bassDb", nudge (&KelvoAmpControls::bassDb, 3.0), { "bassEarly", "bassLate" } },
        RedesignCase{ "midHz", nudge (&KelvoAmpControls::midHz, 100.0), { "midEarly", "midLate" } },
        RedesignCase{ "midDb", nudge (&KelvoAmpControls::midDb, 3.0), { "midEarly", "midLate" } },
        RedesignCase{ "midOctaves", nudge (&KelvoAmpControls::midOctaves, 0.5), { "midEarly", "midLate" } },
        RedesignCase{ "trebleHz", nudge (&KelvoAmpControls::trebleHz, 300.0), { "trebleEarly", "trebleLate" } },
        RedesignCase{ "trebleDb", nudge (&KelvoAmpControls::trebleDb, 3.0), { "trebleEarly", "trebleLate" } },
        RedesignCase{ "eqSplit",
                      nudge (&KelvoAmpControls::eqSplit, 0.5),
                      { "bassEarly", "bassLate", "midEarly", "midLate", "trebleEarly", "trebleLate" } },
        RedesignCase{ "presenceDb", nudge (&KelvoAmpControls::presenceDb, 3.0), { "presence" } },
        RedesignCase{ "lowBump", nudge (&KelvoAmpControls::lowBump, 0.5), { "lowBump", "highLift" } },
        RedesignCase{ "highLift", nudge (&KelvoAmpControls::highLift, 0.5), { "lowBump", "highLift" } },
        RedesignCase{ "cabinetHz",
                      nudge (&KelvoAmpControls::cabinetHz, -12000.0),
                      { "cabinetOnePole", "cabinetBiquad1", "cabinetBiquad2" } },
        // the default 20 kHz is "off", yet a change of the slope still redesigns the group
        RedesignCase{ "cabinetSlope",
                      nudge<std::int32_t> (&KelvoAmpControls::cabinetSlope, 12),
                      { "cabinetOnePole", "cabinetBiquad1", "cabinetBiquad2" } },
        RedesignCase{ "scalarControlsOnly",
                      [] (KelvoAmpControls& c, KelvoAmpControls&)
                      {
                          // None of these fields belongs to a filter group, so no section ramps
                          // even though the preamp gain, tilt and stage settings change.
                          c.inputDb += 3;
                          c.boostDb += 3;
                          c.compThresholdDb -= 10;
                          c.compRatio = 4;
                          c.gateThresholdDb = -50;
                          c.preampGainDb += 6;
                          c.stageGainTilt = 0.5;
                          c.stageHardness = 0.9;
                          c.stageBias = 0.1;
                          c.powerDriveDb += 3;
                          c.sag = 0.9;
                          c.powerBias = 0.3;
                          c.powerCompression = 0.5;
                          c.autoLevel = false;
                          c.outputDb = -6;
                      },
                      {} },
        RedesignCase{ "nanInThePreviousRecord",
                      [] (KelvoAmpControls&, KelvoAmpControls& previous) { previous.presenceDb = nan; },
                      { "presence" } },
        RedesignCase{ "nanOnBothSides",
                      [] (KelvoAmpControls& c, KelvoAmpControls& previous)
                      {
                          // NaN on both sides still counts as changed, since NaN != NaN.
                          c.midOctaves = nan;
                          previous.midOctaves = nan;
                      },
                      { "midEarly", "midLate" } },
        RedesignCase{ "nanInTheControls",
                      [] (KelvoAmpControls& c, KelvoAmpControls& previous)
                      {
                          // lowCutSlope is NaN on both sides and brightHz only in the controls;
                          // both groups are redesigned.
                          c.lowCutSlope = nan;
                          previous.lowCutSlope = nan;
                          c.brightHz = nan;
                      },
                      { "lowCut1", "lowCut2", "bright" } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (RedesignRule, NullPreviousRecordRedesignsEveryGroupWithRamps)
{
    auto amp = preparedEngine ({}, 48000.0);
    // With no previous record every group is redesigned with a ramp; the dc blocker is the one
    // section left at 0.
    amp.apply (false, nullptr);
    for (const auto& channel : amp.channels)
        forEachSection (channel, [&] (const std::string& name, const auto& section)
                        { EXPECT_EQ (section.remaining, name == "dcBlocker" ? 0 : amp.rampSamples) << name; });
}

TEST (RedesignRule, StageFiltersFollowTheControlCountNotTheGlidingOne)
{
    KelvoAmpControls target;
    target.stages = 3.5;
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [&] (KelvoAmpControls& c) { c.stages = target.stages; });
    // The gliding count has not moved from 3 yet, while the control already says 3.5.
    EXPECT_EQ (amp.stages.current, 3.0);
    const auto reference = preparedEngine (target, 48000.0);
    for (std::size_t k = 0; k < 4; ++k)
    {
        // The ramp targets equal the coefficients of an engine prepared directly at 3.5 stages, so
        // the stage filters follow the control and not the glide.
        EXPECT_EQ (amp.channels[0].stageStates[k].coupling.target, reference.channels[0].stageStates[k].coupling.coeffs)
            << k;
        EXPECT_EQ (amp.channels[0].stageStates[k].lowPass.target, reference.channels[0].stageStates[k].lowPass.coeffs)
            << k;
    }
}

} // namespace
