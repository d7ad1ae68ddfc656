// kelvo_vst3_bench: renders a WAV file through the built VST 3 bundle, loaded with JUCE's VST 3 hosting as a DAW
// loads it, and reports the CPU time of the processing calls only, best of N runs. Its report has the same lines as
// the LV2 host of the peer benchmark kit, so the two compare like with like.

#include "BenchAudio.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef KELVO_VST3_BUNDLE
// When empty, the bundle has to be given as the second positional argument.
#define KELVO_VST3_BUNDLE ""
#endif

namespace
{

// Printed by main on any parse failure, which then exits with status 2.
constexpr const char* usage =
    "usage: kelvo_vst3_bench [-b block] [-r repeats] [-Z] [-m] [-g gain | -p program] [-o out.wav] in.wav "
    "[bundle.vst3]\n"
    "  -b  block size in frames (default 256)\n"
    "  -r  run the whole file N times, report the best (default 3); out.wav = last run\n"
    "  -Z  do NOT set flush-to-zero/denormals-are-zero (default: set, like most hosts)\n"
    "  -m  run the plug-in mono in, mono out on the file's first channel (default: stereo in, stereo out)\n"
    "  -g  set the Gain parameter (0..10) before running\n"
    "  -p  choose a factory program (0..11) before running\n"
    "  -o  write the processed audio, 32-bit float\n"
    "In stereo, a mono file feeds both inputs and a stereo file's channels go in as they are.\n"
    "The default bundle is the one this build makes.\n";

struct Options
{
    int blockFrames = 256;
    int repeats = 3;
    bool flushToZero = true;
    bool mono = false;
    // Kept as text and handed to the parameter's own getValueForText, so it is parsed in the
    // plug-in's units; empty leaves Gain as it is.
    std::string gain;
    // -1 means no program is chosen.
    int program = -1;
    std::string inputPath;
    std::string outputPath;
    std::string bundlePath = KELVO_VST3_BUNDLE;
};

// Options that take a value match only when another argument follows; otherwise they fall through
// to the unknown-dash case and parsing fails.
bool parse (int argc, char** argv, Options& options)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-b" && hasValue)
            options.blockFrames = std::atoi (argv[++i]);
        else if (arg == "-r" && hasValue)
            options.repeats = std::atoi (argv[++i]);
        else if (arg == "-Z")
            options.flushToZero = false;
        else if (arg == "-m")
            options.mono = true;
        else if (arg == "-g" && hasValue)
            options.gain = argv[++i];
        else if (arg == "-p" && hasValue)
            options.program = std::atoi (argv[++i]);
        else if (arg == "-o" && hasValue)
            options.outputPath = argv[++i];
        else if (!arg.empty() && arg[0] == '-')
            return false;
        else
            positional.push_back (arg);
    }
    // std::atoi returns 0 for non-numeric text, so "-b x" or "-r x" is rejected here.
    if (positional.empty() || positional.size() > 2 || options.blockFrames < 1 || options.repeats < 1)
        return false;
    options.inputPath = positional[0];
    if (positional.size() == 2)
        options.bundlePath = positional[1];
    return true;
}

// Returns seconds on the given clock; run() reads wall, process CPU and thread CPU time with it.
double now (clockid_t clock)
{
    timespec ts{};
    clock_gettime (clock, &ts);
    return double (ts.tv_sec) + double (ts.tv_nsec) * 1e-9;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name)
{
    // Case-insensitive match on names of up to 64 characters; the first match wins.
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64).equalsIgnoreCase (name))
            return parameter;
    return nullptr;
}

/** Prepares for the given channel set in and out at the file's rate and block size; a prepared instance is released
    first, so every call starts the plug-in from cleared memories, as activating an LV2 instance does. */
bool prepare (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& channelSet, double sampleRateHz,
              int blockFrames)
{
    // Releasing first lets the layout change and resets the plug-in, so each run in run() starts
    // from the same state.
    instance.releaseResources();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channelSet);
    layout.outputBuses.add (channelSet);
    if (!instance.setBusesLayout (layout))
        return false;
    instance.prepareToPlay (sampleRateHz, blockFrames);
    return true;
}

int run (const Options& options)
{
    kelvo::bench::AudioData input;
    std::string error;
    if (!kelvo::bench::readWav (options.inputPath, input, error))
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto frames = input.frames();
    const int fileChannels = input.channels;
    const double rate = input.sampleRateHz;

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, options.bundlePath);
    if (types.isEmpty())
    {
        std::fprintf (stderr, "no VST 3 plug-in in %s\n", options.bundlePath.c_str());
        return 1;
    }
    juce::String message;
    // Only the first plug-in type in the bundle is loaded.
    auto instance = format.createInstanceFromDescription (*types[0], rate, options.blockFrames, message);
    if (instance == nullptr)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", options.bundlePath.c_str(), message.toRawUTF8());
        return 1;
    }
    const auto channelSet = options.mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    const int channels = channelSet.size();
    if (!prepare (*instance, channelSet, rate, options.blockFrames))
    {
        std::fprintf (stderr, "the plug-in does not run %s in, %s out\n", options.mono ? "mono" : "stereo",
                      options.mono ? "mono" : "stereo");
        return 1;
    }

    // The settings reach the processor with the next block; one block of silence carries them in before timing.
    std::string settingLine;
    if (options.program >= 0)
    {
        if (options.program >= instance->getNumPrograms())
        {
            std::fprintf (stderr, "no program %d\n", options.program);
            return 1;
        }
        // The range check above keeps the index below getNumPrograms().
        instance->setCurrentProgram (options.program);
        settingLine = "program " + std::to_string (options.program) + "=" +
                      instance->getProgramName (options.program).toStdString();
    }
    if (!options.gain.empty())
    {
        // Runs after any program change; when both -p and -g are given, settingLine reports only
        // the gain.
        auto* gain = findParameter (*instance, "Gain");
        if (gain == nullptr)
        {
            std::fprintf (stderr, "the plug-in has no Gain parameter\n");
            return 1;
        }
        gain->setValueNotifyingHost (gain->getValueForText (options.gain));
        // Reads the value back through getText, so the report shows what the plug-in stored, not
        // the raw argument.
        settingLine = "param gain=" + gain->getText (gain->getValue(), 16).toStdString();
    }

    juce::AudioBuffer<float> block (channels, options.blockFrames);
    juce::MidiBuffer midi;
    block.clear();
    instance->processBlock (block, midi);

    // Planar and sized to the whole file; each run overwrites it, so the last run is what gets
    // written.
    std::vector<std::vector<float>> output ((std::size_t) channels, std::vector<float> ((std::size_t) frames));

    // Held in an optional so the mode is set only when asked and stays on through every timed run
    // until run() returns.
    std::optional<kelvo::bench::ScopedFlushToZero> flushToZero;
    if (options.flushToZero)
        flushToZero.emplace();

    // Large starting values let the first run always become the best, since repeats is at least 1.
    double bestProcess = 1e30, bestThread = 1e30, bestWall = 1e30;
    for (int repeat = 0; repeat < options.repeats; ++repeat)
    {
        prepare (*instance, channelSet, rate, options.blockFrames);
        // The clocks start after prepare(), so preparing is outside the timed window.
        const double wall0 = now (CLOCK_MONOTONIC), process0 = now (CLOCK_PROCESS_CPUTIME_ID),
                     thread0 = now (CLOCK_THREAD_CPUTIME_ID);
        for (std::int64_t pos = 0; pos < frames; pos += options.blockFrames)
        {
            // The last block is shorter: 1000 frames in blocks of 256 go as 256, 256, 256 and 232.
            const int n = int (std::min<std::int64_t> (options.blockFrames, frames - pos));
            for (int c = 0; c < channels; ++c)
            {
                // A mono file feeds every plug-in input; a wider file maps channel c to c, and
                // channels past the plug-in's count are ignored.
                const int source = fileChannels == 1 ? 0 : std::min (c, fileChannels - 1);
                // Interleaved input: the sample of frame pos on channel source sits at pos *
                // fileChannels + source, then steps by fileChannels.
                const float* from = input.samples.data() + pos * fileChannels + source;
                float* to = block.getWritePointer (c);
                for (int k = 0; k < n; ++k)
                    to[k] = from[k * fileChannels];
            }
            // Wraps the first n frames of block without copying, so a short final block is
            // processed at its own length.
            juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), channels, n);
            instance->processBlock (view, midi);
            for (int c = 0; c < channels; ++c)
                std::copy_n (view.getReadPointer (c), n, output[(std::size_t) c].data() + pos);
        }
        const double wall = now (CLOCK_MONOTONIC) - wall0, process = now (CLOCK_PROCESS_CPUTIME_ID) - process0,
                     thread = now (CLOCK_THREAD_CPUTIME_ID) - thread0;
        std::fprintf (stderr, "run %d: cpu_proc=%.4f cpu_thread=%.4f wall=%.4f\n", repeat + 1, process, thread, wall);
        // The best run is chosen by process CPU time; its thread and wall times are reported with
        // it, not their own minima.
        if (process < bestProcess)
        {
            bestProcess = process;
            bestThread = thread;
            bestWall = wall;
        }
    }
    instance->releaseResources();

    if (!options.outputPath.empty())
    {
        kelvo::bench::AudioData rendered;
        rendered.sampleRateHz = rate;
        rendered.channels = channels;
        // Interleaves the planar output again: frame k, channel c goes to k * channels + c.
        rendered.samples.resize ((std::size_t) (frames * channels));
        for (std::int64_t k = 0; k < frames; ++k)
            for (int c = 0; c < channels; ++c)
                rendered.samples[(std::size_t) (k * channels + c)] = output[(std::size_t) c][(std::size_t) k];
        if (!kelvo::bench::writeWav (options.outputPath, rendered, error))
        {
            std::fprintf (stderr, "%s\n", error.c_str());
            return 1;
        }
    }

    // Example: 60 s at 48 kHz is 2880000 frames; 0.5 s of process time gives RTF(proc) = 120 and
    // ns_per_frame ≈ 173.6.
    const double seconds = double (frames) / rate;
    std::printf ("plugin=%s (%s)\n", options.bundlePath.c_str(),
                 (types[0]->name + " " + types[0]->version).toRawUTF8());
    // The input and output layouts are the same, so both counts print the same value.
    std::printf ("in=%s frames=%lld rate=%.0f file_ch=%d plugin_in=%d plugin_out=%d block=%d ftz=%d repeats=%d\n",
                 options.inputPath.c_str(), (long long) frames, rate, fileChannels, channels, channels,
                 options.blockFrames, options.flushToZero ? 1 : 0, options.repeats);
    if (!settingLine.empty())
        std::printf ("%s\n", settingLine.c_str());
    std::printf ("audio_s=%.3f cpu_proc_s=%.4f cpu_thread_s=%.4f wall_s=%.4f\n", seconds, bestProcess, bestThread,
                 bestWall);
    std::printf ("RTF(proc)=%.1f RTF(thread)=%.1f ns_per_frame=%.1f\n", seconds / bestProcess, seconds / bestThread,
                 bestProcess / double (frames) * 1e9);
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (!parse (argc, argv, options))
    {
        std::fputs (usage, stderr);
        return 2;
    }

    // JUCE's hosting creates the plug-in through the message manager; it lives for the whole run.
    const juce::ScopedJuceInitialiser_GUI juce;
    // Returns run()'s 0 on success or 1 on any failure after parsing.
    return run (options);
}
