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

/** The engine's rate until the host prepares the processor. */
constexpr double initialSampleRateHz = 44100.0;

/** Every parameter's version hint. */
constexpr int parameterVersionHint = 1;

/** Character moves the tone voicing by up to three path positions either way: (v - 5) * 0.6. */
constexpr double characterCentre = 5.0;
constexpr double characterPositionsPerStep = 0.6;
/** Focus is shown in percent. */
constexpr double focusPercent = 100.0;
/** Boost 0..10 on the knob is 0..40 dB of clean boost. */
constexpr double boostDbPerStep = 4.0;
/** Feel 0..10 on the knob is 0..1 for the front end. */
constexpr double feelSteps = 10.0;

/** One linear float parameter with the given range, step, default and unit label (null or empty: none). */
std::unique_ptr<juce::RangedAudioParameter> number (const juce::String& id, const juce::String& name, float minimum,
                                                    float maximum, float step, double defaultValue, const char* label)
{
    const auto labelText = label != nullptr ? juce::String::fromUTF8 (label) : juce::String();
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID{ id, parameterVersionHint }, name, juce::NormalisableRange<float> (minimum, maximum, step),
        static_cast<float> (defaultValue), juce::AudioParameterFloatAttributes().withLabel (labelText));
}

/** The eleven parameters in their index order. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    constexpr float tenthDb = 0.1f;
    constexpr float hundredth = 0.01f;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (number ("input", "Input", -24.0f, 24.0f, tenthDb, 0.0, "dB"));
    layout.add (number ("boost", "Boost", 0.0f, 10.0f, hundredth, 0.0, nullptr));
    layout.add (number ("gain", "Gain", 0.0f, 10.0f, hundredth, 5.0, nullptr));
    layout.add (number ("character", "Character", 0.0f, 10.0f, hundredth, 5.0, nullptr));
    layout.add (number ("focus", "Focus", -100.0f, 100.0f, 1.0f, 0.0, "%"));
    layout.add (number ("feel", "Feel", 0.0f, 10.0f, hundredth, 0.0, nullptr));
    layout.add (number ("bass", "Bass", 0.0f, 10.0f, hundredth, 5.0, nullptr));
    layout.add (number ("mid", "Mid", 0.0f, 10.0f, hundredth, 5.0, nullptr));
    layout.add (number ("treble", "Treble", 0.0f, 10.0f, hundredth, 5.0, nullptr));
    layout.add (number ("gate", "Gate", 0.0f, 10.0f, hundredth, 0.0, nullptr));
    layout.add (number ("volume", "Volume", -24.0f, 12.0f, tenthDb, 0.0, "dB"));
    return layout;
}

/** Default, one program per anchor of the gain path, then two approximations of off-path voicings made with
    Focus. Everything not set here stays neutral (tone knobs at noon, no boost, feel or gate). */
std::vector<KelvoAmpOneKnobPreset> createPrograms()
{
    std::vector<KelvoAmpOneKnobPreset> list;
    const auto& path = morvane::kelvoAmpPath();
    list.reserve (path.size() + 3);

    auto program = [&list] (const char* name, const char* description, double gain, double focus)
    {
        KelvoAmpOneKnobPreset preset{ name, description, {} };
        preset.controls.gain = gain;
        preset.controls.focus = focus;
        list.push_back (preset);
    };

    program ("Default", "Gain 5, everything at noon", 5.0, 0.0);

    for (const auto& anchor : path)
        program (anchor.name, "The path at this Gain, everything else at noon", anchor.position, 0.0);

    program ("JCM800 + Screamer (7, Focus up)",
             "Approximate: the path at 7 with Focus full up, the boost pedal in front", 7.0, 1.0);
    program ("Dual Rectifier (9, Focus down)",
             "Approximate: the path at 9 with Focus full down, loose lows and the scoop", 9.0, -1.0);
    return list;
}

/** A parameter's plain value from a program's controls: the inverse of readControls. */
struct ProgramValue
{
    const char* id;
    double (*plainValue) (const morvane::KelvoAmpOneKnobControls&);
};

constexpr ProgramValue programValues[] = {
    { "input", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.input; } },
    { "boost", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.boost * (1.0 / boostDbPerStep); } },
    { "gain", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.gain; } },
    { "character", [] (const morvane::KelvoAmpOneKnobControls& c)
      { return c.character / characterPositionsPerStep + characterCentre; } },
    { "focus", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.focus * focusPercent; } },
    { "feel", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.feel * feelSteps; } },
    { "bass", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.bass; } },
    { "mid", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.mid; } },
    { "treble", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.treble; } },
    { "gate", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.gate; } },
    { "volume", [] (const morvane::KelvoAmpOneKnobControls& c) { return c.volume; } },
};

} // namespace

//==============================================================================
AmpOneKnobProcessor::AmpOneKnobProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , programs (createPrograms())
    , parameters (*this, nullptr, stateType,
                  [this]
                  {
                      // The engine is running, with the neutral controls, before the first parameter exists.
                      oneKnob.amp.setSampleRate (initialSampleRateHz);
                      oneKnob.setControls (oneKnob.controls);
                      return createParameterLayout();
                  }())
    , inputParameter (parameters.getParameter ("input"))
    , boostParameter (parameters.getParameter ("boost"))
    , gainParameter (parameters.getParameter ("gain"))
    , characterParameter (parameters.getParameter ("character"))
    , focusParameter (parameters.getParameter ("focus"))
    , feelParameter (parameters.getParameter ("feel"))
    , gateParameter (parameters.getParameter ("gate"))
    , bassParameter (parameters.getParameter ("bass"))
    , midParameter (parameters.getParameter ("mid"))
    , trebleParameter (parameters.getParameter ("treble"))
    , volumeParameter (parameters.getParameter ("volume"))
{
}

const juce::String AmpOneKnobProcessor::getName() const
{
    return "Kelvo Amp One Knob";
}

void AmpOneKnobProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    juce::ignoreUnused (samplesPerBlock);

    // A host must not be able to break the engine with a nonsense rate: keep the one in force.
    if (std::isfinite (sampleRate) && sampleRate > 0.0)
        oneKnob.amp.setSampleRate (sampleRate);

    // Re-apply the stored controls at the new rate, then bring in the current parameter values.
    oneKnob.haveControls = false;
    oneKnob.setControls (oneKnob.controls);
    oneKnob.setControls (readControls());
    oneKnob.amp.reset();
    channelsInStep = true;
}

void AmpOneKnobProcessor::releaseResources() {}

void AmpOneKnobProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) KELVO_NONBLOCKING
{
    juce::ignoreUnused (midi);
    juce::ScopedNoDenormals noDenormals;

    oneKnob.setControls (readControls());

    // The layout says how many channels there are, but a host may hand over a buffer with fewer.
    const int numChannels = buffer.getNumChannels();
    const int numOut = std::min (getTotalNumOutputChannels(), numChannels);
    if (numOut == 0)
        return;

    const int numIn = std::min (getTotalNumInputChannels(), numChannels);
    const int numSamples = buffer.getNumSamples();
    float* const left = buffer.getWritePointer (0);
    float* const right = numOut >= 2 ? buffer.getWritePointer (1) : nullptr;
    const bool stereoIn = right != nullptr && numIn >= 2;

    // A mono source on a stereo track arrives as two equal channels. While the engine's channels are in step, equal
    // inputs give equal outputs bit for bit, so the engine runs one channel and the result goes to both.
    const bool dualMono =
        stereoIn && channelsInStep && std::memcmp (left, right, sizeof (float) * static_cast<size_t> (numSamples)) == 0;

    // The engine works in double precision, a run of frames at a time.
    constexpr int run = 256;
    double l[run];
    double r[run];
    if (stereoIn && !dualMono)
    {
        channelsInStep = false;
        for (int start = 0; start < numSamples; start += run)
        {
            const int n = std::min (run, numSamples - start);
            for (int i = 0; i < n; ++i)
            {
                l[i] = left[start + i];
                r[i] = right[start + i];
            }
            oneKnob.amp.processBlock (l, r, n);
            for (int i = 0; i < n; ++i)
            {
                left[start + i] = static_cast<float> (l[i]);
                right[start + i] = static_cast<float> (r[i]);
            }
        }
    }
    else
    {
        // A mono input feeds both engine channels the same sample, so both results are the left one: the engine
        // runs that channel alone (and catches the other one up should two different channels follow).
        for (int start = 0; start < numSamples; start += run)
        {
            const int n = std::min (run, numSamples - start);
            for (int i = 0; i < n; ++i)
                l[i] = left[start + i];
            oneKnob.amp.processMonoBlock (l, n);
            for (int i = 0; i < n; ++i)
            {
                left[start + i] = static_cast<float> (l[i]);
                if (right != nullptr)
                    right[start + i] = static_cast<float> (l[i]);
            }
        }
    }

    for (int channel = 2; channel < numOut; ++channel)
        buffer.clear (channel, 0, numSamples);

    // A NaN or infinite input sample goes through the chain like any other, and leaves the filters and envelopes it
    // passed non-finite: left alone, they would keep the output NaN until the host prepares again. Once per block,
    // off the per-sample path, the engine is asked and, if need be, starts the next block from cleared memories.
    if (!oneKnob.amp.hasFiniteState())
    {
        oneKnob.amp.reset();
        channelsInStep = true;
    }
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

    for (const auto& entry : programValues)
    {
        if (auto* parameter = parameters.getParameter (entry.id))
        {
            const auto plain = static_cast<float> (entry.plainValue (controls));
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
        }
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
        copyXmlToBinary (*xml, destData);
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

    morvane::KelvoAmpOneKnobControls controls;
    controls.input = plain (inputParameter);
    controls.tiltDb = 0.0;
    controls.gain = plain (gainParameter);
    controls.character = (plain (characterParameter) - characterCentre) * characterPositionsPerStep;
    controls.focus = plain (focusParameter) / focusPercent;
    controls.boost = plain (boostParameter) * boostDbPerStep;
    controls.stageGainTilt = 0.0;
    controls.feel = plain (feelParameter) / feelSteps;
    controls.bass = plain (bassParameter);
    controls.mid = plain (midParameter);
    controls.treble = plain (trebleParameter);
    controls.gate = plain (gateParameter);
    controls.volume = plain (volumeParameter);
    return controls;
}

//==============================================================================
/** JUCE's plug-in clients create the processor through this. */
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AmpOneKnobProcessor();
}
