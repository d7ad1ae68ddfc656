/*
 * Wraps a JUCE-hosted VST 3 instance of the amp. load creates the plug-in from a bundle and maps
 * each entry of kelvoParameters to a hosted parameter, stored in parameters in the same order.
 * Callers then prepare it, which sets the buses, rate and block size and sizes the silence buffer,
 * before deliverChanges, settle or process run blocks through it. Parameter values set between
 * blocks reach the plug-in with the next processBlock, and the shared MIDI buffer is emptied after
 * each block.
 */
#include "HostedAmp.h"

namespace kelvo::render
{

namespace
{

/** The ID a JUCE-made VST 3 plug-in gives a parameter: the hash of its string ID, kept positive. */
juce::String vst3ParameterId (const char* id)
{
    // Masking the top bit keeps the unsigned value below 2^31, so it prints as a non-negative
    // decimal.
    const auto hash = static_cast<juce::uint32> (juce::String (id).hashCode()) & 0x7fffffffu;
    return juce::String (hash);
}

/** Runs fn once for the VST 3 side of a hosted instance. */
template <typename Function>
void withVst3Client (juce::AudioPluginInstance& instance, Function&& fn)
{
    // getExtensions calls only the visitor method that matches the instance's format, so fn runs
    // for a VST 3 instance and never for any other.
    struct Visitor : juce::ExtensionsVisitor
    {
        explicit Visitor (Function& f)
            : function (f)
        {
        }
        void visitVST3Client (const VST3Client& client) override { function (client); }
        Function& function;
    };

    Visitor visitor (fn);
    instance.getExtensions (visitor);
}

/** A path in quotes for messages. */
std::string quoted (const juce::String& path)
{
    return ("'" + path + "'").toStdString();
}

} // namespace

std::unique_ptr<HostedAmp> HostedAmp::load (const juce::File& bundle, std::string& error)
{
    const auto path = bundle.getFullPathName();
    if (!bundle.exists())
    {
        error = "no VST 3 bundle at " + quoted (path);
        return nullptr;
    }

    // new instead of make_unique, since the constructor is private.
    std::unique_ptr<HostedAmp> amp (new HostedAmp());
    auto* format = new juce::VST3PluginFormat();
    // The manager takes ownership of the format; format stays usable through the raw pointer while
    // amp lives.
    amp->formats.addFormat (format);

    juce::OwnedArray<juce::PluginDescription> types;
    format->findAllTypesForFile (types, path);
    if (types.isEmpty())
    {
        error = quoted (path) + " does not load as a VST 3 plug-in";
        return nullptr;
    }

    juce::String message;
    // Created at 48 kHz with 512-sample blocks; prepare later sets the rate, block size and buses
    // that a render needs.
    amp->instance = amp->formats.createPluginInstance (*types[0], 48000.0, 512, message);
    if (amp->instance == nullptr)
    {
        error = quoted (path) +
                " does not load: " + (message.isEmpty() ? std::string ("no instance") : message.toStdString());
        return nullptr;
    }

    // Find our eleven parameters: by the IDs a JUCE-made VST 3 derives from the string IDs, else by name.
    const auto& hosted = amp->instance->getParameters();
    const auto infos = kelvoParameters();
    for (size_t i = 0; i < infos.size(); ++i)
    {
        const auto wantedId = vst3ParameterId (infos[i].id);
        juce::AudioProcessorParameter* found = nullptr;
        // With no break, the last parameter whose ID matches wins.
        for (auto* parameter : hosted)
            if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
                if (withId->getParameterID() == wantedId)
                    found = parameter;
        // Fallback: the hosted name, up to 64 characters, compared without regard to case.
        if (found == nullptr)
            for (auto* parameter : hosted)
                if (parameter->getName (64).equalsIgnoreCase (infos[i].name))
                    found = parameter;
        if (found == nullptr)
        {
            error = quoted (path) + " (" + amp->description() + ") has no parameter '" + infos[i].id +
                    "': it is not Kelvo Amp One Knob";
            return nullptr;
        }
        // parameters keeps kelvoParameters' order, which parameterFor relies on.
        amp->parameters[i] = found;
    }

    return amp;
}

// Members are destroyed in reverse order, so instance goes before the format manager it came from.
HostedAmp::~HostedAmp()
{
    if (instance != nullptr)
        instance->releaseResources();
}

std::string HostedAmp::description() const
{
    if (instance == nullptr)
        return {};
    const auto info = instance->getPluginDescription();
    return (info.name + " " + info.version).trim().toStdString();
}

std::vector<std::string> HostedAmp::programNames() const
{
    std::vector<std::string> names;
    // instance is set in any HostedAmp that load returned, so it is used without a check.
    for (int i = 0; i < instance->getNumPrograms(); ++i)
        names.push_back (instance->getProgramName (i).toStdString());
    return names;
}

bool HostedAmp::prepare (double sampleRateHz, int blockSize, int inputs, int outputs, std::string& error)
{
    sampleRate = sampleRateHz;
    maxBlock = blockSize;
    numInputs = inputs;
    numOutputs = outputs;

    // The plug-in is deactivated before its bus layout changes, and prepareToPlay reactivates it
    // once the layout is accepted.
    instance->releaseResources();
    instance->setNonRealtime (true);

    juce::AudioProcessor::BusesLayout layout;
    // canonicalChannelSet gives mono for 1 channel and stereo for 2.
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (inputs));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (outputs));
    if (!instance->setBusesLayout (layout))
    {
        error = "the plug-in does not take " + std::to_string (inputs) + " channel(s) in and " +
                std::to_string (outputs) + " out";
        return false;
    }

    instance->prepareToPlay (sampleRate, maxBlock);
    // Sized to the largest block with as many channels as either side, the shape process expects,
    // so deliverChanges can hand it over as it is.
    silence.setSize (std::max (inputs, outputs), maxBlock);
    return true;
}

int HostedAmp::latencySamples() const noexcept
{
    // A negative report counts as no delay.
    return std::max (0, instance->getLatencySamples());
}

bool HostedAmp::loadState (const juce::MemoryBlock& preset)
{
    bool loaded = false;
    withVst3Client (*instance,
                    [&] (const juce::ExtensionsVisitor::VST3Client& client) { loaded = client.setPreset (preset); });
    return loaded;
}

juce::MemoryBlock HostedAmp::saveState() const
{
    juce::MemoryBlock preset;
    withVst3Client (*instance,
                    [&] (const juce::ExtensionsVisitor::VST3Client& client) { preset = client.getPreset(); });
    return preset;
}

void HostedAmp::selectProgram (int index)
{
    instance->setCurrentProgram (index);
}

juce::AudioProcessorParameter* HostedAmp::parameterFor (const ParameterInfo& info) const
{
    const auto infos = kelvoParameters();
    // Matches by address or by ID, so a copy of a table entry finds the same parameter; null only
    // when no entry matches.
    for (size_t i = 0; i < infos.size(); ++i)
        if (&infos[i] == &info || std::string_view (infos[i].id) == info.id)
            return parameters[i];
    return nullptr;
}

void HostedAmp::setParameter (const ParameterInfo& info, double plainValue)
{
    if (auto* parameter = parameterFor (info))
        parameter->setValue (static_cast<float> (toNormalised (info, plainValue)));
}

std::string HostedAmp::parameterText (const ParameterInfo& info, double normalisedValue) const
{
    if (auto* parameter = parameterFor (info))
        return parameter->getText (static_cast<float> (normalisedValue), 32).toStdString();
    return {};
}

std::string HostedAmp::parameterLabel (const ParameterInfo& info) const
{
    if (auto* parameter = parameterFor (info))
        return parameter->getLabel().toStdString();
    return {};
}

void HostedAmp::deliverChanges()
{
    // Cleared every time because the plug-in processes in place and may have written output into
    // it.
    silence.clear();
    instance->processBlock (silence, midi);
    // Emptied so that events left in the buffer by the plug-in are not fed into the next block.
    midi.clear();
}

void HostedAmp::settle()
{
    // Changes go in before the restart, and releaseResources then prepareToPlay restarts the
    // plug-in at the prepared rate and block size.
    deliverChanges();
    instance->releaseResources();
    instance->prepareToPlay (sampleRate, maxBlock);
}

void HostedAmp::process (juce::AudioBuffer<float>& buffer)
{
    instance->processBlock (buffer, midi);
    midi.clear();
}

} // namespace kelvo::render
