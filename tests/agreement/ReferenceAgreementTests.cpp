// The engine's process() is optimised; the plain form of the chain is the yardstick. Both run side by side from the
// same controls and must agree sample by sample, on every factory setting and while the knobs move.

#include "oneknob/KelvoAmpOneKnob.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"
#include "tests/reference/KelvoAmpReference.h"

#include "TestNames.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using morvane::KelvoAmpOneKnob;
using morvane::KelvoAmpOneKnobControls;
using CodePath = morvane::KelvoAmp::CodePath;

/** Against the plain chain with the engine's own elementary functions. */
constexpr double tolerance = 1e-9;

/** Against the plain chain with the library's functions: below one step of 24-bit audio (1.19e-7). */
constexpr double libraryTolerance = 1e-7;

/** Every compiled form of the chain, each tested on every run; a form this processor cannot run is skipped. */
const CodePath codePaths[] = { CodePath::baseline, CodePath::x86_64_v3 };

std::string pathName (CodePath path)
{
    return path == CodePath::baseline ? "baseline" : "x86_64_v3";
}

/** A difference for the test report, as 2.7e-09. */
std::string figure (double v)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.2g", v);
    return text;
}

#define KELVO_REQUIRE_CODE_PATH(path)                                                                                  \
    if (!morvane::KelvoAmp::supports (path))                                                                           \
    GTEST_SKIP() << pathName (path) << " is not available on this processor"

/** Plucked notes with decaying harmonics, a palm-muted burst and a stretch of near silence, so that the gate,
    the sag and the compressor all move. Deterministic. */
std::vector<double> guitarLike (double fs, double seconds)
{
    const int frames = int (fs * seconds);
    std::vector<double> out ((size_t) frames);
    const double notes[] = { 82.41, 123.47, 196.0, 293.66, 110.0, 164.81 };
    const int noteLength = int (fs * 0.3);
    std::uint32_t noise = 12345u;
    for (int i = 0; i < frames; ++i)
    {
        const int note = (i / noteLength) % 6;
        const double t = (i % noteLength) / fs;
        double v = 0.0;
        for (int k = 1; k <= 8; ++k)
            v += std::sin (2.0 * M_PI * notes[note] * k * t) / k * std::exp (-t * (3.0 + k));
        noise = noise * 1664525u + 1013904223u;
        const double hiss = ((noise >> 8) / 16777216.0 - 0.5) * 1e-4;
        const double level = (i / noteLength) % 5 == 4 ? 0.001 : 0.5; // every fifth note nearly silent
        out[(size_t) i] = level * v + hiss;
    }
    return out;
}

struct Setting
{
    std::string name;
    KelvoAmpOneKnobControls controls;
};

KelvoAmpOneKnobControls at (double gain, double focus = 0.0)
{
    KelvoAmpOneKnobControls c;
    c.gain = gain;
    c.focus = focus;
    return c;
}

std::vector<Setting> settings()
{
    std::vector<Setting> list;
    for (const auto& program : morvane::kelvoAmpOneKnobPrograms())
        list.push_back ({ program.name, program.controls });

    auto extreme = at (10.0, 1.0);
    extreme.boost = 40.0;
    extreme.feel = 1.0;
    extreme.character = 3.0;
    extreme.gate = 6.0;
    extreme.bass = 10.0;
    extreme.treble = 0.0;
    list.push_back ({ "EverythingUp", extreme });

    auto low = at (0.4, -1.0);
    low.character = -3.0;
    low.feel = 0.5;
    low.mid = 0.0;
    low.input = 12.0;
    list.push_back ({ "QuietAndLoose", low });
    return list;
}

/** Runs the optimised engine and a reference form side by side and returns the largest difference seen. */
class SideBySide
{
public:
    using Reference = void (*) (morvane::KelvoAmp&, double&, double&) noexcept;

    explicit SideBySide (double fs, CodePath path, Reference referenceForm = morvane::reference::process,
                         double allowed = tolerance)
        : reference (referenceForm)
        , limit (allowed)
    {
        EXPECT_TRUE (fast.amp.setCodePath (path));
        fast.amp.setSampleRate (fs);
        plain.amp.setSampleRate (fs);
    }

    void setControls (const KelvoAmpOneKnobControls& c)
    {
        fast.setControls (c);
        plain.setControls (c);
    }

    void run (const double* input, int frames, double stereoSkew = 0.0)
    {
        for (int i = 0; i < frames; ++i)
        {
            double fl = input[i], fr = input[i] * (1.0 - stereoSkew);
            double pl = fl, pr = fr;
            fast.amp.process (fl, fr);
            reference (plain.amp, pl, pr);
            worst = std::max ({ worst, std::fabs (fl - pl), std::fabs (fr - pr) });
            if (!(std::fabs (fl - pl) <= limit) || !(std::fabs (fr - pr) <= limit))
                ++misses;
        }
    }

    Reference reference;
    double limit;
    KelvoAmpOneKnob fast;
    KelvoAmpOneKnob plain;
    double worst = 0.0;
    int misses = 0;
};

class AgreementOnSettings : public ::testing::TestWithParam<std::tuple<Setting, CodePath>>
{
};

TEST_P (AgreementOnSettings, OptimisedChainMatchesThePlainOneSampleBySample)
{
    const auto& [setting, path] = GetParam();
    KELVO_REQUIRE_CODE_PATH (path);
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SideBySide pair (fs, path);
        pair.setControls (setting.controls);
        const auto input = guitarLike (fs, 1.5);
        pair.run (input.data(), (int) input.size(), 0.3);
        EXPECT_EQ (pair.misses, 0) << "at " << fs << " Hz, worst difference " << pair.worst;
    }
}

// The chain exactly as its formulas read, with the library's pow, exp, log1p and division. The engine's own
// functions, its fused multiply-adds and the order it adds in move each antiderivative and each clipper's input by
// about a unit in the last place, which the clippers' quotient magnifies by up to a million: differences of a few
// 1e-9 in the output (-170 dB). Bounded below one step of 24-bit audio on every setting, at three rates.
TEST_P (AgreementOnSettings, StaysBelowOneStepOf24BitAudioFromTheChainWithTheLibrarysFunctions)
{
    const auto& [setting, path] = GetParam();
    KELVO_REQUIRE_CODE_PATH (path);
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        const auto input = guitarLike (fs, 1.5);
        SideBySide pair (fs, path, morvane::reference::processWithLibraryFunctions, libraryTolerance);
        pair.setControls (setting.controls);
        pair.run (input.data(), (int) input.size(), 0.3);
        EXPECT_EQ (pair.misses, 0) << "at " << fs << " Hz, worst difference " << pair.worst;
        RecordProperty ("worst_at_" + std::to_string ((int) fs), figure (pair.worst));
    }
}

void PrintTo (const Setting& s, std::ostream* os)
{
    *os << s.name;
}

INSTANTIATE_TEST_SUITE_P (EveryProgramAndExtremes, AgreementOnSettings,
                          ::testing::Combine (::testing::ValuesIn (settings()), ::testing::ValuesIn (codePaths)),
                          [] (const auto& info) {
                              return kelvo::test::testName (std::get<0> (info.param).name + "_" +
                                                            pathName (std::get<1> (info.param)));
                          });

class Agreement : public ::testing::TestWithParam<CodePath>
{
protected:
    void SetUp() override { KELVO_REQUIRE_CODE_PATH (GetParam()); }
};

INSTANTIATE_TEST_SUITE_P (EachCodePath, Agreement, ::testing::ValuesIn (codePaths),
                          [] (const auto& info) { return pathName (info.param); });

TEST_P (Agreement, GainSweepWithControlsChangingEveryBlock)
{
    for (const auto reference : { morvane::reference::process, morvane::reference::processWithLibraryFunctions })
    {
        const bool library = reference == morvane::reference::processWithLibraryFunctions;
        SideBySide pair (48000.0, GetParam(), reference, library ? libraryTolerance : tolerance);
        const auto input = guitarLike (48000.0, 6.0);
        const int block = 256;
        const int blocks = (int) input.size() / block;
        for (int b = 0; b < blocks; ++b)
        {
            auto c = at (10.0 * b / (blocks - 1));
            c.character = 3.0 * std::sin (b * 0.05);
            c.feel = 0.5 + 0.5 * std::sin (b * 0.031);
            c.focus = std::sin (b * 0.017);
            c.gate = b % 200 < 100 ? 0.0 : 4.0;
            c.boost = b % 300 < 150 ? 0.0 : 12.0;
            // Tone sections ramp away from 0 dB and back, where the chain passes them by again.
            c.tiltDb = b % 90 < 45 ? 0.0 : 3.0;
            c.bass = b % 140 < 70 ? 5.0 : 6.5;
            pair.setControls (c);
            pair.run (input.data() + b * block, block);
        }
        EXPECT_EQ (pair.misses, 0) << (library ? "library functions" : "engine functions") << ": worst difference "
                                   << pair.worst;
        RecordProperty (library ? "worst_library" : "worst_engine", figure (pair.worst));
    }
}

TEST_P (Agreement, FirstSamplesAfterResetAndSilence)
{
    SideBySide pair (48000.0, GetParam());
    pair.setControls (at (10.0));
    std::vector<double> silence (4800, 0.0);
    pair.run (silence.data(), (int) silence.size());
    EXPECT_EQ (pair.misses, 0) << "worst difference " << pair.worst;

    const auto input = guitarLike (48000.0, 0.5);
    pair.fast.amp.reset();
    pair.plain.amp.reset();
    pair.run (input.data(), (int) input.size());
    pair.run (silence.data(), (int) silence.size());
    EXPECT_EQ (pair.misses, 0) << "worst difference " << pair.worst;
}

// Sections at 0 dB are passed by in the optimised chain, decided once per run of frames; what they would give
// differs from their input only in the sign of a zero. Signed zeros and the smallest numbers agree as any sample
// does; a sample too large for the chain or not finite makes the output non-finite exactly where the plain chain's
// is, so an owner that checks the output or hasFiniteState() sees it in both.
TEST_P (Agreement, SignedZerosHugeAndNonFiniteSamples)
{
    SideBySide pair (48000.0, GetParam());
    pair.setControls (at (10.0)); // the early tone sections sit at 0 dB
    std::vector<double> input (2400, -0.0);
    const auto notes = guitarLike (48000.0, 0.1);
    input.insert (input.end(), notes.begin(), notes.end());
    for (int i = 0; i < 2400; ++i)
        input.push_back (i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : -1e-300);
    const std::size_t finite = input.size();
    input.push_back (1e301);
    input.push_back (std::numeric_limits<double>::infinity());
    input.push_back (0.25);

    for (int pass = 0; pass < 2; ++pass)
    {
        int differing = 0;
        for (std::size_t i = 0; i < input.size(); ++i)
        {
            double fl = input[i], fr = -input[i];
            double pl = fl, pr = fr;
            pair.fast.amp.process (fl, fr);
            morvane::reference::process (pair.plain.amp, pl, pr);
            const bool agree =
                i < finite ? std::fabs (fl - pl) <= tolerance && std::fabs (fr - pr) <= tolerance
                           : std::isfinite (fl) == std::isfinite (pl) && std::isfinite (fr) == std::isfinite (pr);
            differing += agree ? 0 : 1;
        }
        EXPECT_EQ (differing, 0) << "pass " << pass;
        EXPECT_EQ (pair.fast.amp.hasFiniteState(), pair.plain.amp.hasFiniteState());
        pair.fast.amp.reset();
        pair.plain.amp.reset();
    }
}

TEST_P (Agreement, MonoFramesMatchTheLeftChannelAndStereoPicksUpAfterThem)
{
    // A mono layout runs the engine on one channel: the same bits as two equal channels give, and close to the plain
    // chain running both with the same sample.
    SideBySide pair (48000.0, GetParam());
    KelvoAmpOneKnob stereo;
    stereo.amp.setCodePath (GetParam());
    stereo.amp.setSampleRate (48000.0);
    pair.setControls (at (8.5));
    stereo.setControls (at (8.5));
    const auto input = guitarLike (48000.0, 2.0);
    const int half = (int) input.size() / 2;
    int differingFromStereo = 0;
    for (int i = 0; i < half; ++i)
    {
        double mono = input[(size_t) i];
        double pl = mono, pr = mono, sl = mono, sr = mono;
        pair.fast.amp.processMono (mono);
        stereo.amp.process (sl, sr);
        morvane::reference::process (pair.plain.amp, pl, pr);
        pair.worst = std::max (pair.worst, std::fabs (mono - pl));
        differingFromStereo += std::bit_cast<std::uint64_t> (mono) == std::bit_cast<std::uint64_t> (sl) ? 0 : 1;
    }
    EXPECT_EQ (differingFromStereo, 0);
    EXPECT_LE (pair.worst, tolerance);

    // Back to stereo: the right channel must carry on from the same memories as the left.
    pair.run (input.data() + half, half, 0.2);
    EXPECT_EQ (pair.misses, 0) << "worst difference " << pair.worst;
}

// The block entry points against frames one at a time, bit for bit: blocks of odd sizes across the engine's inner
// runs, controls resting long enough for the smoothed values to come to rest and moving every block, and mono,
// equal and different stereo channels in turn.
TEST_P (Agreement, BlocksGiveBitForBitWhatFramesGive)
{
    constexpr double fs = 48000.0;
    const auto input = guitarLike (fs, 1.6); // the fifth note is near silence: the gate closes and opens again
    const int frames = (int) input.size();
    const int blockSizes[] = { 1, 63, 64, 65, 256, 1000, 129 };

    KelvoAmpOneKnob byFrame;
    KelvoAmpOneKnob byBlock;
    byFrame.amp.setCodePath (GetParam());
    byBlock.amp.setCodePath (GetParam());
    byFrame.amp.setSampleRate (fs);
    byBlock.amp.setSampleRate (fs);

    struct Segment
    {
        KelvoAmpOneKnobControls controls;
        int channels; // 1 mono, 2 equal stereo, 3 different stereo
        bool moving;  // Gain moves every block
    };
    auto loud = at (10.0, 1.0);
    loud.gate = 5.0;
    loud.boost = 12.0;
    const Segment segments[] = {
        { at (5.0), 1, false }, { at (10.0), 2, false }, { at (1.0), 3, false }, { at (8.5), 1, true },
        { loud, 3, false },     { at (4.0), 2, true },   { at (3.0), 1, false }, { at (10.0, -1.0), 2, false },
        { loud, 1, false },     { at (10.0), 1, false }, { at (6.0), 3, true }
    };

    int mismatches = 0;
    std::size_t sizeIndex = 0;
    std::vector<double> fl, fr, bl, br;
    for (const auto& segment : segments)
    {
        for (int start = 0; start < frames;)
        {
            const int n = std::min (blockSizes[sizeIndex++ % std::size (blockSizes)], frames - start);
            auto c = segment.controls;
            if (segment.moving)
                c.gain = segment.controls.gain + std::sin (start * 0.001);
            byFrame.setControls (c);
            byBlock.setControls (c);

            fl.assign (input.begin() + start, input.begin() + start + n);
            fr = fl;
            if (segment.channels == 3)
                for (auto& v : fr)
                    v *= -0.7;
            bl = fl;
            br = fr;

            if (segment.channels == 1)
            {
                for (auto& v : fl)
                    byFrame.amp.processMono (v);
                byBlock.amp.processMonoBlock (bl.data(), n);
                fr = fl;
                br = bl;
            }
            else
            {
                for (int i = 0; i < n; ++i)
                    byFrame.amp.process (fl[(size_t) i], fr[(size_t) i]);
                byBlock.amp.processBlock (bl.data(), br.data(), n);
            }
            for (int i = 0; i < n; ++i)
                if (std::bit_cast<std::uint64_t> (fl[(size_t) i]) != std::bit_cast<std::uint64_t> (bl[(size_t) i]) ||
                    std::bit_cast<std::uint64_t> (fr[(size_t) i]) != std::bit_cast<std::uint64_t> (br[(size_t) i]))
                    ++mismatches;
            start += n;
        }
    }
    EXPECT_EQ (mismatches, 0);
}

} // namespace
