#pragma once

#include <complex>
#include <memory>
#include <span>
#include <vector>

struct fftw_plan_s; // FFTW's plan (fftw3.h); FFTW stays out of this header

namespace kelvo::render
{

/** FFTW's clean-up, for unique_ptr: a plan destroyed (under the planner's mutex), memory from fftw_malloc freed. */
struct FftwPlanDestroyer
{
    void operator() (fftw_plan_s* plan) const noexcept;
};
struct FftwFree
{
    void operator() (void* memory) const noexcept;
};

/** In-place FFT (forward, no scaling) of any size, through FFTW. It plans for this one call: for one-off transforms;
    frames of one size, again and again, go through a RealFft. */
void fft (std::span<std::complex<double>> data);

/** The forward FFT (no scaling) of real frames of one size, through FFTW in double precision. The plan is made once,
    here, with FFTW_ESTIMATE (no trial runs: the same plan on every run). FFTW's planner is not thread-safe, so making
    and destroying plans, here and in fft(), goes through one mutex; transforms of different RealFft objects may run
    at the same time. */
class RealFft
{
public:
    /** Frames of size samples, at least 1. */
    explicit RealFft (int size);

    int size() const noexcept { return frameSize; }

    /** The frame transform() reads: size() samples. */
    std::span<double> input() noexcept { return { samples.get(), static_cast<size_t> (frameSize) }; }

    /** Transforms input() (left as it is) into bins 0..size()/2. */
    std::span<const std::complex<double>> transform() noexcept;

private:
    int frameSize;
    // FFTW's own allocations: aligned as its vector code wants them.
    std::unique_ptr<double[], FftwFree> samples;
    std::unique_ptr<std::complex<double>[], FftwFree> bins;
    std::unique_ptr<fftw_plan_s, FftwPlanDestroyer> plan;
};

/** The averaged spectrum of a stream: Hann-windowed frames with half overlap, channels averaged to mono. Magnitudes
    are scaled so that a sine of amplitude 1 reads 1 (0 dB) at its bin. For one thread at a time: powerSpectrum() may
    run the transform too. */
class SpectrumAnalyser
{
public:
    /** Frames of 2^fftOrder samples. */
    explicit SpectrumAnalyser (int fftOrder = 13);

    /** Adds numSamples frames of numChannels channels. */
    void add (const float* const* channels, int numChannels, int numSamples);

    /** The mean power per bin, bins 0..fftSize/2. A stream shorter than one frame is analysed as one frame of
        its own length, zero-padded. */
    std::vector<double> powerSpectrum() const;

    int fftSize() const noexcept { return static_cast<int> (window.size()); }

private:
    /** Adds the power per bin of one frame (a full one, or a shorter one zero-padded) to power. */
    void addFramePower (std::span<const double> frame, std::vector<double>& power) const;

    std::vector<double> window;
    std::vector<double> pending; ///< samples not yet in a full frame (up to one frame)
    std::vector<double> powerSum;
    mutable RealFft transform; ///< the analyser's own buffers and plan
    long long framesAnalysed = 0;
    double windowSum = 0.0;
};

/** Frequencies spaced evenly on a log scale, lowHz and highHz included. */
std::vector<double> logFrequencies (double lowHz, double highHz, int count);

/** The spectrum in dB at each frequency: the mean power of the bins within bandwidthOctaves around it (at least the
    nearest bin), floored at floorDb. */
std::vector<double> smoothedSpectrumDb (std::span<const double> powerSpectrum, double sampleRateHz, int fftSize,
                                        std::span<const double> frequenciesHz, double bandwidthOctaves,
                                        double floorDb = -140.0);

/** Level over time (RMS per window, channels together) plus the whole stream's peak and RMS. */
class LevelMeter
{
public:
    LevelMeter (double sampleRateHz, double windowSeconds);

    /** Adds numSamples frames of numChannels channels. */
    void add (const float* const* channels, int numChannels, int numSamples);

    /** Closes a partly filled last window. Call once at the end. */
    void finish();

    /** RMS per window in dBFS (floored at -140). */
    const std::vector<double>& windowRmsDb() const noexcept { return windowDb; }
    double windowSeconds() const noexcept { return windowSamples / sampleRate; }

    /** Largest absolute sample, dBFS (-140 for silence). */
    double peakDbfs() const noexcept;

    /** RMS over every sample of every channel, dBFS (-140 for silence). */
    double rmsDbfs() const noexcept;

private:
    double sampleRate;
    double windowSamples;
    double windowSquares = 0.0;
    long long windowCount = 0; ///< samples (frames x channels) in the current window
    long long windowFrames = 0;
    std::vector<double> windowDb;
    double peak = 0.0;
    double totalSquares = 0.0;
    long long totalCount = 0;
};

/** How far the harmonics of a tone stand above everything else, in dB: the power in the bins near each multiple of
    the fundamental (within halfWidthHz) against the power of all other bins, both counted from lowHz to highHz. For
    a sine through a distortion that is the aliasing figure: what folds back from above half the sample rate lands
    between the harmonics (with the hum, the noise and any other junk). */
double harmonicToRestDb (std::span<const double> powerSpectrum, double sampleRateHz, int fftSize, double fundamentalHz,
                         double halfWidthHz = 60.0, double lowHz = 20.0, double highHz = 20000.0);

/** Power or mean-square ratio to dB, floored at -140. */
double powerToDb (double power) noexcept;

} // namespace kelvo::render
