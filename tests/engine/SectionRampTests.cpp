// Coefficient ramps of the filter sections, on their own and as the engine starts, carries and ends them.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

namespace
{

using namespace kelvo::test;

//==============================================================================
// Sections on their own

template <typename Section>
class SectionRamp : public ::testing::Test
{
protected:
    using Coeffs = typename Section::Coeffs;

    /** Awkward values whose differences do not divide evenly, so an accumulated ramp would miss them. */
    static Coeffs design (double seed)
    {
        // Value-initialised so that any coefficient count works. For seed 0.7 the first two
        // entries are 0.7 / 3 = 0.2333… and 0.7 / 4 − 0.1 = 0.075.
        Coeffs c{};
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = seed / (3.0 + (double) i) - 0.1 * (double) i;
        return c;
    }
};

using SectionTypes = ::testing::Types<FirstOrderSection, BiquadSection>;
// Each TYPED_TEST below runs once for FirstOrderSection and once for BiquadSection. TypeParam is
// the section type, and TestFixture reaches design().
TYPED_TEST_SUITE (SectionRamp, SectionTypes);

TYPED_TEST (SectionRamp, EndsExactlyOnTargetAfterRSamples)
{
    // The lengths cover a one-sample ramp, an odd length and a long one, where adding the step 240
    // times would drift from the target if the section did not land on it.
    for (const std::int32_t ramp : { 1, 7, 240 })
    {
        TypeParam section;
        const auto start = TestFixture::design (0.7);
        const auto next = TestFixture::design (-1.3);
        // A length of 0 installs the first design at once, so the second write ramps from a known
        // starting point.
        section.write (start, 0);
        section.write (next, ramp);
        EXPECT_EQ (section.coeffs, start) << "a ramp does not move the coefficients before the first sample";
        EXPECT_EQ (section.target, next);
        EXPECT_EQ (section.remaining, ramp);
        // The step must be exactly (target − start) / length per coefficient, because EXPECT_EQ
        // compares bit for bit.
        for (std::size_t i = 0; i < next.size(); ++i)
            EXPECT_EQ (section.step[i], (next[i] - start[i]) / ramp);

        // Each processed sample takes one off remaining. The final sample is left out of the loop
        // so that its landing can be checked on its own.
        for (std::int32_t k = 1; k < ramp; ++k)
        {
            section.process (0.25);
            EXPECT_EQ (section.remaining, ramp - k);
        }
        section.process (0.25);
        EXPECT_EQ (section.remaining, 0);
        // Exact equality with the design, not start + ramp × step, shows that the last sample
        // copies the target in rather than adding a rounded step.
        EXPECT_EQ (section.coeffs, next) << "ramp of " << ramp;
        // With remaining at 0, further samples must leave the coefficients where they are.
        section.process (0.25);
        EXPECT_EQ (section.coeffs, next) << "no further movement after the ramp";
    }
}

TYPED_TEST (SectionRamp, NonPositiveLengthWritesStraightIn)
{
    for (const std::int32_t ramp : { 0, -3 })
    {
        TypeParam section;
        // This write starts a five-sample ramp, so target and step hold values that the straight
        // write below must leave untouched.
        section.write (TestFixture::design (0.4), 5); // leaves target and step of a running ramp
        const auto target = section.target;
        const auto step = section.step;
        const auto next = TestFixture::design (2.2);
        // A length of 0 or below only sets coeffs and clears remaining.
        section.write (next, ramp);
        EXPECT_EQ (section.coeffs, next);
        EXPECT_EQ (section.remaining, 0);
        EXPECT_EQ (section.target, target);
        EXPECT_EQ (section.step, step);
    }
}

TYPED_TEST (SectionRamp, ANewRampStartsFromWhereTheOldOneIs)
{
    TypeParam section;
    section.write (TestFixture::design (1.0), 10);
    for (int k = 0; k < 4; ++k)
        section.process (0.0);
    // After 4 of the 10 steps the coefficients sit partway along the first ramp.
    const auto midway = section.coeffs;
    const auto next = TestFixture::design (-0.5);
    section.write (next, 6);
    for (std::size_t i = 0; i < next.size(); ++i)
        EXPECT_EQ (section.step[i], (next[i] - midway[i]) / 6);
    for (int k = 0; k < 6; ++k)
        section.process (0.0);
    EXPECT_EQ (section.coeffs, next);
}

TEST (SectionRamp, EachSampleIsFilteredWithTheAlreadySteppedCoefficients)
{
    FirstOrderSection first;
    // The expected outputs follow from a starting gain of 1 that is stepped before the sample is
    // filtered. Over 2 samples, (3 − 1) / 2 = 1 gives 2 on the first sample and 3 on the second.
    first.write ({ 0.0, 3.0, 0.0 }, 2);
    EXPECT_EQ (first.process (1.0), 2.0);
    EXPECT_EQ (first.process (1.0), 3.0);

    BiquadSection biquad;
    // For the biquad the gain sits at index 2. Over 4 samples, (5 − 1) / 4 = 1 gives 2 on the
    // first sample.
    biquad.write ({ 0.0, 0.0, 5.0, 0.0, 0.0 }, 4);
    EXPECT_EQ (biquad.process (1.0), 2.0);
}

//==============================================================================
// Ramps inside the engine

TEST (EngineRamp, AChangedGroupGlidesForFiveMillisecondsAndLandsOnTheNewDesign)
{
    for (const double fs : { 44100.0, 48000.0 })
    {
        KelvoAmpControls changed;
        changed.tiltDb = 9;
        changed.cabinetHz = 7000;
        // This engine is prepared directly with the changed controls. Its coefficients are what
        // the glide must land on, bit for bit.
        const auto reference = preparedEngine (changed, fs);

        auto amp = preparedEngine ({}, fs);
        const auto oldTilt = amp.channels[0].tiltBoost.coeffs;
        applyChange (amp, [&] (KelvoAmpControls& c) { c = changed; });
        // applyChange only starts the ramps: nothing moves until a sample is processed.
        EXPECT_EQ (amp.channels[0].tiltBoost.coeffs, oldTilt);

        GuitarLikeSignal guitar (fs, 0.5);
        // Both channels count down together, one per sample, from rampSamples.
        for (std::int32_t k = 0; k < amp.rampSamples; ++k)
        {
            for (const auto& ch : amp.channels)
                EXPECT_EQ (ch.cabinetBiquad1.remaining, amp.rampSamples - k);
            double l = guitar.next(), r = l;
            amp.process (l, r);
        }
        // After exactly rampSamples samples, every ramped section of every channel equals the
        // reference.
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            EXPECT_EQ (amp.channels[ch].tiltBoost.coeffs, reference.channels[ch].tiltBoost.coeffs) << fs;
            EXPECT_EQ (amp.channels[ch].tiltCut.coeffs, reference.channels[ch].tiltCut.coeffs) << fs;
            EXPECT_EQ (amp.channels[ch].cabinetBiquad1.coeffs, reference.channels[ch].cabinetBiquad1.coeffs) << fs;
            EXPECT_EQ (amp.channels[ch].cabinetBiquad1.remaining, 0);
        }
    }
}

TEST (EngineRamp, ResetClearsTheMemoriesButKeepsARampRunning)
{
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [] (KelvoAmpControls& c) { c.bassDb = 8; });
    GuitarLikeSignal guitar (48000.0, 0.5);
    for (int k = 0; k < 100; ++k)
    {
        double l = guitar.next(), r = l;
        amp.process (l, r);
    }
    // This is a copy, not a reference, so it keeps the state from before the reset.
    const auto section = amp.channels[0].bassLate;
    ASSERT_EQ (section.remaining, amp.rampSamples - 100);

    amp.reset();
    const auto& after = amp.channels[0].bassLate;
    // reset must keep the whole ramp state (remaining, coeffs, step, target) and zero only the
    // filter memories.
    EXPECT_EQ (after.remaining, section.remaining);
    EXPECT_EQ (after.coeffs, section.coeffs);
    EXPECT_EQ (after.step, section.step);
    EXPECT_EQ (after.target, section.target);
    EXPECT_EQ (after.z1, 0.0);
    EXPECT_EQ (after.z2, 0.0);

    // Silence finishes the remaining steps, and the section must then sit exactly on the target
    // recorded before the reset.
    for (std::int32_t k = 0; k < section.remaining; ++k)
    {
        double l = 0.0, r = 0.0;
        amp.process (l, r);
    }
    EXPECT_EQ (amp.channels[0].bassLate.remaining, 0);
    EXPECT_EQ (amp.channels[0].bassLate.coeffs, section.target);
}

TEST (EngineRamp, ARetargetMidRampStartsFromTheCurrentCoefficients)
{
    auto amp = preparedEngine ({}, 48000.0);
    applyChange (amp, [] (KelvoAmpControls& c) { c.presenceDb = 6; });
    for (int k = 0; k < 50; ++k)
    {
        double l = 0.0, r = 0.0;
        amp.process (l, r);
    }
    const auto midway = amp.channels[1].presence.coeffs;
    // This retargets after 50 of the ramp's samples.
    applyChange (amp, [] (KelvoAmpControls& c) { c.presenceDb = -6; });
    const auto& p = amp.channels[1].presence;
    // The count restarts at the full length while the coefficients stay at the midway point.
    EXPECT_EQ (p.remaining, amp.rampSamples);
    EXPECT_EQ (p.coeffs, midway);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ (p.step[i], (p.target[i] - midway[i]) / amp.rampSamples);
}

TEST (EngineRamp, RatesTooLowForARampWriteDesignsStraightIn)
{
    // 5 ms at 100 Hz truncates to no ramp at all.
    KelvoAmpControls changed;
    changed.brightDb = 6;
    const auto reference = preparedEngine (changed, 100.0);
    auto amp = preparedEngine ({}, 100.0);
    // A zero-length ramp sends every write down the straight-in path.
    ASSERT_EQ (amp.rampSamples, 0);
    applyChange (amp, [&] (KelvoAmpControls& c) { c = changed; });
    EXPECT_EQ (amp.channels[0].bright.coeffs, reference.channels[0].bright.coeffs);
    EXPECT_EQ (amp.channels[0].bright.remaining, 0);
}

} // namespace
