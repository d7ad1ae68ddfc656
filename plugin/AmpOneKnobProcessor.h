#pragma once

#include "engine/Realtime.h"
#include "oneknob/KelvoAmpOneKnob.h"
#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"
#include "oneknob/KelvoAmpOneKnobRunner.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

/** The plug-in's audio processor: eleven parameters read once per block into the one-knob front end, which runs
    the amp engine per sample frame in double precision. Buses "Input" and "Output": mono, stereo or mono in and
    stereo out. Twelve factory programs; the state is the parameter tree as XML. */
class AmpOneKnobProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    /** Builds the programs, starts the engine at 44100 Hz with neutral controls, then creates the parameters at
        their defaults (the values of program 0). */
    AmpOneKnobProcessor();
    ~AmpOneKnobProcessor() override;

    const juce::String getName() const override;

    /** Sets the engine's rate (a rate that is not finite and positive keeps the previous one) and starts it on the
        current parameters with cleared signal memories: the sound starts on the controls in force, with no glide
        from the controls the engine last ran. After a state restored over a program change, first reports to the
        host each parameter whose restored value differs from the program's (see setCurrentProgram). */
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    /** Updates the controls from the parameters (the first block after prepareToPlay starts on them without a
        glide, as prepareToPlay does), then runs the engine on every frame of channels 0 and 1
        (a mono input feeds both engine channels); output channels beyond the second are cleared. MIDI is left
        as it came. Channels are taken from the layout but never beyond those the buffer holds. A non-finite input
        sample passes through; when it has left the engine's memories non-finite, or an absurd finite one has driven
        its detectors beyond any real signal's level, they are cleared at the end of the block, so the next block is
        clean again. Never blocks: no allocation, lock or system call. */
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
        ignored. The VST 3 wrapper holds notifications made outside its message thread until the host's next
        process call, and reports nothing during a state restore: so when a state is restored before that call
        (a host reopening a project selects the saved program, then restores the state), the program's values
        would reach the host after the restored ones and replace them. So the restored values that differ from the
        program's are sent after them: by the next prepareToPlay, or, when the host processes without preparing
        again (Ardour 7 restores an active plug-in), from the message thread once two blocks have been processed;
        a restored value that the program's has replaced in the meantime (the host sent it back) is restored again. */
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** Writes the parameter tree as single-line XML in the framework's binary wrapper; the root element carries the
        current program in its "program" attribute. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Restores the parameters from a block written by getStateInformation (savedstate::read reads it with expat,
        savedstate::matchToParameters readies the tree). Blocks that do not hold well-formed XML under this plug-in's
        root tag (letter case aside) are ignored, and so are blocks with a document type declaration or with elements
        nested deeper than maxStateNesting: the parameters keep their values. A parameter the block does not name
        keeps its value; one whose child has no "value" goes to its default; a "value" that reads as NaN counts as 0,
        as text that is not a number does; an exponent too long for the framework's number reader is cut to one that
        reads as the same infinity or zero. A "program" attribute of the root naming a program (plain digits) makes it
        the current program; without one (blocks of earlier versions) the current program stays. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Mono/mono, stereo/stereo and mono in with stereo out. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The parameters' current values in the front end's units, each scaled as its entry of the parameter table
        says; tilt and stage gain tilt stay 0. */
    morvane::KelvoAmpOneKnobControls readControls() const;

    /** The deepest element nesting a saved state may have (the plug-in writes two levels). */
    static constexpr int maxStateNesting = 64;

private:
    /** Reports to the host each parameter whose restored value differs from program index's: with its current
        value, or, when the program's value has come back from the host since the restore, with the restored one. */
    void reportRestoredValues (int program);

    /** Message thread: sends the restored values (see setCurrentProgram) once two blocks have been processed since
        the restore; the first block's process call carried the held program values to the host. */
    void timerCallback() override;

    std::vector<morvane::KelvoAmpOneKnobPreset> programs;
    std::atomic<std::int32_t> currentProgram{ 0 }; ///< hosts may choose a program on one thread and ask on another
    /** The program whose values setCurrentProgram reported last, or -1: they may still be on their way to the host. */
    std::atomic<std::int32_t> reportedProgram{ -1 };
    /** A program whose reported values a restored state has replaced since, or -1: prepareToPlay or the message
        thread reports the restored values that differ from the program's. */
    std::atomic<std::int32_t> programReplacedByState{ -1 };
    /** Blocks processed while programReplacedByState is set. */
    std::atomic<std::int32_t> blocksAfterRestore{ 0 };
    /** The front end and its engine, and what a block does with them (the same for every format). Audio thread only,
        apart from prepareToPlay. */
    morvane::KelvoAmpOneKnobRunner runner;
    juce::AudioProcessorValueTreeState parameters;

    /** The parameters in the table's order, found once by ID. */
    std::array<juce::RangedAudioParameter*, morvane::kelvoAmpParameterTable.size()> controlParameters{};

    /** The normalised values the last restore over a program left, in the table's order (see setCurrentProgram). */
    std::array<std::atomic<float>, morvane::kelvoAmpParameterTable.size()> restoredValues{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AmpOneKnobProcessor)
};
