#include "AmpOneKnobProcessor.h"
#include "SavedState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace
{

/** The value-tree type, also the root tag of the saved state. */
constexpr const char* stateType = "KelvoAmpOneKnob";

/** The saved state's root attribute holding the current program. */
const juce::Identifier programAttribute{ "program" };

/** How often the message thread looks whether restored values can be sent (see setCurrentProgram). */
constexpr int restoredValuesPollMs = 20;

/** Every parameter's version hint. */
constexpr int parameterVersionHint = 1;

/** One linear float parameter with the given range, step, default and unit label (null or empty: none). */
std::unique_ptr<juce::RangedAudioParameter> number (const juce::String& id, const juce::String& name, float minimum,
                                                    float maximum, float step, double defaultValue, const char* label)
{
    const auto labelText = label != nullptr ? juce::String::fromUTF8 (label) : juce::String();
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID{ id, parameterVersionHint }, name, juce::NormalisableRange<float> (minimum, maximum, step),
        static_cast<float> (defaultValue), juce::AudioParameterFloatAttributes().withLabel (labelText));
}

/** The parameters of the table, in its order. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& p : morvane::kelvoAmpParameters())
        layout.add (number (p.id, p.name, p.minimum, p.maximum, p.step, p.defaultValue, p.unit));
    return layout;
}

/** The normalised value that program controls give the parameter of entry. */
float programValue (const juce::RangedAudioParameter& parameter, const morvane::KelvoAmpParameter& entry,
                    const morvane::KelvoAmpOneKnobControls& controls)
{
    return parameter.convertTo0to1 (static_cast<float> (entry.plainFrom (controls)));
}

/** The program a saved state's root names: its "program" attribute as plain digits, below count; -1 when there is
    no such attribute (states of earlier versions) or it names no program. */
int savedProgram (const juce::ValueTree& root, int count)
{
    const auto text = root.getProperty (programAttribute).toString();
    if (text.isEmpty() || text.length() > 9 || !text.containsOnly ("0123456789"))
        return -1;

    const int index = text.getIntValue();
    return index < count ? index : -1;
}

} // namespace

//==============================================================================
AmpOneKnobProcessor::AmpOneKnobProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , programs (morvane::kelvoAmpOneKnobPrograms())
    , parameters (*this, nullptr, stateType, createParameterLayout()) // the runner has started the engine by now
{
    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
        controlParameters[i] = parameters.getParameter (table[i].id);
}

AmpOneKnobProcessor::~AmpOneKnobProcessor()
{
    stopTimer();
}

const juce::String AmpOneKnobProcessor::getName() const
{
    return "Kelvo Amp One Knob";
}

void AmpOneKnobProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    juce::ignoreUnused (samplesPerBlock);

    // Held program values must not undo a restored state at the host (see setCurrentProgram): its values follow.
    if (const int program = programReplacedByState.exchange (-1); program >= 0)
        reportRestoredValues (program);

    // The engine starts on the parameters in force, with nothing gliding from the controls it last ran.
    runner.prepare (sampleRate, readControls());
}

void AmpOneKnobProcessor::releaseResources() {}

void AmpOneKnobProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) KELVO_NONBLOCKING
{
    juce::ignoreUnused (midi);

    if (programReplacedByState.load (std::memory_order_relaxed) >= 0)
        blocksAfterRestore.fetch_add (1, std::memory_order_relaxed);

    // The layout says how many channels there are, but a host may hand over a buffer with fewer.
    const int numChannels = buffer.getNumChannels();
    const int numOut = std::min (getTotalNumOutputChannels(), numChannels);
    const int numIn = std::min (getTotalNumInputChannels(), numChannels);
    runner.process (buffer.getArrayOfReadPointers(), buffer.getArrayOfWritePointers(), numIn, numOut,
                    buffer.getNumSamples(), readControls());
}

double AmpOneKnobProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool AmpOneKnobProcessor::acceptsMidi() const
{
    return false;
}

bool AmpOneKnobProcessor::producesMidi() const
{
    return false;
}

bool AmpOneKnobProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* AmpOneKnobProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

bool AmpOneKnobProcessor::hasEditor() const
{
    return true;
}

//==============================================================================
int AmpOneKnobProcessor::getNumPrograms()
{
    return static_cast<int> (programs.size());
}

int AmpOneKnobProcessor::getCurrentProgram()
{
    return currentProgram.load (std::memory_order_relaxed);
}

void AmpOneKnobProcessor::setCurrentProgram (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return;

    currentProgram.store (index, std::memory_order_relaxed);
    const auto& controls = programs[static_cast<size_t> (index)].controls;

    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
        controlParameters[i]->setValueNotifyingHost (programValue (*controlParameters[i], table[i], controls));

    reportedProgram.store (index);
}

void AmpOneKnobProcessor::reportRestoredValues (int program)
{
    const auto& controls = programs[static_cast<size_t> (program)].controls;
    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
    {
        auto* parameter = controlParameters[i];
        const auto fromProgram = programValue (*parameter, table[i], controls);
        const auto restored = restoredValues[i].load();
        if (restored == fromProgram)
            continue; // the held value is the right one

        const auto current = parameter->getValue();
        parameter->setValueNotifyingHost (current == fromProgram ? restored : current);
    }
}

const juce::String AmpOneKnobProcessor::getProgramName (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return {};

    return juce::String::fromUTF8 (programs[static_cast<size_t> (index)].name);
}

void AmpOneKnobProcessor::changeProgramName (int index, const juce::String& newName)
{
    juce::ignoreUnused (index, newName);
}

//==============================================================================
void AmpOneKnobProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
    {
        xml->setAttribute (programAttribute, getCurrentProgram());
        copyXmlToBinary (*xml, destData);
    }
}

void AmpOneKnobProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // The root tag is compared with the constant type rather than the live tree, which another thread may be
    // replacing at this moment; the two differ at most in letter case.
    auto tree = savedstate::read (data, sizeInBytes, stateType, maxStateNesting);
    if (!tree.isValid())
        return;

    savedstate::matchToParameters (tree, getParameters());
    parameters.replaceState (tree);

    if (const int program = savedProgram (tree, getNumPrograms()); program >= 0)
        currentProgram.store (program, std::memory_order_relaxed);

    // Values that a program change reported before this restore may reach the host after it (see
    // setCurrentProgram); the restored ones follow them.
    if (const int program = reportedProgram.exchange (-1); program >= 0)
    {
        for (size_t i = 0; i < controlParameters.size(); ++i)
            restoredValues[i].store (controlParameters[i]->getValue());
        blocksAfterRestore.store (0);
        programReplacedByState.store (program);
        startTimer (restoredValuesPollMs);
    }
}

void AmpOneKnobProcessor::timerCallback()
{
    // Sent by prepareToPlay already, or not yet due: the host's second block starts after the first one's process
    // call, which carried the held values, has ended.
    if (programReplacedByState.load() >= 0 && blocksAfterRestore.load() < 2)
        return;

    stopTimer();
    if (const int program = programReplacedByState.exchange (-1); program >= 0)
        reportRestoredValues (program);
}

bool AmpOneKnobProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return in == out || in == juce::AudioChannelSet::mono();
}

morvane::KelvoAmpOneKnobControls AmpOneKnobProcessor::readControls() const
{
    // The plain value as the processor sees it: the normalised value mapped and snapped to the step.
    auto plain = [] (const juce::RangedAudioParameter* p)
    { return static_cast<double> (p->convertFrom0to1 (p->getValue())); };

    morvane::KelvoAmpOneKnobControls controls; // tilt and stage gain tilt: 0
    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
        controls.*table[i].control = table[i].toControl (plain (controlParameters[i]));
    return controls;
}

//==============================================================================
/** JUCE's plug-in clients create the processor through this. */
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AmpOneKnobProcessor();
}
