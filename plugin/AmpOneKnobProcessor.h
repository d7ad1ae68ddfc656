#pragma once

#include "engine/Realtime.h"
#include "oneknob/KelvoAmpOneKnob.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** One factory program: static texts and the control values in the front end's units. */
struct KelvoAmpOneKnobPreset
{
    const char* name;
    const char* description;
    morvane::KelvoAmpOneKnobControls controls;
};

/** The plug-in's audio processor: eleven parameters read once per block into the one-knob front end, which runs
    the amp engine per sample frame in double precision. Buses "Input" and "Output": mono, stereo or mono in and
    stereo out. Twelve factory programs; the state is the parameter tree as XML. */
class AmpOneKnobProcessor : public juce::AudioProcessor
{
public:
    /** Builds the programs, starts the engine at 44100 Hz with neutral controls, then creates the parameters at
        their defaults (the values of program 0). */
    AmpOneKnobProcessor();
    ~AmpOneKnobProcessor() override = default;

    const juce::String getName() const override;

    /** Sets the engine's rate (a rate that is not finite and positive keeps the previous one), re-applies the
        stored controls, applies the current parameters and clears the engine's signal memories. */
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    /** Updates the controls from the parameters, then runs the engine on every frame of channels 0 and 1
        (a mono input feeds both engine channels); output channels beyond the second are cleared. MIDI is left
        as it came. Channels are taken from the layout but never beyond those the buffer holds. A non-finite input
        sample passes through; when it has left the engine's memories non-finite, they are cleared at the end of the
        block, so the next block is clean again. Never blocks: no allocation, lock or system call. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) KELVO_NONBLOCKING override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    /** The framework's generic parameter editor. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;

    /** Sets all eleven parameters from program index (0..11), notifying the host of each; other indices are
        ignored. */
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** Writes the parameter tree as single-line XML in the framework's binary wrapper. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Restores the parameters from a block written by getStateInformation (savedstate::read reads it with expat,
        savedstate::matchToParameters readies the tree). Blocks that do not hold well-formed XML under this plug-in's
        root tag (letter case aside) are ignored, and so are blocks with a document type declaration or with elements
        nested deeper than maxStateNesting: the parameters keep their values. A parameter the block does not name
        keeps its value; one whose child has no "value" goes to its default; a "value" that reads as NaN counts as 0,
        as text that is not a number does; an exponent too long for the framework's number reader is cut to one that
        reads as the same infinity or zero. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Mono/mono, stereo/stereo and mono in with stereo out. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The parameters' current values in the front end's units: character (v - 5) * 0.6, focus v / 100,
        boost v * 4, feel v / 10, the rest as they are; tilt and stage gain tilt stay 0. */
    morvane::KelvoAmpOneKnobControls readControls() const;

    /** The deepest element nesting a saved state may have (the plug-in writes two levels). */
    static constexpr int maxStateNesting = 64;

private:
    std::vector<KelvoAmpOneKnobPreset> programs;
    std::atomic<std::int32_t> currentProgram{ 0 }; ///< hosts may choose a program on one thread and ask on another
    morvane::KelvoAmpOneKnob oneKnob;
    /** True while the engine's two channels hold the same memories: since it last started from cleared memories,
        every stereo block had two equal channels (a mono source on a stereo track). Audio thread only. */
    bool channelsInStep = true;
    juce::AudioProcessorValueTreeState parameters;

    juce::RangedAudioParameter* inputParameter = nullptr;
    juce::RangedAudioParameter* boostParameter = nullptr;
    juce::RangedAudioParameter* gainParameter = nullptr;
    juce::RangedAudioParameter* characterParameter = nullptr;
    juce::RangedAudioParameter* focusParameter = nullptr;
    juce::RangedAudioParameter* feelParameter = nullptr;
    juce::RangedAudioParameter* gateParameter = nullptr;
    juce::RangedAudioParameter* bassParameter = nullptr;
    juce::RangedAudioParameter* midParameter = nullptr;
    juce::RangedAudioParameter* trebleParameter = nullptr;
    juce::RangedAudioParameter* volumeParameter = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AmpOneKnobProcessor)
};
