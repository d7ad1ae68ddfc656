// The filter designs, checked the way one checks an EQ: a steady sine through the designed section and its gain
// in dB against what the control promises. Coefficient comparisons only where the design promises equality.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

using namespace kelvo::test;
using Channel = KelvoAmp::Channel;

//==============================================================================
// Frequency responses

struct ResponseCase
{
    const char* name;
    double sampleRate;
    // Receives a default-constructed record of controls before the engine is prepared; each edit
    // sets only the fields its case is about.
    std::function<void (KelvoAmpControls&)> edit;
    // Pushes one input sample through the chosen sections of a channel and returns one output
    // sample, so several sections can be measured in series.
    std::function<double (Channel&, double)> run;
    double freqHz;
    double expectedDb;
    // Forwarded to measureGainDb; the cases measured at 1 Hz use longSettle, since half a second
    // there is only half a period.
    double settleSeconds;
};

// GoogleTest calls this overload to print the parameter, so failure messages show the case name
// and not the bytes of the std::function members.
void PrintTo (const ResponseCase& c, std::ostream* os)
{
    *os << c.name;
}

class DesignedResponse : public ::testing::TestWithParam<ResponseCase>
{
};

// Each case starts from the default controls, applies its edit and prepares a fresh engine. It
// then measures the steady gain at one frequency and allows 0.01 dB of error.
TEST_P (DesignedResponse, HasTheGainTheControlsAskFor)
{
    const auto& c = GetParam();
    KelvoAmpControls controls;
    c.edit (controls);
    const auto amp = preparedEngine (controls, c.sampleRate);
    // A mutable copy, because amp is const and process advances the sections' state; the copy
    // keeps each measurement to its own case.
    Channel channel = amp.channels[1];
    const double gainDb =
        measureGainDb ([&] (double x) { return c.run (channel, x); }, c.freqHz, c.sampleRate, c.settleSeconds);
    EXPECT_NEAR (gainDb, c.expectedDb, 0.01) << "at " << c.freqHz << " Hz";
}

// All cases use this rate unless they name another one, such as 44100, 32000 or 150 Hz.
constexpr double fs = 48000.0;
constexpr double nyquist = fs / 2.0;
constexpr double settle = 0.5;
// Used only where the measured frequency is about 1 Hz; four seconds gives four full periods for
// the transient to die away.
constexpr double longSettle = 4.0;

// The boost and cut halves run in series. With tiltDb 12, the cases expect −6 dB at 0 Hz and +6 dB
// at Nyquist, so each end of the band gets half the tilt.
double tilt (Channel& ch, double x)
{
    return ch.tiltCut.process (ch.tiltBoost.process (x));
}
double lowCut1 (Channel& ch, double x)
{
    return ch.lowCut1.process (x);
}
double lowCut2 (Channel& ch, double x)
{
    return ch.lowCut2.process (x);
}
// Both low-cut halves run in series; the slope-12 cases expect −6 dB from each at 0 Hz and −12 dB
// in total.
double lowCut (Channel& ch, double x)
{
    return ch.lowCut2.process (ch.lowCut1.process (x));
}
double preMid (Channel& ch, double x)
{
    return ch.preMid.process (x);
}
double bright (Channel& ch, double x)
{
    return ch.bright.process (x);
}
double presence (Channel& ch, double x)
{
    return ch.presence.process (x);
}
double bassEarly (Channel& ch, double x)
{
    return ch.bassEarly.process (x);
}
double bassLate (Channel& ch, double x)
{
    return ch.bassLate.process (x);
}
double midEarly (Channel& ch, double x)
{
    return ch.midEarly.process (x);
}
double midLate (Channel& ch, double x)
{
    return ch.midLate.process (x);
}
double trebleEarly (Channel& ch, double x)
{
    return ch.trebleEarly.process (x);
}
double trebleLate (Channel& ch, double x)
{
    return ch.trebleLate.process (x);
}
double lowBump (Channel& ch, double x)
{
    return ch.lowBump.process (x);
}
double highLift (Channel& ch, double x)
{
    return ch.highLift.process (x);
}
double cabinetOnePole (Channel& ch, double x)
{
    return ch.cabinetOnePole.process (x);
}
double cabinetBiquad1 (Channel& ch, double x)
{
    return ch.cabinetBiquad1.process (x);
}
double cabinetBiquad2 (Channel& ch, double x)
{
    return ch.cabinetBiquad2.process (x);
}
// The one-pole and both biquads run in series. A section left at identity passes the signal
// through, so the whole chain shows only the sections the slope switched on.
double cabinet (Channel& ch, double x)
{
    return ch.cabinetBiquad2.process (ch.cabinetBiquad1.process (ch.cabinetOnePole.process (x)));
}

// The stage index is a template argument, so each instantiation is a plain function that fits the
// run member of ResponseCase.
template <int stage>
double coupling (Channel& ch, double x)
{
    return ch.stageStates[stage].coupling.process (x);
}

template <int stage>
double stageLowPass (Channel& ch, double x)
{
    return ch.stageStates[stage].lowPass.process (x);
}

// Takes a pointer to a double member and captures it and the value by copy, so the returned edit
// stays valid after this call returns.
std::function<void (KelvoAmpControls&)> set (double KelvoAmpControls::*field, double value)
{
    return [=] (KelvoAmpControls& c) { c.*field = value; };
}

// Fixes the depth at −12 dB so the cases can read how the slope shares it out at 0 Hz. Slope 6
// gives −12/0, 9 gives −9/−3 and 12 gives −6/−6. Slope 0 is expected to act as 6, and 24 as 12.
std::function<void (KelvoAmpControls&)> lowCutSlope (double slope)
{
    return [=] (KelvoAmpControls& c)
    {
        c.lowCutDb = -12.0;
        c.lowCutSlope = slope;
    };
}

// eqSplit shares each band's gain between the early and late sections. With split 0.25 and 8 dB,
// the cases expect 2 dB early and 6 dB late. A split of 0 puts everything late, 1 puts everything
// early, and 1.7 acts as 1.
std::function<void (KelvoAmpControls&)> toneStack (double split, double bassDb, double midDb, double trebleDb)
{
    return [=] (KelvoAmpControls& c)
    {
        c.eqSplit = split;
        c.bassDb = bassDb;
        c.midDb = midDb;
        c.trebleDb = trebleDb;
    };
}

// The slope is an integer, and it selects which cabinet sections are switched on; the Cabinet
// cases and CabinetDesign list the slopes that map to each choice.
std::function<void (KelvoAmpControls&)> cabinetAt (double hz, std::int32_t slope)
{
    return [=] (KelvoAmpControls& c)
    {
        c.cabinetHz = hz;
        c.cabinetSlope = slope;
    };
}

// The names read as control, section and expectation: for example, tilt12LowsDown6 measures the
// tilt chain at 0 Hz with a 12 dB tilt and expects −6 dB.
INSTANTIATE_TEST_SUITE_P (
    TiltAndPreStage, DesignedResponse,
    ::testing::Values (
        ResponseCase{ "tilt12LowsDown6", fs, set (&KelvoAmpControls::tiltDb, 12), tilt, 0, -6, settle },
        ResponseCase{ "tilt12HighsUp6", fs, set (&KelvoAmpControls::tiltDb, 12), tilt, nyquist, 6, settle },
        ResponseCase{ "tiltMinus8LowsUp4", fs, set (&KelvoAmpControls::tiltDb, -8), tilt, 0, 4, settle },
        ResponseCase{ "tilt0Flat", fs, set (&KelvoAmpControls::tiltDb, 0), tilt, 3000, 0, settle },
        ResponseCase{ "lowCutSlope6FirstHoldsAll", fs, lowCutSlope (6), lowCut1, 0, -12, settle },
        ResponseCase{ "lowCutSlope6SecondFlat", fs, lowCutSlope (6), lowCut2, 0, 0, settle },
        ResponseCase{ "lowCutSlope0ActsAs6", fs, lowCutSlope (0), lowCut1, 0, -12, settle },
        ResponseCase{ "lowCutSlope9FirstThreeQuarters", fs, lowCutSlope (9), lowCut1, 0, -9, settle },
        ResponseCase{ "lowCutSlope9SecondQuarter", fs, lowCutSlope (9), lowCut2, 0, -3, settle },
        ResponseCase{ "lowCutSlope12FirstHalf", fs, lowCutSlope (12), lowCut1, 0, -6, settle },
        ResponseCase{ "lowCutSlope12SecondHalf", fs, lowCutSlope (12), lowCut2, 0, -6, settle },
        ResponseCase{ "lowCutSlope24ActsAs12", fs, lowCutSlope (24), lowCut2, 0, -6, settle },
        ResponseCase{ "lowCutSlope12TotalAtDc", fs, lowCutSlope (12), lowCut, 0, -12, settle },
        ResponseCase{ "lowCutUnityAtTheTop", fs, lowCutSlope (9), lowCut, nyquist, 0, settle },
        ResponseCase{ "preMidPeakCentre", fs,
                      [] (KelvoAmpControls& c)
                      {
                          // Moves the centre away from the default, so that a peak equal to
                          // preMidDb at 800 Hz shows the design honours preMidHz.
                          c.preMidHz = 800;
                          c.preMidDb = 9;
                      },
                      preMid, 800, 9, settle },
        ResponseCase{ "preMidUnityAtDc", fs, set (&KelvoAmpControls::preMidDb, 9), preMid, 0, 0, settle },
        ResponseCase{ "brightShelfTop", fs, set (&KelvoAmpControls::brightDb, 6), bright, nyquist, 6, settle },
        ResponseCase{ "brightShelfBottom", fs, set (&KelvoAmpControls::brightDb, 6), bright, 0, 0, settle },
        // Near the top of the band only the pole is clamped: the shelf loses part of its step and the lows rise.
        ResponseCase{ "brightNearNyquistTop", 44100,
                      [] (KelvoAmpControls& c)
                      {
                          c.brightHz = 20000;
                          c.brightDb = 12;
                      },
                      bright, 22050, 12, settle },
        ResponseCase{ "brightNearNyquistBottom", 44100,
                      [] (KelvoAmpControls& c)
                      {
                          // These are the same controls as the case above. The expected gain at 0
                          // Hz is 6 + 20·log10(20000 / 21609) ≈ 6 − 0.67 = 5.33 dB, where 21609 Hz
                          // is 0.49 × 44100, the limit the pole is held to.
                          c.brightHz = 20000;
                          c.brightDb = 12;
                      },
                      bright, 0, 6.0 + 20.0 * std::log10 (20000.0 / (0.49 * 44100.0)), settle }),
    [] (const auto& info) { return std::string (info.param.name); });

// The mid cases measure at 600 Hz and expect the full band gain there, so they depend on the
// default mid centre being at that frequency.
INSTANTIATE_TEST_SUITE_P (
    ToneStack, DesignedResponse,
    ::testing::Values (
        ResponseCase{ "split0BassEarlyFlat", fs, toneStack (0, 10, -6, -8), bassEarly, 0, 0, settle },
        ResponseCase{ "split0BassLateAll", fs, toneStack (0, 10, -6, -8), bassLate, 0, 10, settle },
        ResponseCase{ "split0MidEarlyFlat", fs, toneStack (0, 10, -6, -8), midEarly, 600, 0, settle },
        ResponseCase{ "split0MidLateAll", fs, toneStack (0, 10, -6, -8), midLate, 600, -6, settle },
        ResponseCase{ "split0TrebleEarlyFlat", fs, toneStack (0, 10, -6, -8), trebleEarly, nyquist, 0, settle },
        ResponseCase{ "split0TrebleLateAll", fs, toneStack (0, 10, -6, -8), trebleLate, nyquist, -8, settle },
        ResponseCase{ "split25BassEarly", fs, toneStack (0.25, 8, 8, 8), bassEarly, 0, 2, settle },
        ResponseCase{ "split25BassLate", fs, toneStack (0.25, 8, 8, 8), bassLate, 0, 6, settle },
        ResponseCase{ "split25MidEarly", fs, toneStack (0.25, 8, 8, 8), midEarly, 600, 2, settle },
        ResponseCase{ "split25MidLate", fs, toneStack (0.25, 8, 8, 8), midLate, 600, 6, settle },
        ResponseCase{ "split25TrebleEarly", fs, toneStack (0.25, 8, 8, 8), trebleEarly, nyquist, 2, settle },
        ResponseCase{ "split25TrebleLate", fs, toneStack (0.25, 8, 8, 8), trebleLate, nyquist, 6, settle },
        ResponseCase{ "split1BassEarlyAll", fs, toneStack (1, 10, -6, -8), bassEarly, 0, 10, settle },
        ResponseCase{ "split1BassLateFlat", fs, toneStack (1, 10, -6, -8), bassLate, 0, 0, settle },
        ResponseCase{ "split1MidEarlyAll", fs, toneStack (1, 10, -6, -8), midEarly, 600, -6, settle },
        ResponseCase{ "split1TrebleLateFlat", fs, toneStack (1, 10, -6, -8), trebleLate, nyquist, 0, settle },
        ResponseCase{ "split1_7ActsAs1", fs, toneStack (1.7, 10, -6, -8), bassEarly, 0, 10, settle },
        ResponseCase{ "bassShelfUnityAtTheTop", fs, toneStack (0, 10, 0, 0), bassLate, nyquist, 0, settle },
        ResponseCase{ "midPeakAtItsOwnCentre", fs,
                      [] (KelvoAmpControls& c)
                      {
                          // Moves the centre to 450 Hz, so that the full gain must follow midHz
                          // and not stay at the default centre.
                          c.midHz = 450;
                          c.midDb = 7;
                      },
                      midLate, 450, 7, settle },
        ResponseCase{ "presenceTop", fs, set (&KelvoAmpControls::presenceDb, -4), presence, nyquist, -4, settle },
        ResponseCase{ "presenceBottom", fs, set (&KelvoAmpControls::presenceDb, -4), presence, 0, 0, settle }),
    [] (const auto& info) { return std::string (info.param.name); });

// The bump gain scales linearly with the control: amount 1 gives 4 dB at 90 Hz and 0.5 gives 2 dB.
// The amount is held to the range 0 to 1. At a 150 Hz rate, the centre is expected at 0.49 × 150 =
// 73.5 Hz, just below the 75 Hz Nyquist.
INSTANTIATE_TEST_SUITE_P (
    PowerAmpFilters, DesignedResponse,
    ::testing::Values (
        ResponseCase{ "lowBumpFull", fs, set (&KelvoAmpControls::lowBump, 1), lowBump, 90, 4, settle },
        ResponseCase{ "lowBumpHalf", fs, set (&KelvoAmpControls::lowBump, 0.5), lowBump, 90, 2, settle },
        ResponseCase{ "lowBumpClampedTo1", fs, set (&KelvoAmpControls::lowBump, 3), lowBump, 90, 4, settle },
        ResponseCase{ "lowBumpCentreBelowNyquist", 150, set (&KelvoAmpControls::lowBump, 1), lowBump, 73.5, 4, settle },
        ResponseCase{ "highLiftFull", fs, set (&KelvoAmpControls::highLift, 1), highLift, nyquist, 4, settle },
        ResponseCase{ "highLiftQuarter", fs, set (&KelvoAmpControls::highLift, 0.25), highLift, nyquist, 1, settle },
        ResponseCase{ "highLiftClampedTo0", fs, set (&KelvoAmpControls::highLift, -1), highLift, nyquist, 0, settle },
        ResponseCase{ "highLiftUnityAtDc", fs, set (&KelvoAmpControls::highLift, 1), highLift, 0, 0, settle }),
    [] (const auto& info) { return std::string (info.param.name); });

// With stages 2.5, stages 0 and 1 are whole and stage 2 has weight 0.5. Its coupling corner is 80
// × 0.5 = 40 Hz, and its low-pass corner is 12000 / 0.5 = 24 kHz, which the limit lowers to 0.49 ×
// 48000 = 23520 Hz. With weight 1e-7, the coupling falls to the 1 Hz floor and the low-pass
// becomes flat.
INSTANTIATE_TEST_SUITE_P (
    StageFilters, DesignedResponse,
    ::testing::Values (ResponseCase{ "couplingCorner", fs, set (&KelvoAmpControls::couplingHz, 80), coupling<0>, 80,
                                     cornerDb, settle },
                       ResponseCase{ "lowPassCorner", fs, set (&KelvoAmpControls::stageLowPassHz, 12000),
                                     stageLowPass<0>, 12000, cornerDb, settle },
                       ResponseCase{ "couplingBelowOneHertzAtOne", fs, set (&KelvoAmpControls::couplingHz, 0.5),
                                     coupling<0>, 1, cornerDb, longSettle },
                       ResponseCase{ "lowPassAboveLimit", 44100, set (&KelvoAmpControls::stageLowPassHz, 30000),
                                     stageLowPass<0>, 0.49 * 44100, cornerDb, settle },
                       ResponseCase{ "twoAndAHalfWholeStage1", fs, set (&KelvoAmpControls::stages, 2.5), coupling<1>,
                                     80, cornerDb, settle },
                       ResponseCase{ "twoAndAHalfPartialCoupling", fs, set (&KelvoAmpControls::stages, 2.5),
                                     coupling<2>, 40, cornerDb, settle },
                       ResponseCase{ "twoAndAHalfPartialLowPass", fs, set (&KelvoAmpControls::stages, 2.5),
                                     stageLowPass<2>, 0.49 * fs, cornerDb, settle },
                       ResponseCase{ "twoAndAHalfStage3Full", fs, set (&KelvoAmpControls::stages, 2.5), coupling<3>, 80,
                                     cornerDb, settle },
                       ResponseCase{ "almostTwoPartialCouplingAtOneHertz", fs,
                                     set (&KelvoAmpControls::stages, 2.0 + 1e-7), coupling<2>, 1, cornerDb,
                                     longSettle },
                       ResponseCase{ "almostTwoPartialLowPassFlat", fs, set (&KelvoAmpControls::stages, 2.0 + 1e-7),
                                     stageLowPass<2>, 20000, 0, settle },
                       ResponseCase{ "fourStagesAllFull", fs, set (&KelvoAmpControls::stages, 4), stageLowPass<3>,
                                     12000, cornerDb, settle }),
    [] (const auto& info) { return std::string (info.param.name); });

// cornerDb is about −3.01 dB, and two Butterworth sections in series give about −6.02 dB at the
// cut-off. A 19 kHz cut-off at a 32 kHz rate is measured at the 15680 Hz limit, and 0.5 Hz is
// measured at the 1 Hz floor.
INSTANTIATE_TEST_SUITE_P (
    Cabinet, DesignedResponse,
    ::testing::Values (
        ResponseCase{ "onePoleCorner", fs, cabinetAt (9000, 6), cabinetOnePole, 9000, cornerDb, settle },
        ResponseCase{ "onePoleWholeCabinet", fs, cabinetAt (9000, 6), cabinet, 9000, cornerDb, settle },
        ResponseCase{ "butterworthCorner", fs, cabinetAt (9000, 12), cabinetBiquad1, 9000, cornerDb, settle },
        ResponseCase{ "butterworthWholeCabinet", fs, cabinetAt (9000, 12), cabinet, 9000, cornerDb, settle },
        ResponseCase{ "twoButterworthsCorner", fs, cabinetAt (9000, 24), cabinet, 9000, 2 * cornerDb, settle },
        ResponseCase{ "twoButterworthsSecond", fs, cabinetAt (9000, 24), cabinetBiquad2, 9000, cornerDb, settle },
        ResponseCase{ "slope8NoFilter", fs, cabinetAt (9000, 8), cabinet, 15000, 0, settle },
        ResponseCase{ "offAt20k", fs, cabinetAt (20000, 24), cabinet, 20000, 0, settle },
        ResponseCase{ "clampedBelowNyquist", 32000, cabinetAt (19000, 12), cabinet, 0.49 * 32000, cornerDb, settle },
        ResponseCase{ "clampedToOneHertz", fs, cabinetAt (0.5, 6), cabinet, 1, cornerDb, longSettle }),
    [] (const auto& info) { return std::string (info.param.name); });

// For each case, the test finds the frequencies below and above the centre where the peak's gain
// in dB falls to half. It then checks that they lie the requested number of octaves apart.
// preStage picks the pre-stage peak over the late mid peak.
TEST (PeakDesign, HalfGainBandSpansTheBandwidthInOctaves)
{
    struct Case
    {
        bool preStage;
        double centreHz, octaves, gainDb;
    };
    for (const auto& c : { Case{ true, 800, 1.5, 9 }, Case{ false, 8000, 1, 9 }, Case{ false, 4000, 2, -8 },
                           Case{ false, 12000, 0.5, 6 }, Case{ true, 300, 0.05, 12 } })
    {
        KelvoAmpControls controls;
        controls.preMidHz = controls.midHz = c.centreHz;
        controls.preMidOctaves = controls.midOctaves = c.octaves;
        controls.preMidDb = controls.midDb = c.gainDb;
        const auto amp = preparedEngine (controls, fs);
        // Held as a designed copy, so that every measurement below can start from the same zero
        // state.
        const BiquadSection designedPeak = c.preStage ? amp.channels[0].preMid : amp.channels[0].midLate;
        auto gainAt = [&] (double hz)
        {
            // A fresh copy for each frequency, so that filter memory left from the previous probe
            // does not leak into this measurement.
            auto section = designedPeak;
            return measureGainDb ([&] (double x) { return section.process (x); }, hz, fs, 0.25);
        };
        // Where the gain in dB falls to half, searched on a log-frequency scale on each side of the centre.
        auto halfGainEdge = [&] (double inside, double outside)
        {
            // This is a bisection on a log-frequency scale: the geometric mean is the midpoint in
            // octaves. From 800 Hz down to 1 Hz, about 9.6 octaves, thirty halvings leave an
            // interval of about 9e-9 octaves.
            for (int i = 0; i < 30; ++i)
            {
                const double mid = std::sqrt (inside * outside);
                (std::abs (gainAt (mid)) > std::abs (c.gainDb) / 2.0 ? inside : outside) = mid;
            }
            return std::sqrt (inside * outside);
        };
        const double lower = halfGainEdge (c.centreHz, 1.0);
        // The upper search stops at 0.4999 × 48000 = 23995.2 Hz, just short of Nyquist.
        const double upper = halfGainEdge (c.centreHz, 0.4999 * fs);
        // The tolerance is 3 % of the width plus 0.002 octaves. That is 0.047 octaves for 1.5
        // octaves and 0.0035 octaves for the 0.05-octave case.
        EXPECT_NEAR (std::log2 (upper / lower), c.octaves, 0.03 * c.octaves + 0.002)
            << c.centreHz << " Hz, " << c.octaves << " octaves";
    }
}

//==============================================================================
// Coefficient-level promises of the designs

using Coeffs = std::vector<double>;
using Accessor = std::function<Coeffs (const Channel&)>;

// Copies the coefficients into a vector, so first-order sections (three values) and biquads (five
// values) compare through one type. EXPECT_EQ then demands bit-for-bit equality.
template <typename Section>
Coeffs coeffsOf (const Section& s)
{
    return { s.coeffs.begin(), s.coeffs.end() };
}

// Takes the controls by value and designs a fresh engine for each call, then reads the section
// from channel 0.
Coeffs designed (KelvoAmpControls controls, double sampleRate, const Accessor& section)
{
    return section (preparedEngine (controls, sampleRate).channels[0]);
}

// asked is an out-of-range frequency, and actual is the limit it should be designed at. The two
// designs must give identical coefficients.
struct ClampCase
{
    const char* name;
    double sampleRate;
    std::function<void (KelvoAmpControls&, double)> edit;
    Accessor section;
    double asked, actual;
};

// The floor is 1 Hz and the ceiling is 0.49 × rate, which is 21609 Hz at 44.1 kHz and 15680 Hz at
// 32 kHz. Zero and negative frequencies are expected to land on the floor too.
TEST (FrequencyClamp, DesignsOutOfRangeFrequenciesAtTheLimit)
{
    // When g is given, the edit also sets that gain to gainDb. This gives the peak and shelf
    // sections a gain to shape, so their coefficients depend on the frequency being compared.
    auto field = [] (double KelvoAmpControls::*f, double gainDb = 0.0, double KelvoAmpControls::*g = nullptr)
    {
        return [=] (KelvoAmpControls& c, double hz)
        {
            c.*f = hz;
            if (g != nullptr)
                c.*g = gainDb;
        };
    };
    // Slope 6 selects the one-pole section and slope 12 the first biquad, matching the accessor
    // each cabinet case reads.
    auto cabinet = [] (std::int32_t slope)
    {
        return [=] (KelvoAmpControls& c, double hz)
        {
            c.cabinetHz = hz;
            c.cabinetSlope = slope;
        };
    };
    const Accessor coupling0 = [] (const Channel& ch) { return coeffsOf (ch.stageStates[0].coupling); };
    const Accessor lowPass0 = [] (const Channel& ch) { return coeffsOf (ch.stageStates[0].lowPass); };
    const Accessor preMidSection = [] (const Channel& ch) { return coeffsOf (ch.preMid); };
    const Accessor bassSection = [] (const Channel& ch) { return coeffsOf (ch.bassLate); };
    const Accessor midSection = [] (const Channel& ch) { return coeffsOf (ch.midLate); };
    const Accessor trebleSection = [] (const Channel& ch) { return coeffsOf (ch.trebleLate); };
    const Accessor lowCutSection = [] (const Channel& ch) { return coeffsOf (ch.lowCut1); };
    const Accessor onePole = [] (const Channel& ch) { return coeffsOf (ch.cabinetOnePole); };
    const Accessor biquad = [] (const Channel& ch) { return coeffsOf (ch.cabinetBiquad1); };

    const ClampCase cases[] = {
        { "coupling 0.5 Hz", fs, field (&KelvoAmpControls::couplingHz), coupling0, 0.5, 1.0 },
        { "coupling 0 Hz", fs, field (&KelvoAmpControls::couplingHz), coupling0, 0.0, 1.0 },
        { "stage low-pass -20 Hz", fs, field (&KelvoAmpControls::stageLowPassHz), lowPass0, -20.0, 1.0 },
        { "pre-stage mid 0.5 Hz", fs, field (&KelvoAmpControls::preMidHz, 6, &KelvoAmpControls::preMidDb),
          preMidSection, 0.5, 1.0 },
        { "bass 0.5 Hz", fs, field (&KelvoAmpControls::bassHz, 6, &KelvoAmpControls::bassDb), bassSection, 0.5, 1.0 },
        { "low cut 0.5 Hz", fs, field (&KelvoAmpControls::lowCutHz), lowCutSection, 0.5, 1.0 },
        { "cabinet one pole 0.5 Hz", fs, cabinet (6), onePole, 0.5, 1.0 },
        { "cabinet biquad 0.5 Hz", fs, cabinet (12), biquad, 0.5, 1.0 },
        { "stage low-pass 30 kHz", 44100, field (&KelvoAmpControls::stageLowPassHz), lowPass0, 30000, 0.49 * 44100 },
        { "coupling 30 kHz", 44100, field (&KelvoAmpControls::couplingHz), coupling0, 30000, 0.49 * 44100 },
        { "mid 30 kHz", 44100, field (&KelvoAmpControls::midHz, 6, &KelvoAmpControls::midDb), midSection, 30000,
          0.49 * 44100 },
        { "treble 30 kHz", 44100, field (&KelvoAmpControls::trebleHz, 6, &KelvoAmpControls::trebleDb), trebleSection,
          30000, 0.49 * 44100 },
        { "cabinet 19 kHz at 32 kHz", 32000, cabinet (12), biquad, 19000, 0.49 * 32000 },
    };
    // Both records start from the defaults and differ only in the clamped field, so any difference
    // in coefficients comes from the frequency alone.
    for (const auto& c : cases)
    {
        KelvoAmpControls asked, actual;
        c.edit (asked, c.asked);
        c.edit (actual, c.actual);
        EXPECT_EQ (designed (asked, c.sampleRate, c.section), designed (actual, c.sampleRate, c.section)) << c.name;
    }
}

// Widths of 0.01, 0 and −1 octaves must design exactly as 0.05 does, and 0.06 must not. The second
// check shows the floor sits at 0.05 and not at some coarser step.
TEST (FrequencyClamp, BandwidthsHaveAFloorOfOneTwentiethOctave)
{
    // Gives both peak sections a gain of opposite sign, so that one width setting exercises both
    // designs.
    auto withPreMid = [] (double octaves)
    {
        KelvoAmpControls c;
        c.preMidDb = 6;
        c.preMidOctaves = octaves;
        c.midDb = -6;
        c.midOctaves = octaves;
        return c;
    };
    const Accessor preMidSection = [] (const Channel& ch) { return coeffsOf (ch.preMid); };
    const Accessor midSection = [] (const Channel& ch) { return coeffsOf (ch.midLate); };
    for (const double octaves : { 0.01, 0.0, -1.0 })
    {
        EXPECT_EQ (designed (withPreMid (octaves), fs, preMidSection), designed (withPreMid (0.05), fs, preMidSection))
            << octaves;
        EXPECT_EQ (designed (withPreMid (octaves), fs, midSection), designed (withPreMid (0.05), fs, midSection))
            << octaves;
    }
    // Without this check, a design that ignored the width would pass the equality checks above.
    EXPECT_NE (designed (withPreMid (0.06), fs, preMidSection), designed (withPreMid (0.05), fs, preMidSection));
}

// The check is exact and not measured, so any rounding in the zero-tilt design fails it.
TEST (TiltDesign, ZeroTiltIsExactlyFlat)
{
    const auto amp = preparedEngine ({}, fs);
    for (const auto* section : { &amp.channels[0].tiltBoost, &amp.channels[0].tiltCut })
    {
        EXPECT_EQ (section->coeffs[1], 1.0);
        EXPECT_EQ (section->coeffs[2], section->coeffs[0]);
    }
}

// Each flag is true when that section is expected to differ from identity for this cut-off and
// slope.
struct CabinetCase
{
    double hz;
    std::int32_t slope;
    bool onePole, biquad1, biquad2;
};

TEST (CabinetDesign, PicksTheSectionsBySlopeAndCutoff)
{
    // These identity values match what makeFiltersTransparent writes: 1 at index 1 of three
    // values, or at index 2 of five.
    const FirstOrderSection::Coeffs firstOrderIdentity{ 0.0, 1.0, 0.0 };
    const BiquadSection::Coeffs biquadIdentity{ 0.0, 0.0, 1.0, 0.0, 0.0 };
    KelvoAmpControls twelve;
    twelve.cabinetHz = 9000;
    twelve.cabinetSlope = 12;
    const auto butterworth = preparedEngine (twelve, fs).channels[0].cabinetBiquad1.coeffs;
    // ASSERT stops the test here. If the slope-12 design were identity, the later equality checks
    // against it would pass without meaning anything.
    ASSERT_NE (butterworth, biquadIdentity);

    // The cases set out the mapping the engine is expected to follow. A cut-off of 20 kHz or more
    // switches everything off. Slope 6 or less selects the one-pole section, and 7 to 11 selects
    // nothing. Slope 12 to 23 selects one biquad, and 24 or more selects two.
    for (const auto& c : { CabinetCase{ 20000, 12, false, false, false }, CabinetCase{ 20000, 6, false, false, false },
                           CabinetCase{ 25000, 24, false, false, false }, CabinetCase{ 9000, 6, true, false, false },
                           CabinetCase{ 9000, 0, true, false, false }, CabinetCase{ 9000, -5, true, false, false },
                           CabinetCase{ 9000, 7, false, false, false }, CabinetCase{ 9000, 8, false, false, false },
                           CabinetCase{ 9000, 11, false, false, false }, CabinetCase{ 9000, 12, false, true, false },
                           CabinetCase{ 9000, 23, false, true, false }, CabinetCase{ 9000, 24, false, true, true },
                           CabinetCase{ 9000, 48, false, true, true }, CabinetCase{ 1000, 8, false, false, false } })
    {
        KelvoAmpControls controls;
        controls.cabinetHz = c.hz;
        controls.cabinetSlope = c.slope;
        const auto amp = preparedEngine (controls, fs);
        for (const auto& ch : amp.channels)
        {
            EXPECT_EQ (ch.cabinetOnePole.coeffs != firstOrderIdentity, c.onePole) << c.hz << " Hz, slope " << c.slope;
            EXPECT_EQ (ch.cabinetBiquad1.coeffs != biquadIdentity, c.biquad1) << c.hz << " Hz, slope " << c.slope;
            EXPECT_EQ (ch.cabinetBiquad2.coeffs != biquadIdentity, c.biquad2) << c.hz << " Hz, slope " << c.slope;
            // At 9 kHz, every slope that uses the first biquad must reuse exactly the slope-12
            // Butterworth design.
            if (c.hz == 9000 && c.biquad1)
            {
                EXPECT_EQ (ch.cabinetBiquad1.coeffs, butterworth) << "slope " << c.slope;
            }
            // The second biquad must be an exact copy of the first, so two identical sections run
            // in series.
            if (c.biquad2)
            {
                EXPECT_EQ (ch.cabinetBiquad2.coeffs, ch.cabinetBiquad1.coeffs) << "slope " << c.slope;
            }
        }
    }
}

struct PartialStageCase
{
    double stages;
    int stage;
    double couplingHz;
    double lowPassHz; // 0: identity
};

// The partial stage's weight is stages minus its index. For 1.25, stage 1 has weight 0.25, which
// gives 80 × 0.25 = 20 Hz and 12000 / 0.25 = 48 kHz. For 3.0, stage 3 has weight 0, so it gets the
// 1 Hz floor and a flat low-pass.
TEST (StageFilterDesign, PartialStageGetsCornersScaledByItsWeight)
{
    // Controls: coupling 80 Hz, low-pass 12 kHz. Each expectation is a whole-stage design at another corner.
    for (const auto& c : { PartialStageCase{ 2.5, 0, 80, 12000 }, PartialStageCase{ 2.5, 1, 80, 12000 },
                           PartialStageCase{ 2.5, 2, 40, 24000 }, PartialStageCase{ 2.5, 3, 80, 12000 },
                           PartialStageCase{ 1.25, 1, 20, 48000 }, PartialStageCase{ 1.25, 2, 80, 12000 },
                           PartialStageCase{ 2.0 + 1e-7, 2, 1, 0 }, PartialStageCase{ 3.0, 3, 1, 0 },
                           PartialStageCase{ 4.0, 3, 80, 12000 }, PartialStageCase{ 6.0, 3, 80, 12000 } })
    {
        KelvoAmpControls controls;
        controls.stages = c.stages;
        const auto amp = preparedEngine (controls, fs);

        // The reference is a whole-stage design at the expected corners. Any clamp, such as the 48
        // kHz request, is applied to it in the same way as to the partial stage.
        KelvoAmpControls whole;
        whole.couplingHz = c.couplingHz;
        // With lowPassHz 0, the reference low-pass is not compared, so 12 kHz only keeps its
        // design valid.
        whole.stageLowPassHz = c.lowPassHz > 0 ? c.lowPassHz : 12000;
        const auto reference = preparedEngine (whole, fs);

        // Every channel is checked, not only channel 0, so a design written to one channel alone
        // would fail.
        for (const auto& ch : amp.channels)
        {
            const auto& st = ch.stageStates[(std::size_t) c.stage];
            EXPECT_EQ (st.coupling.coeffs, reference.channels[0].stageStates[0].coupling.coeffs)
                << "stages " << c.stages << ", stage " << c.stage;
            const auto expectedLowPass = c.lowPassHz > 0 ? reference.channels[0].stageStates[0].lowPass.coeffs
                                                         : FirstOrderSection::Coeffs{ 0.0, 1.0, 0.0 };
            EXPECT_EQ (st.lowPass.coeffs, expectedLowPass) << "stages " << c.stages << ", stage " << c.stage;
        }
    }
}

} // namespace
