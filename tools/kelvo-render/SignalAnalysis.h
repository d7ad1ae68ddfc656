#pragma once

#include <complex>
#include <span>
#include <vector>

namespace kelvo::render
{

/** In-place radix-2 FFT (forward, no scaling). The size must be a power of two. */
void fft (std::span<std::complex<double>> data) noexcept;

/** The averaged spectrum of a stream: Hann-windowed frames with half overlap, channels averaged to mono. Magnitudes
    are scaled so that a sine of amplitude 1 reads 1 (0 dB) at its bin. */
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
    void analyseFrame (std::span<const double> frame);

    std::vector<double> window;
    std::vector<double> pending; ///< samples not yet in a full frame (up to one frame)
    std::vector<double> powerSum;
    std::vector<std::complex<double>> scratch;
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
