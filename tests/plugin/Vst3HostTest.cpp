// The built VST 3 bundle, loaded the way a host loads it: JUCE's VST 3 hosting code on one side, the plug-in's own
// copy of JUCE behind the VST 3 interfaces on the other.

#include "PluginTestSignals.h"
#include "TestNames.h"
#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#ifndef KELVO_VST3_BINARY
#error "KELVO_VST3_BINARY must name the built plug-in binary inside the .vst3 bundle"
#endif

namespace
{

const auto parameterTable = morvane::kelvoAmpParameters();
const int numParameters = static_cast<int> (parameterTable.size());

/** The bundle folder: the binary sits in <bundle>/Contents/x86_64-linux/. */
juce::File bundle()
{
    return juce::File (KELVO_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

class HostedPlugin : public ::testing::Test
{
protected:
    std::unique_ptr<juce::PluginDescription> describe()
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundle().getFullPathName());
        if (types.size() != 1)
            return nullptr;
        return std::make_unique<juce::PluginDescription> (*types[0]);
    }

    std::unique_ptr<juce::AudioPluginInstance> load (double sampleRateHz = 44100.0, int blockSize = 512)
    {
        const auto description = describe();
        if (description == nullptr)
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription (*description, sampleRateHz, blockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    juce::VST3PluginFormat format;
};

/** Processes the buffer in place in blocks of blockSize. */
void processInBlocks (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, int blockSize)
{
    juce::MidiBuffer midi;
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int size = std::min (blockSize, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, size);
        instance.processBlock (block, midi);
    }
}

void prepare (juce::AudioPluginInstance& instance, double sampleRateHz, int blockSize, int numChannels = 2)
{
    instance.setPlayConfigDetails (numChannels, numChannels, sampleRateHz, blockSize);
    instance.prepareToPlay (sampleRateHz, blockSize);
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const char* name)
{
    for (auto* p : instance.getParameters())
        if (p->getName (100) == name)
            return p;
    return nullptr;
}

//==============================================================================
TEST_F (HostedPlugin, BundleDescribesAStereoEffectByOrlend)
{
    ASSERT_TRUE (bundle().isDirectory()) << bundle().getFullPathName();
    const auto description = describe();
    ASSERT_NE (description, nullptr);

    EXPECT_EQ (description->name, "Kelvo Amp One Knob");
    EXPECT_EQ (description->descriptiveName, "Kelvo Amp One Knob");
    EXPECT_EQ (description->manufacturerName, "Orlend");
    EXPECT_EQ (description->category, "Fx");
    EXPECT_EQ (description->version, "0.1.0");
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->numInputChannels, 2);
    EXPECT_EQ (description->numOutputChannels, 2);

    const auto instance = load();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "Kelvo Amp One Knob");
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_TRUE (instance->hasEditor());
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);
}

TEST_F (HostedPlugin, HostSeesTheElevenParametersThenBypassAndProgram)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();

    juce::StringArray names;
    for (auto* p : parameters)
        names.add (p->getName (100));
    ASSERT_EQ (parameters.size(), numParameters + 2) << names.joinIntoString (", ");

    for (int index = 0; index < numParameters; ++index)
    {
        const auto& expected = parameterTable[static_cast<size_t> (index)];
        SCOPED_TRACE (expected.id);
        auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getName (100), expected.name);
        EXPECT_EQ (p->getLabel(), expected.unit);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_EQ (p->getText (p->getValue(), 100), juce::String (expected.defaultValue, expected.decimals));
        EXPECT_EQ (p->getValue(), p->getDefaultValue());

        // The VST 3 parameter ID is a hash of our string ID, so it stays the same as long as the ID does.
        const auto expectedId = static_cast<juce::uint32> (juce::String (expected.id).hashCode()) & 0x7fffffffu;
        EXPECT_EQ (p->getParameterID(), juce::String (expectedId));
    }

    EXPECT_EQ (parameters[numParameters]->getName (100), "Bypass");
    EXPECT_EQ (instance->getBypassParameter(), parameters[numParameters]);
    EXPECT_EQ (parameters[numParameters + 1]->getName (100), "Program");
}

TEST_F (HostedPlugin, ListsTheTwelvePrograms)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);
    const auto programs = morvane::kelvoAmpOneKnobPrograms();
    ASSERT_EQ (instance->getNumPrograms(), static_cast<int> (programs.size()));
    for (int index = 0; index < instance->getNumPrograms(); ++index)
        EXPECT_EQ (instance->getProgramName (index), programs[static_cast<size_t> (index)].name);
}

// The plug-in sets its own parameters on a program change; JUCE's host does not refresh its parameter cache from
// that, so the test listens to the audio instead: program 11 must sound like Gain 9 with Focus full down.
TEST_F (HostedPlugin, ProgramChangeSoundsLikeItsParameters)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int blockSize = 256;
    const auto viaProgram = load (sampleRateHz, blockSize);
    const auto viaParameters = load (sampleRateHz, blockSize);
    ASSERT_NE (viaProgram, nullptr);
    ASSERT_NE (viaParameters, nullptr);
    prepare (*viaProgram, sampleRateHz, blockSize);
    prepare (*viaParameters, sampleRateHz, blockSize);

    viaProgram->setCurrentProgram (11);
    EXPECT_EQ (viaProgram->getCurrentProgram(), 11);
    findParameter (*viaParameters, "Gain")->setValueNotifyingHost (0.9f);
    findParameter (*viaParameters, "Focus")->setValueNotifyingHost (0.0f);

    // One block brings the changes in; then both start again from clean memories.
    for (auto* instance : { viaProgram.get(), viaParameters.get() })
    {
        auto warmUp = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
        processInBlocks (*instance, warmUp, blockSize);
        prepare (*instance, sampleRateHz, blockSize);
    }

    const auto input = kelvo::test::makeSignal (2, 12000, sampleRateHz, 5);
    auto fromProgram = input;
    auto fromParameters = input;
    processInBlocks (*viaProgram, fromProgram, blockSize);
    processInBlocks (*viaParameters, fromParameters, blockSize);
    EXPECT_TRUE (kelvo::test::bitIdentical (fromProgram, fromParameters));

    const auto fresh = load (sampleRateHz, blockSize);
    ASSERT_NE (fresh, nullptr);
    prepare (*fresh, sampleRateHz, blockSize);
    auto fromFresh = input;
    processInBlocks (*fresh, fromFresh, blockSize);
    EXPECT_FALSE (kelvo::test::bitIdentical (fromProgram, fromFresh));
}

struct HostLayoutCase
{
    const char* what;
    juce::AudioChannelSet input;
    juce::AudioChannelSet output;
    bool supported;
};

void PrintTo (const HostLayoutCase& c, std::ostream* os)
{
    *os << c.what;
}

class HostedPluginLayout : public HostedPlugin, public ::testing::WithParamInterface<HostLayoutCase>
{
};

TEST_P (HostedPluginLayout, IsAcceptedOrRefused)
{
    const auto& c = GetParam();
    const auto instance = load();
    ASSERT_NE (instance, nullptr);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (c.input);
    layout.outputBuses.add (c.output);
    EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.supported);

    if (c.supported)
    {
        ASSERT_TRUE (instance->setBusesLayout (layout));
        prepare (*instance, 48000.0, 128, 0);
        auto buffer = kelvo::test::makeSignal (std::max (c.input.size(), c.output.size()), 1024, 48000.0);
        processInBlocks (*instance, buffer, 128);
        EXPECT_TRUE (kelvo::test::allFinite (buffer));
    }
}

INSTANTIATE_TEST_SUITE_P (
    Layouts, HostedPluginLayout,
    ::testing::Values (
        HostLayoutCase{ "mono_mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        HostLayoutCase{ "stereo_stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        HostLayoutCase{ "mono_stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true },
        HostLayoutCase{ "stereo_mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        HostLayoutCase{ "stereo_5_1", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::create5point1(), false },
        HostLayoutCase{ "quad_quad", juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::quadraphonic(),
                        false }),
    [] (const auto& info) { return std::string (info.param.what); });

//==============================================================================
struct RunCase
{
    double sampleRateHz;
    int blockSize;
};

void PrintTo (const RunCase& c, std::ostream* os)
{
    *os << c.sampleRateHz << " Hz, blocks of " << c.blockSize;
}

class HostedPluginRun : public HostedPlugin, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P (HostedPluginRun, ProcessesToFiniteSound)
{
    const auto& c = GetParam();
    const auto instance = load (c.sampleRateHz, c.blockSize);
    ASSERT_NE (instance, nullptr);
    findParameter (*instance, "Gain")->setValueNotifyingHost (0.8f);
    prepare (*instance, c.sampleRateHz, c.blockSize);

    auto buffer = kelvo::test::makeSignal (2, static_cast<int> (c.sampleRateHz / 4), c.sampleRateHz);
    processInBlocks (*instance, buffer, c.blockSize);

    EXPECT_TRUE (kelvo::test::allFinite (buffer));
    EXPECT_GT (buffer.getMagnitude (0, buffer.getNumSamples()), 0.0f);
}

std::vector<RunCase> runCases()
{
    std::vector<RunCase> cases;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int blockSize : { 1, 7, 64, 4096 })
            cases.push_back ({ rate, blockSize });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, HostedPluginRun, ::testing::ValuesIn (runCases()),
                          [] (const auto& info) {
                              return kelvo::test::numberName (info.param.sampleRateHz) + "HzBlocksOf" +
                                     std::to_string (info.param.blockSize);
                          });

//==============================================================================
TEST_F (HostedPlugin, StateMovesToAnotherInstanceAndSoundsTheSame)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int blockSize = 512;
    const auto source = load (sampleRateHz, blockSize);
    const auto target = load (sampleRateHz, blockSize);
    ASSERT_NE (source, nullptr);
    ASSERT_NE (target, nullptr);

    prepare (*source, sampleRateHz, blockSize);
    prepare (*target, sampleRateHz, blockSize);
    const std::pair<const char*, float> settings[] = { { "Gain", 0.83f },    { "Focus", 0.2f }, { "Boost", 0.3f },
                                                       { "Feel", 0.55f },    { "Bass", 0.7f },  { "Volume", 0.4f },
                                                       { "Character", 0.9f } };
    for (const auto& [name, value] : settings)
        findParameter (*source, name)->setValueNotifyingHost (value);

    // One block delivers the changes to the source's processor before its state is taken.
    auto warmUp = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
    processInBlocks (*source, warmUp, blockSize);

    juce::MemoryBlock state;
    source->getStateInformation (state);
    target->setStateInformation (state.getData(), static_cast<int> (state.getSize()));

    juce::MemoryBlock targetState;
    target->getStateInformation (targetState);
    EXPECT_EQ (targetState, state);

    // Both run one block with their settings, then start from clean memories.
    warmUp = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
    processInBlocks (*target, warmUp, blockSize);
    prepare (*source, sampleRateHz, blockSize);
    prepare (*target, sampleRateHz, blockSize);

    const auto input = kelvo::test::makeSignal (2, 24000, sampleRateHz, 11);
    auto fromSource = input;
    auto fromTarget = input;
    processInBlocks (*source, fromSource, blockSize);
    processInBlocks (*target, fromTarget, blockSize);

    EXPECT_TRUE (kelvo::test::allFinite (fromSource));
    EXPECT_TRUE (kelvo::test::bitIdentical (fromSource, fromTarget));

    // And the settings mattered: a default instance sounds different.
    const auto fresh = load (sampleRateHz, blockSize);
    ASSERT_NE (fresh, nullptr);
    prepare (*fresh, sampleRateHz, blockSize);
    auto fromFresh = input;
    processInBlocks (*fresh, fromFresh, blockSize);
    EXPECT_FALSE (kelvo::test::bitIdentical (fromSource, fromFresh));
}

//==============================================================================
// Reopening a saved project. The host keeps its own copy of the parameter values next to the plug-in's state and
// the program the user chose, and reopens the project in its own order; Ardour 7 selects the saved program on the
// controller first, then sets its saved values, then restores the state, and activates the plug-in after that. The
// plug-in's copy of JUCE runs its own message thread, so the host's calls come from another thread, as in Ardour.

enum class ReopenStep
{
    selectSavedProgram, ///< the host selects the program saved with the project
    setSavedValues,     ///< the host sets the parameter values it saved itself
    restoreState        ///< the host hands the plug-in its saved state
};

struct ReopenCase
{
    const char* what;
    std::vector<ReopenStep> steps;
    bool activeBeforeSteps; ///< activated when made (Ardour 7), else after the steps
};

void PrintTo (const ReopenCase& c, std::ostream* os)
{
    *os << c.what;
}

class HostedPluginReopen : public HostedPlugin, public ::testing::WithParamInterface<ReopenCase>
{
};

TEST_P (HostedPluginReopen, SoundsAndReadsAsSaved)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int blockSize = 512;
    constexpr int savedProgram = 7; // "7 JCM800": Gain 7, everything else at noon
    const std::pair<const char*, float> tweaks[] = { { "Gain", 0.8f }, { "Bass", 0.8f } };

    // The project as saved: the program chosen, then two knobs turned, a block processed after each.
    const auto saved = load (sampleRateHz, blockSize);
    ASSERT_NE (saved, nullptr);
    prepare (*saved, sampleRateHz, blockSize);
    saved->setCurrentProgram (savedProgram);
    auto block = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
    processInBlocks (*saved, block, blockSize);
    for (const auto& [name, value] : tweaks)
        findParameter (*saved, name)->setValueNotifyingHost (value);
    block = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
    processInBlocks (*saved, block, blockSize);

    juce::MemoryBlock savedState;
    saved->getStateInformation (savedState);
    std::vector<float> savedValues;
    for (int index = 0; index < numParameters; ++index)
        savedValues.push_back (saved->getParameters()[index]->getValue());

    // The project reopened in this case's order, then activated; two blocks bring in whatever the plug-in and the
    // host still have to say to each other.
    const auto& c = GetParam();
    const auto reopened = load (sampleRateHz, blockSize);
    ASSERT_NE (reopened, nullptr);
    if (c.activeBeforeSteps)
        prepare (*reopened, sampleRateHz, blockSize);
    for (const auto step : c.steps)
    {
        switch (step)
        {
            case ReopenStep::selectSavedProgram:
                reopened->setCurrentProgram (savedProgram);
                break;
            case ReopenStep::setSavedValues:
                for (int index = 0; index < numParameters; ++index)
                    reopened->getParameters()[index]->setValueNotifyingHost (savedValues[static_cast<size_t> (index)]);
                break;
            case ReopenStep::restoreState:
                reopened->setStateInformation (savedState.getData(), static_cast<int> (savedState.getSize()));
                break;
        }
    }
    if (!c.activeBeforeSteps)
        prepare (*reopened, sampleRateHz, blockSize);

    // A plug-in restored while active sets things right from its message thread after the first blocks, so the
    // host processes blocks for a while; with two blocks everything has been said when it is prepared afterwards.
    juce::MemoryBlock reopenedState;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    for (int i = 0; i < 2 || (c.activeBeforeSteps && juce::Time::getMillisecondCounter() < deadline); ++i)
    {
        block = kelvo::test::makeSignal (2, blockSize, sampleRateHz);
        processInBlocks (*reopened, block, blockSize);
        reopened->getStateInformation (reopenedState);
        if (i >= 1 && reopenedState == savedState)
            break;
        juce::Thread::sleep (c.activeBeforeSteps ? 5 : 0);
    }

    // It reads as saved: the same state, the same program.
    EXPECT_EQ (reopenedState, savedState);
    EXPECT_EQ (reopened->getCurrentProgram(), savedProgram);

    // And it sounds as saved, both from clean memories (JUCE's host prepares an active plug-in again only after
    // releasing it).
    for (auto* instance : { saved.get(), reopened.get() })
    {
        instance->releaseResources();
        prepare (*instance, sampleRateHz, blockSize);
    }
    const auto input = kelvo::test::makeSignal (2, 24000, sampleRateHz, 13);
    auto fromSaved = input;
    auto fromReopened = input;
    processInBlocks (*saved, fromSaved, blockSize);
    processInBlocks (*reopened, fromReopened, blockSize);
    EXPECT_TRUE (kelvo::test::bitIdentical (fromReopened, fromSaved));
}

INSTANTIATE_TEST_SUITE_P (
    HostOrders, HostedPluginReopen,
    ::testing::Values (
        ReopenCase{ "Ardour7ActiveThenProgramThenValuesThenState",
                    { ReopenStep::selectSavedProgram, ReopenStep::setSavedValues, ReopenStep::restoreState },
                    true },
        ReopenCase{ "ProgramThenValuesThenStateThenActive",
                    { ReopenStep::selectSavedProgram, ReopenStep::setSavedValues, ReopenStep::restoreState },
                    false },
        ReopenCase{ "ProgramThenStateThenActive", { ReopenStep::selectSavedProgram, ReopenStep::restoreState }, false },
        ReopenCase{ "StateThenProgramThenActive", { ReopenStep::restoreState, ReopenStep::selectSavedProgram }, false },
        ReopenCase{ "ActiveThenStateThenProgram", { ReopenStep::restoreState, ReopenStep::selectSavedProgram }, true },
        ReopenCase{ "ValuesThenStateThenProgramThenActive",
                    { ReopenStep::setSavedValues, ReopenStep::restoreState, ReopenStep::selectSavedProgram },
                    false },
        ReopenCase{ "StateOnlyThenActive", { ReopenStep::restoreState }, false }),
    [] (const auto& info) { return std::string (info.param.what); });

} // namespace
