// The built-in test DI riff: plucked strings in tune, a deterministic riff at the promised level.
#include "PluckedRiff.h"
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

double peakOf (const std::vector<float>& samples)
{
    double peak = 0.0;
    for (float s : samples)
        peak = std::max (peak, static_cast<double> (std::abs (s)));
    return peak;
}

/** The strongest frequency of a signal within 30 % of a nominal one (the fundamental, not a louder harmonic),
    refined between bins by a parabola through the log magnitudes. */
double fundamentalHz (const std::vector<double>& signal, double sampleRateHz, double nominalHz)
{
    size_t size = 1;
    while (size < signal.size())
        size <<= 1;
    std::vector<std::complex<double>> data (size);
    for (size_t i = 0; i < signal.size(); ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * static_cast<double> (i) /
                                                  static_cast<double> (signal.size()));
        data[i] = signal[i] * hann;
    }
    fft (data);

    const double binHz = sampleRateHz / static_cast<double> (size);
    const auto first = static_cast<size_t> (0.7 * nominalHz / binHz);
    const auto last = static_cast<size_t> (1.3 * nominalHz / binHz);
    size_t best = first;
    for (size_t bin = first; bin <= last; ++bin)
        if (std::abs (data[bin]) > std::abs (data[best]))
            best = bin;
    const double a = std::log (std::abs (data[best - 1]));
    const double b = std::log (std::abs (data[best]));
    const double c = std::log (std::abs (data[best + 1]));
    const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
    return (static_cast<double> (best) + offset) * binHz;
}

} // namespace

TEST (PluckedString, SoundsAtItsPitchIncludingTheFractionOfAPeriod)
{
    // High notes have short periods: without the all-pass stage the fraction of a sample would put them
    // audibly out of tune (a 36.4-sample period rounded is 1.4 % off).
    const double rate = 48000.0;
    for (double frequency : { 82.41, 110.0, 329.63, 1318.51 })
    {
        PluckedString string (rate, frequency, 3.0, 0.7, 0.13, 1.0, 1234u);
        std::vector<double> samples (32768);
        for (auto& s : samples)
            s = string.next();
        const double found = fundamentalHz (samples, rate, frequency);
        EXPECT_NEAR (found / frequency, 1.0, 0.002) << frequency << " Hz came out at " << found << " Hz";
    }
}

TEST (PluckedString, DiesAwayAndStopsWhenReleased)
{
    const double rate = 48000.0;
    auto rmsOver = [] (PluckedString& string, int count)
    {
        double sum = 0.0;
        for (int i = 0; i < count; ++i)
        {
            const double s = string.next();
            sum += s * s;
        }
        return std::sqrt (sum / count);
    };

    PluckedString ringing (rate, 110.0, 1.0, 0.7, 0.13, 1.0, 99u);
    const double start = rmsOver (ringing, 2400);
    rmsOver (ringing, 48000 - 4800);
    const double afterOneSecond = rmsOver (ringing, 2400);
    // 60 dB per decay time; the two-point average takes a little more.
    EXPECT_LT (20.0 * std::log10 (afterOneSecond / start), -50.0);

    PluckedString released (rate, 110.0, 10.0, 0.7, 0.13, 1.0, 99u);
    const double before = rmsOver (released, 2400);
    released.release();
    rmsOver (released, 4800); // 100 ms
    const double after = rmsOver (released, 2400);
    EXPECT_LT (20.0 * std::log10 (after / before), -60.0);
}

TEST (PluckedRiff, IsTheSameEveryTimeAndPeaksAtMinusSixDbfs)
{
    const auto riff = makePluckedRiff (48000.0, 6.0);
    ASSERT_EQ (riff.size(), 288000u);
    EXPECT_EQ (riff, makePluckedRiff (48000.0, 6.0));
    EXPECT_NE (riff, makePluckedRiff (48000.0, 6.0, riffSeed + 1));

    EXPECT_NEAR (20.0 * std::log10 (peakOf (riff)), riffPeakDbfs, 0.01);
    EXPECT_TRUE (std::all_of (riff.begin(), riff.end(), [] (float s) { return std::isfinite (s); }));

    // A DI: no DC, and it ends in silence rather than a click.
    double sum = 0.0;
    for (float s : riff)
        sum += s;
    EXPECT_LT (std::abs (sum / static_cast<double> (riff.size())), 1e-3);
    EXPECT_EQ (riff.back(), 0.0f);
}

TEST (PluckedRiff, IsMostlySoundNotSilence)
{
    // Chugs, chords and a run: most 50 ms windows carry signal within 40 dB of the peak.
    const auto riff = makePluckedRiff (48000.0, 6.0);
    LevelMeter meter (48000.0, 0.05);
    const float* channels[] = { riff.data() };
    meter.add (channels, 1, static_cast<int> (riff.size()));
    meter.finish();
    const auto& windows = meter.windowRmsDb();
    const auto loud = std::count_if (windows.begin(), windows.end(), [] (double db) { return db > -46.0; });
    EXPECT_GT (static_cast<double> (loud) / static_cast<double> (windows.size()), 0.6);
}

TEST (PluckedRiff, LongerRiffsRepeatThePhraseAndOtherRatesWork)
{
    const auto shortRiff = makePluckedRiff (44100.0, 2.0);
    EXPECT_EQ (shortRiff.size(), 88200u);
    EXPECT_NEAR (20.0 * std::log10 (peakOf (shortRiff)), riffPeakDbfs, 0.01);

    const auto longRiff = makePluckedRiff (48000.0, 13.0);
    EXPECT_EQ (longRiff.size(), 624000u);
    EXPECT_NEAR (20.0 * std::log10 (peakOf (longRiff)), riffPeakDbfs, 0.01);
}
