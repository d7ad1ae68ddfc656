// The measurements behind the tool's figures and pictures: FFT, averaged spectrum, levels.
#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

using namespace kelvo::render;

namespace
{

constexpr double pi = std::numbers::pi;

// Sample i is amplitude·sin(2π·f·i/rate), starting at phase zero; for 1000 Hz at 48000 Hz one
// period spans 48 samples.
std::vector<float> sine (double frequencyHz, double amplitude, double rate, int count)
{
    std::vector<float> samples (static_cast<size_t> (count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t> (i)] =
            static_cast<float> (amplitude * std::sin (2.0 * pi * frequencyHz * i / rate));
    return samples;
}

} // namespace

// Checks fft, which works in place, against the direct sum X[k] = Σ x[n]·e^(−2πi·kn/N) at every
// bin. The sizes are powers of two from 2 to 256, and the magnitude of the difference must stay
// within 1e-9.
TEST (RenderFft, MatchesTheDefinitionOfTheDft)
{
    for (size_t size : { 2u, 8u, 64u, 256u })
    {
        std::vector<std::complex<double>> data (size);
        for (size_t i = 0; i < size; ++i)
            data[i] = { std::sin (0.37 * static_cast<double> (i * i)) + 0.1, std::cos (1.3 * static_cast<double> (i)) };
        // A copy of the frame, since fft overwrites data with its spectrum.
        const auto input = data;
        fft (data);

        for (size_t k = 0; k < size; ++k)
        {
            std::complex<double> expected;
            for (size_t n = 0; n < size; ++n)
                expected +=
                    input[n] * std::polar (1.0, -2.0 * pi * static_cast<double> (k * n) / static_cast<double> (size));
            EXPECT_NEAR (std::abs (data[k] - expected), 0.0, 1e-9) << "size " << size << " bin " << k;
        }
    }
}

// RealFft is checked at sizes that include 12 and 1000, which are not powers of two. It must give
// size/2 + 1 bins, from 0 up to the Nyquist bin, and leave the frame in input() as it was filled.
TEST (RenderFft, RealFramesGiveTheLowerHalfOfTheDftAndStayAsTheyWere)
{
    for (int size : { 2, 12, 1000, 4096 })
    {
        RealFft transform (size);
        ASSERT_EQ (transform.size(), size);
        const auto input = transform.input();
        ASSERT_EQ (input.size(), static_cast<size_t> (size));
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = std::sin (0.37 * static_cast<double> (i * i)) + 0.1;
        // Copied before transform() so the test can check that input() is untouched and compute
        // the reference sum from the original frame.
        const std::vector<double> frame (input.begin(), input.end());

        const auto bins = transform.transform();
        ASSERT_EQ (bins.size(), static_cast<size_t> (size / 2 + 1));
        EXPECT_TRUE (std::equal (frame.begin(), frame.end(), input.begin())) << "size " << size;
        // Spot-checks about 16 bins: for 4096 the step is 2049/16 = 128, giving bins 0, 128, …,
        // 2048; for size 2 the quotient is 0, so max keeps the step at 1.
        for (size_t k = 0; k < bins.size(); k += std::max<size_t> (1, bins.size() / 16))
        {
            std::complex<double> expected;
            for (size_t n = 0; n < frame.size(); ++n)
                expected += frame[n] * std::polar (1.0, -2.0 * pi * static_cast<double> (k * n) / size);
            EXPECT_NEAR (std::abs (bins[k] - expected), 0.0, 1e-9) << "size " << size << " bin " << k;
        }
    }
}

TEST (RenderSpectrum, AFullScaleSineReadsZeroDbAtItsBin)
{
    const double rate = 48000.0;
    const int order = 12;
    const int size = 1 << order;
    const int bin = 100;
    // 100·48000/4096 = 1171.875 Hz lies exactly on bin 100, so a full-scale tone must read 0 dB
    // there within 0.05.
    const double frequency = bin * rate / size;
    // Five frames' worth of samples, so the analyser works over more than one frame.
    const auto samples = sine (frequency, 1.0, rate, 5 * size);

    SpectrumAnalyser analyser (order);
    const float* channels[] = { samples.data() };
    analyser.add (channels, 1, static_cast<int> (samples.size()));
    const auto power = analyser.powerSpectrum();
    ASSERT_EQ (power.size(), static_cast<size_t> (size / 2 + 1));
    EXPECT_NEAR (powerToDb (power[bin]), 0.0, 0.05);
    // Ten bins away, about 117 Hz, the reading must be below −80 dB.
    EXPECT_LT (powerToDb (power[bin + 10]), -80.0);

    // Channels are averaged: the same sine on two channels reads the same, half of it on one channel 6 dB less.
    const std::vector<float> silence (samples.size(), 0.0f);
    SpectrumAnalyser stereo (order);
    const float* both[] = { samples.data(), samples.data() };
    stereo.add (both, 2, static_cast<int> (samples.size()));
    EXPECT_NEAR (powerToDb (stereo.powerSpectrum()[bin]), 0.0, 0.05);
    SpectrumAnalyser oneSided (order);
    const float* left[] = { samples.data(), silence.data() };
    oneSided.add (left, 2, static_cast<int> (samples.size()));
    // −6.02 dB is 20·log10(0.5). The reading matches averaging the two channels' samples into one
    // signal of amplitude 0.5; averaging their powers would give −3.01 dB.
    EXPECT_NEAR (powerToDb (oneSided.powerSpectrum()[bin]), -6.02, 0.05);
}

// An input of 1000 samples against an 8192-sample frame (order 13).
TEST (RenderSpectrum, InputsShorterThanAFrameStillHaveASpectrum)
{
    const double rate = 48000.0;
    const auto samples = sine (1000.0, 0.5, rate, 1000);
    SpectrumAnalyser analyser (13);
    const float* channels[] = { samples.data() };
    analyser.add (channels, 1, static_cast<int> (samples.size()));
    const auto power = analyser.powerSpectrum();

    size_t loudest = 0;
    for (size_t bin = 0; bin < power.size(); ++bin)
        if (power[bin] > power[loudest])
            loudest = bin;
    // Bins are 48000/8192 ≈ 5.86 Hz apart, so 1000 Hz lies near bin 170.7; the loudest bin may be
    // up to two bins away.
    EXPECT_NEAR (static_cast<double> (loudest) * rate / 8192.0, 1000.0, 2.0 * rate / 8192.0);
    // At its level too: a window over the whole frame would all but silence the start of the frame.
    EXPECT_NEAR (powerToDb (power[loudest]), 20.0 * std::log10 (0.5), 0.5);

    // Ten samples, about a fifth of one period of 1000 Hz, must still show a peak above −40 dB.
    SpectrumAnalyser tiny (13);
    const auto few = sine (1000.0, 0.5, rate, 10);
    const float* fewChannels[] = { few.data() };
    tiny.add (fewChannels, 1, 10);
    const auto tinyPower = tiny.powerSpectrum();
    EXPECT_GT (powerToDb (*std::max_element (tinyPower.begin(), tinyPower.end())), -40.0);
}

TEST (RenderSpectrum, SmoothingKeepsAFlatSpectrumFlat)
{
    const std::vector<double> flat (4097, 1e-4);
    // Fifty points from 20 Hz to 20 kHz with a constant ratio: 20000/20 = 1000 spread over 49
    // steps makes each point 1000^(1/49) ≈ 1.151 times the one before.
    const auto frequencies = logFrequencies (20.0, 20000.0, 50);
    EXPECT_DOUBLE_EQ (frequencies.front(), 20.0);
    EXPECT_NEAR (frequencies.back(), 20000.0, 1e-9);
    for (size_t i = 1; i < frequencies.size(); ++i)
        EXPECT_NEAR (frequencies[i] / frequencies[i - 1], std::pow (1000.0, 1.0 / 49.0), 1e-12);

    // A flat power of 1e-4 reads 10·log10(1e-4) = −40 dB, so smoothing with a width argument of
    // 1/6 must leave every point there.
    for (double db : smoothedSpectrumDb (flat, 48000.0, 8192, frequencies, 1.0 / 6.0))
        EXPECT_NEAR (db, -40.0, 1e-9);
    const std::vector<double> silent (4097, 0.0);
    // All-zero power has no finite dB value, so each point must come out as the floor passed last,
    // −120.
    for (double db : smoothedSpectrumDb (silent, 48000.0, 8192, frequencies, 1.0 / 6.0, -120.0))
        EXPECT_DOUBLE_EQ (db, -120.0);
}

TEST (RenderLevels, PeakRmsAndWindowsOfASine)
{
    const double rate = 48000.0;
    // 48000 + 1200 = 49200 samples make 20.5 windows of 0.05 s (2400 samples), counted as 21.
    const auto samples = sine (1000.0, 0.5, rate, 48000 + 1200); // a partial last window
    LevelMeter meter (rate, 0.05);
    const float* channels[] = { samples.data() };
    // The input arrives in uneven pieces, one of them empty, so the meter must carry windows
    // across calls and accept a zero count.
    meter.add (channels, 1, 30000);
    meter.add (channels, 1, 0);
    const float* rest[] = { samples.data() + 30000 };
    meter.add (rest, 1, static_cast<int> (samples.size()) - 30000);
    meter.finish();

    // A peak of 0.5 is 20·log10(0.5) ≈ −6.02 dBFS; the RMS is the amplitude over √2, 0.354 or
    // about −9.03 dBFS.
    EXPECT_NEAR (meter.peakDbfs(), 20.0 * std::log10 (0.5), 0.01);
    EXPECT_NEAR (meter.rmsDbfs(), 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.01);
    EXPECT_DOUBLE_EQ (meter.windowSeconds(), 0.05);
    // The partial last window counts too, and like the others it must read the sine's RMS within
    // 0.05 dB.
    ASSERT_EQ (meter.windowRmsDb().size(), 21u);
    for (double db : meter.windowRmsDb())
        EXPECT_NEAR (db, 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.05);

    LevelMeter quiet (rate, 0.05);
    const std::vector<float> silence (4800, 0.0f);
    const float* silent[] = { silence.data() };
    quiet.add (silent, 1, 4800);
    quiet.finish();
    // Silence reads −140 dBFS for both peak and RMS, a floor in place of minus infinity.
    EXPECT_DOUBLE_EQ (quiet.peakDbfs(), -140.0);
    EXPECT_DOUBLE_EQ (quiet.rmsDbfs(), -140.0);
}

TEST (RenderAliasing, HarmonicsAgainstEverythingElse)
{
    // A tone with two harmonics and one inharmonic component 60 dB under the fundamental: the figure is the
    // harmonics' power over that component's.
    const double rate = 48000.0;
    // Eight frames of 8192 samples.
    const int count = 8 * 8192;
    std::vector<float> samples (static_cast<size_t> (count));
    // 3955.5 Hz is 3 × 1318.5 Hz, so the 0.05 component is a harmonic; 2100 Hz is not a multiple
    // of 1318.5 Hz.
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t> (i)] = static_cast<float> (0.5 * std::sin (2.0 * pi * 1318.5 * i / rate) +
                                                               0.05 * std::sin (2.0 * pi * 3955.5 * i / rate) +
                                                               0.0005 * std::sin (2.0 * pi * 2100.0 * i / rate));
    SpectrumAnalyser analyser (13);
    const float* channels[] = { samples.data() };
    analyser.add (channels, 1, count);
    const auto power = analyser.powerSpectrum();

    // Each sine's power is a²/2, and the halves cancel: (0.25 + 0.0025)/2.5e-7 = 1.01e6, about
    // 60.04 dB.
    const double expected = 10.0 * std::log10 ((0.5 * 0.5 + 0.05 * 0.05) / (0.0005 * 0.0005));
    EXPECT_NEAR (harmonicToRestDb (power, rate, 8192, 1318.5), expected, 0.5);
    // The inharmonic component as the fundamental: the tone is now what does not belong.
    EXPECT_LT (harmonicToRestDb (power, rate, 8192, 2100.0), -55.0);
}
