#include "oneknob/KelvoAmpOneKnob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace morvane
{
namespace
{

constexpr double sampleRate = 48000.0;

/** A few seconds of plucked strings: each note a stack of harmonics falling off as 1/k, the upper ones dying
    faster, replucked every half second on a new string so that notes overlap as they ring, peaking near
    -10 dBFS like a guitar DI. */
std::vector<double> pluckedStrings (double seconds)
{
    constexpr double notesHz[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63 };
    constexpr double noteSpacingSeconds = 0.5;
    constexpr double decaySeconds = 0.8;
    constexpr int harmonics = 12;

    const auto length = (std::size_t) (seconds * sampleRate);
    std::vector<double> signal (length, 0.0);
    for (std::size_t note = 0; note * noteSpacingSeconds < seconds; ++note)
    {
        const double f0 = notesHz[note % std::size (notesHz)];
        const auto start = (std::size_t) (note * noteSpacingSeconds * sampleRate);
        for (std::size_t i = start; i < length; ++i)
        {
            const double t = (double) (i - start) / sampleRate;
            double x = 0.0;
            for (int k = 1; k <= harmonics && k * f0 < 0.45 * sampleRate; ++k)
                x += std::sin (2.0 * std::numbers::pi * k * f0 * t + 0.7 * k) / k *
                     std::exp (-t * (1.0 + 0.4 * k) / decaySeconds);
            signal[i] += x;
        }
    }

    double peak = 0.0;
    for (const double x : signal)
        peak = std::max (peak, std::abs (x));
    for (double& x : signal)
        x *= 0.3 / peak;
    return signal;
}

const std::vector<double>& testSignal()
{
    static const std::vector<double> signal = pluckedStrings (3.0);
    return signal;
}

double toDb (double gain)
{
    return 20.0 * std::log10 (gain);
}

// Gain swept from 0 to 10 in small steps, one short block each, the way a host automates the knob while the
// guitar plays: the engine glides through every voicing without blowing up.
TEST (KelvoAmpOneKnobSweep, GainSweepThroughTheEngineStaysFinite)
{
    constexpr int blockSamples = 256;
    const std::vector<double>& input = testSignal();

    KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (sampleRate);
    oneKnob.setControls ({ .gain = 0.0 });
    oneKnob.amp.reset();

    std::size_t position = 0;
    double peak = 0.0;
    for (int step = 0; step <= 200; ++step)
    {
        const double gain = step * 0.05;
        oneKnob.setControls ({ .gain = gain });
        for (int i = 0; i < blockSamples; ++i)
        {
            double left = input[position];
            double right = left;
            position = (position + 1) % input.size();
            oneKnob.amp.process (left, right);
            ASSERT_TRUE (std::isfinite (left) && std::isfinite (right)) << "gain " << gain << " sample " << i;
            peak = std::max ({ peak, std::abs (left), std::abs (right) });
        }
    }
    std::printf ("[          ] sweep peak %.2f dBFS\n", toDb (peak));
}

// With auto-level on, the nine voicings of the path should play at comparable loudness: the knob changes the
// sound, not mainly the volume.
TEST (KelvoAmpOneKnobSweep, AnchorsPlayAtComparableLevels)
{
    const std::vector<double>& input = testSignal();
    const auto settleSamples = (std::size_t) (0.5 * sampleRate);

    double inputSquares = 0.0;
    for (std::size_t i = settleSamples; i < input.size(); ++i)
        inputSquares += input[i] * input[i];
    const double inputDb = toDb (std::sqrt (inputSquares / (double) (input.size() - settleSamples)));
    std::printf ("[          ] input      %7.2f dB RMS\n", inputDb);

    double lowestDb = 1000.0;
    double highestDb = -1000.0;
    for (const KelvoAmpAnchor& anchor : kelvoAmpPath())
    {
        KelvoAmpOneKnob oneKnob;
        oneKnob.amp.setSampleRate (sampleRate);
        oneKnob.setControls ({ .gain = anchor.position });
        oneKnob.amp.reset();

        double squares = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i)
        {
            double left = input[i];
            double right = left;
            oneKnob.amp.process (left, right);
            ASSERT_TRUE (std::isfinite (left)) << anchor.name;
            if (i >= settleSamples)
                squares += left * left;
        }
        const double levelDb = toDb (std::sqrt (squares / (double) (input.size() - settleSamples)));
        std::printf ("[          ] %-16s %7.2f dB RMS\n", anchor.name, levelDb);
        lowestDb = std::min (lowestDb, levelDb);
        highestDb = std::max (highestDb, levelDb);
    }

    // Measured: the clean end plays at the input level and the driven voicings some 8 to 9 dB above it. The
    // bounds leave room for voicing changes while catching a voicing that drops out or blows up.
    EXPECT_LT (highestDb - lowestDb, 15.0);
    EXPECT_GT (lowestDb, inputDb - 10.0);
    EXPECT_LT (highestDb, inputDb + 20.0);
}

} // namespace
} // namespace morvane
