#pragma once

#include "RenderOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::render
{

/** The plug-in as a DAW sees it: the built VST 3 bundle loaded through JUCE's VST 3 hosting, its eleven parameters
    found by ID and driven with normalised values, programs chosen through the host's program interface and state
    moved as VST 3 preset data. Runs on the message thread (the main thread of the tool). */
class HostedAmp
{
public:
    /** Loads the bundle; on failure returns null and fills error. */
    static std::unique_ptr<HostedAmp> load (const juce::File& bundle, std::string& error);

    ~HostedAmp();

    /** The plug-in's name and version as its factory reports them. */
    std::string description() const;

    /** The names of the plug-in's programs, in index order. */
    std::vector<std::string> programNames() const;

    /** Sets the buses (1 or 2 channels in, 1 or 2 out), the rate and the largest block, and activates the plug-in for
        offline processing. On failure returns false and fills error. */
    bool prepare (double sampleRateHz, int blockSize, int inputChannels, int outputChannels, std::string& error);

    /** Loads VST 3 preset data (a .vstpreset file's bytes); false when the plug-in refuses it. */
    bool loadState (const juce::MemoryBlock& preset);

    /** The plug-in's state as VST 3 preset data. */
    juce::MemoryBlock saveState() const;

    /** Asks the plug-in for program index (through the host's program parameter). */
    void selectProgram (int index);

    /** Sets a parameter to a plain value of its range; the plug-in hears it at the start of the next block. */
    void setParameter (const ParameterInfo& info, double plainValue);

    /** The plug-in's own text for a normalised value of a parameter, e.g. "7.50". */
    std::string parameterText (const ParameterInfo& info, double normalisedValue) const;

    /** The label the plug-in gives a parameter ("dB", "%" or empty). */
    std::string parameterLabel (const ParameterInfo& info) const;

    /** Hands every pending program and parameter change to the plug-in with a block of silence. */
    void deliverChanges();

    /** Delivers pending changes, then starts the plug-in afresh (deactivate, activate) so a render begins from a
        clean amp whose controls have settled. */
    void settle();

    /** Processes one block in place: the buffer has max(in, out) channels and at most the prepared block size. */
    void process (juce::AudioBuffer<float>& buffer);

    /** The delay the plug-in reports, in samples at its prepared rate. */
    int latencySamples() const noexcept;

    int inputChannels() const noexcept { return numInputs; }
    int outputChannels() const noexcept { return numOutputs; }

private:
    HostedAmp() = default;
    juce::AudioProcessorParameter* parameterFor (const ParameterInfo& info) const;

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::array<juce::AudioProcessorParameter*, morvane::kelvoAmpParameterTable.size()> parameters{};
    juce::AudioBuffer<float> silence;
    juce::MidiBuffer midi;
    double sampleRate = 48000.0;
    int maxBlock = 512;
    int numInputs = 2;
    int numOutputs = 2;
};

} // namespace kelvo::render
