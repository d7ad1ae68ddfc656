#pragma once

#include "RenderOptions.h"

#include <juce_graphics/juce_graphics.h>

#include <span>
#include <string>
#include <vector>

namespace kelvo::render
{

/** What one render looked like: spectra, levels over time and the figures printed for it. */
struct RenderAnalysis
{
    std::string title; ///< e.g. "7 JCM800" or "Default + gain=7.5"
    int programIndex = -1;
    double sampleRateHz = 48000.0;
    int fftSize = 0;
    std::vector<double> inputPower; ///< mean power per FFT bin
    std::vector<double> outputPower;
    std::vector<double> inputLevelDb; ///< RMS per window, dBFS
    std::vector<double> outputLevelDb;
    double levelWindowSeconds = 0.05;
    double inputPeakDbfs = -140.0;
    double inputRmsDbfs = -140.0;
    double outputPeakDbfs = -140.0;
    double outputRmsDbfs = -140.0;
    double seconds = 0.0;
    double realTimeFactor = 0.0; ///< audio time / processing time: how many times faster than real time
    std::vector<ParameterAutomation> automations; ///< drawn over the level, each on its parameter's own range
};

/** The picture of one render: input and output spectra on a log frequency axis above their levels over time, with
    the curve of every automated parameter over the level (from its minimum at the bottom to its maximum at the top).
    subtitle names the input. */
juce::Image drawRenderPlot (const RenderAnalysis& render, const std::string& subtitle);

/** One sheet comparing renders of the same input (the programs): a panel per render with its spectrum against the
    input's, its level over time and its figures, all on the same scales; below them one chart of every output
    spectrum level-matched (each less its own RMS level). */
juce::Image drawProgramSheet (std::span<const RenderAnalysis> renders, const std::string& subtitle);

/** Writes an image as PNG through a temporary file beside the target; on failure fills error. */
bool writePng (const juce::Image& image, const juce::File& file, std::string& error);

} // namespace kelvo::render
