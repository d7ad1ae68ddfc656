/*
 * Measures rendered audio: averaged power spectra, smoothed dB curves, levels over time and a
 * harmonic-to-rest ratio, all in double precision with dB floored at -140. SpectrumAnalyser
 * averages channels to mono, cuts half-overlapping Hann frames, transforms each through its own
 * RealFft and keeps a running sum of power per bin. smoothedSpectrumDb and harmonicToRestDb then
 * read that spectrum, given the same sample rate and fftSize. Every FFTW plan, here and in fft(),
 * is made and destroyed under one mutex, while executing a plan takes no lock.
 */
#include "SignalAnalysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace kelvo::render
{

namespace
{
constexpr double pi = std::numbers::pi;
constexpr double floorDbfs = -140.0;
} // namespace

// Zero, negative and anything below 1e-14 (10 * log10 = -140) read -140; a power of 0.5 reads
// about -3.01 dB.
double powerToDb (double power) noexcept
{
    return power > 0.0 ? std::max (floorDbfs, 10.0 * std::log10 (power)) : floorDbfs;
}

namespace
{

/** FFTW's planner keeps global state: plans are made and destroyed one at a time. */
std::mutex& plannerMutex()
{
    // A function-local static is built once, on first call, and that first construction is
    // thread-safe.
    static std::mutex mutex;
    return mutex;
}

} // namespace

void FftwPlanDestroyer::operator() (fftw_plan_s* doomed) const noexcept
{
    const std::scoped_lock lock (plannerMutex());
    fftw_destroy_plan (doomed);
}

void FftwFree::operator() (void* memory) const noexcept
{
    fftw_free (memory);
}

void fft (std::span<std::complex<double>> data)
{
    if (data.empty())
        return;
    // std::complex<double> is laid out as FFTW's complex, two doubles. FFTW_ESTIMATE plans without touching the data.
    auto* values = reinterpret_cast<fftw_complex*> (data.data());
    // The unique_ptr destroys the plan, under the lock again, once it has run; only planning is
    // locked, so concurrent fft() calls overlap while executing.
    std::unique_ptr<fftw_plan_s, FftwPlanDestroyer> plan;
    {
        const std::scoped_lock lock (plannerMutex());
        // Input and output are the same array, so the transform is in place.
        plan.reset (fftw_plan_dft_1d (static_cast<int> (data.size()), values, values, FFTW_FORWARD, FFTW_ESTIMATE));
    }
    fftw_execute (plan.get());
}

// A real frame of size samples gives size / 2 + 1 complex bins: 8192 samples give 4097.
RealFft::RealFft (int size)
    : frameSize (size)
    , samples (fftw_alloc_real (static_cast<size_t> (size)))
    , bins (reinterpret_cast<std::complex<double>*> (fftw_alloc_complex (static_cast<size_t> (size / 2 + 1))))
{
    // FFTW's memory comes uninitialised; zeroing makes input() start as a silent frame.
    std::fill_n (samples.get(), size, 0.0);
    const std::scoped_lock lock (plannerMutex());
    plan.reset (
        fftw_plan_dft_r2c_1d (size, samples.get(), reinterpret_cast<fftw_complex*> (bins.get()), FFTW_ESTIMATE));
}

std::span<const std::complex<double>> RealFft::transform() noexcept
{
    // The plan is bound to samples and bins, so it reads whatever input() holds now and overwrites
    // bins; the span returned stays valid until the next call.
    fftw_execute (plan.get());
    return { bins.get(), static_cast<size_t> (frameSize / 2 + 1) };
}

SpectrumAnalyser::SpectrumAnalyser (int fftOrder)
    : transform (1 << fftOrder)
{
    const size_t size = size_t{ 1 } << fftOrder;
    window.resize (size);
    // A periodic Hann (divided by size, not size - 1): window[0] is 0 and the peak of 1 sits at
    // size / 2. Its sum is exactly size / 2, 4096 for 8192.
    for (size_t i = 0; i < size; ++i)
        window[i] = 0.5 - 0.5 * std::cos (2.0 * pi * static_cast<double> (i) / static_cast<double> (size));
    for (double w : window)
        windowSum += w;
    powerSum.assign (size / 2 + 1, 0.0);
    pending.reserve (size);
}

void SpectrumAnalyser::add (const float* const* channels, int numChannels, int numSamples)
{
    const size_t size = window.size();
    // The max keeps zero channels from dividing by zero: mono is then 0.
    const double channelScale = 1.0 / static_cast<double> (std::max (1, numChannels));

    for (int i = 0; i < numSamples; ++i)
    {
        double mono = 0.0;
        for (int c = 0; c < numChannels; ++c)
            mono += channels[c][i];
        pending.push_back (mono * channelScale);

        // After the erase pending holds size / 2 samples, so each later frame completes after size
        // / 2 new ones (a hop of half a frame).
        if (pending.size() == size)
        {
            addFramePower (pending, powerSum);
            ++framesAnalysed;
            // Half overlap: keep the second half as the start of the next frame.
            pending.erase (pending.begin(), pending.begin() + static_cast<std::ptrdiff_t> (size / 2));
        }
    }
}

void SpectrumAnalyser::addFramePower (std::span<const double> frame, std::vector<double>& power) const
{
    // A full frame takes the stored window. A stream shorter than a frame gets a window of its own length (the
    // full one would all but silence samples at its start), zero-padded to the frame.
    std::vector<double> shortWindow;
    std::span<const double> frameWindow = window;
    double frameWindowSum = windowSum;
    if (frame.size() < window.size())
    {
        const auto n = static_cast<double> (frame.size());
        shortWindow.resize (frame.size());
        frameWindowSum = 0.0;
        for (size_t i = 0; i < frame.size(); ++i)
        {
            // The half-sample offset keeps both ends above zero: for n = 2 both weights are 0.5,
            // their sum 1. An empty frame leaves the sum 0, so the scale below is 0 and no power
            // is added.
            shortWindow[i] = 0.5 - 0.5 * std::cos (2.0 * pi * (static_cast<double> (i) + 0.5) / n);
            frameWindowSum += shortWindow[i];
        }
        frameWindow = shortWindow;
    }

    const auto input = transform.input();
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = i < frame.size() ? frame[i] * frameWindow[i] : 0.0;
    const auto bins = transform.transform();

    // A sine of amplitude A peaks at A * (window sum) / 2.
    const double scale = frameWindowSum > 0.0 ? 2.0 / frameWindowSum : 0.0;
    for (size_t bin = 0; bin < power.size(); ++bin)
        power[bin] += std::norm (bins[bin] * scale);
}

std::vector<double> SpectrumAnalyser::powerSpectrum() const
{
    if (framesAnalysed == 0)
    {
        // Too short for one full frame: analyse what there is, zero-padded.
        std::vector<double> power (powerSum.size(), 0.0);
        addFramePower (pending, power);
        return power;
    }

    // Once a full frame exists, only full frames count; samples still pending after the last one
    // are left out of the mean.
    std::vector<double> mean (powerSum);
    for (auto& power : mean)
        power /= static_cast<double> (framesAnalysed);
    return mean;
}

std::vector<double> logFrequencies (double lowHz, double highHz, int count)
{
    // A count below 2 still gives lowHz and highHz. From 20 to 20000 Hz with 4 points: 20, 200,
    // 2000, 20000.
    std::vector<double> frequencies (static_cast<size_t> (std::max (count, 2)));
    const double ratio = std::log (highHz / lowHz);
    for (size_t i = 0; i < frequencies.size(); ++i)
        frequencies[i] =
            lowHz * std::exp (ratio * static_cast<double> (i) / static_cast<double> (frequencies.size() - 1));
    return frequencies;
}

std::vector<double> smoothedSpectrumDb (std::span<const double> powerSpectrum, double sampleRateHz, int fftSize,
                                        std::span<const double> frequenciesHz, double bandwidthOctaves, double floorDb)
{
    const double binHz = sampleRateHz / fftSize;
    const auto lastBin = static_cast<long> (powerSpectrum.size()) - 1;
    // For a third of an octave this is 2^(1/6), about 1.122: the band runs from f / 1.122 to f *
    // 1.122.
    const double halfBand = std::exp2 (bandwidthOctaves / 2.0);

    std::vector<double> db;
    db.reserve (frequenciesHz.size());
    for (double frequency : frequenciesHz)
    {
        // Bounds round inward (ceil low, floor high) and are clamped around nearest, so at least
        // one bin is used. At 48 kHz, 8192 points (5.86 Hz bins), 1000 Hz and a third of an
        // octave: nearest 171, low 153, high 191, a mean of 39 bins.
        const auto nearest = std::clamp (std::lround (frequency / binHz), 0L, lastBin);
        const auto low = std::clamp (std::lround (std::ceil (frequency / halfBand / binHz)), 0L, nearest);
        const auto high = std::clamp (std::lround (std::floor (frequency * halfBand / binHz)), nearest, lastBin);

        double sum = 0.0;
        for (long bin = low; bin <= high; ++bin)
            sum += powerSpectrum[static_cast<size_t> (bin)];
        // The mean power over the band, then floored both at -140 and at floorDb.
        db.push_back (std::max (floorDb, powerToDb (sum / static_cast<double> (high - low + 1))));
    }
    return db;
}

LevelMeter::LevelMeter (double sampleRateHz, double windowSecondsWanted)
    : sampleRate (sampleRateHz)
    , windowSamples (std::max (1.0, std::round (windowSecondsWanted * sampleRateHz)))
{
}

void LevelMeter::add (const float* const* channels, int numChannels, int numSamples)
{
    for (int i = 0; i < numSamples; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const double sample = channels[c][i];
            peak = std::max (peak, std::abs (sample));
            windowSquares += sample * sample;
        }
        // The count is in samples, not frames, so the mean square averages over all channels.
        windowCount += numChannels;
        if (++windowFrames >= static_cast<long long> (windowSamples))
        {
            windowDb.push_back (powerToDb (windowSquares / static_cast<double> (std::max (1LL, windowCount))));
            // Closed windows move into the totals; the open one stays separate until it closes.
            totalSquares += windowSquares;
            totalCount += windowCount;
            windowSquares = 0.0;
            windowCount = 0;
            windowFrames = 0;
        }
    }
}

void LevelMeter::finish()
{
    // An empty window adds no entry, so a stream of whole windows, or a second call, adds nothing.
    if (windowFrames == 0)
        return;
    windowDb.push_back (powerToDb (windowSquares / static_cast<double> (std::max (1LL, windowCount))));
    totalSquares += windowSquares;
    totalCount += windowCount;
    windowSquares = 0.0;
    windowCount = 0;
    windowFrames = 0;
}

double LevelMeter::peakDbfs() const noexcept
{
    // Squaring turns the amplitude into power: a peak of 0.5 reads about -6.02 dBFS.
    return powerToDb (peak * peak);
}

double LevelMeter::rmsDbfs() const noexcept
{
    // The open window is included, so this holds before finish() too.
    const double squares = totalSquares + windowSquares;
    const long long count = totalCount + windowCount;
    return powerToDb (count > 0 ? squares / static_cast<double> (count) : 0.0);
}

double harmonicToRestDb (std::span<const double> powerSpectrum, double sampleRateHz, int fftSize, double fundamentalHz,
                         double halfWidthHz, double lowHz, double highHz)
{
    const double binHz = sampleRateHz / static_cast<double> (fftSize);
    double harmonics = 0.0;
    double rest = 0.0;
    for (size_t bin = 0; bin < powerSpectrum.size(); ++bin)
    {
        const double frequency = static_cast<double> (bin) * binHz;
        // Bins outside lowHz..highHz count in neither sum.
        if (frequency < lowHz || frequency > highHz)
            continue;
        // The nearest multiple, at least the fundamental itself. At 1000 Hz, a bin at 2990 Hz is
        // 10 Hz from 3000 and counts as harmonic; one at 2500 rounds to 3000, is 500 Hz off and
        // counts as rest.
        const double nearest = std::max (1.0, std::round (frequency / fundamentalHz)) * fundamentalHz;
        (std::abs (frequency - nearest) <= halfWidthHz ? harmonics : rest) += powerSpectrum[bin];
    }
    // Each side is floored before the subtraction, so an empty rest reads as -140 dB.
    return powerToDb (harmonics) - powerToDb (rest);
}

} // namespace kelvo::render
