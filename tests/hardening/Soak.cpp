// The soak: minutes of audio through one processor as a restless host drives it. Random rates and layouts (each
// with a fresh prepare), random block sizes from 0 to 8192 frames, automation before most blocks, program changes,
// state restores, stretches of notes, full-scale squares, silence, a whisper and DC, and now and then a NaN,
// infinity, huge or denormal sample or a short burst of them. Every block must come out finite and bounded (a block
// holding a NaN or an infinity passes it through; the block after it must be clean). It also measures the cost per
// frame on silence next to the cost on signal.
//
//   kelvo_soak [--seconds 600] [--seed 1] [--no-bad-samples]

#include "HardeningSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace
{

using namespace kelvo::hardening;
using Clock = std::chrono::steady_clock;

struct Options
{
    double seconds = 600.0;
    int seed = 1;
    bool badSamples = true;
};

bool parse (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            options.seconds = std::atof (argv[++i]);
        else if (arg == "--seed" && i + 1 < argc)
            options.seed = std::atoi (argv[++i]);
        else if (arg == "--no-bad-samples")
            options.badSamples = false;
        else
            return false;
    }
    return options.seconds > 0.0;
}

/** Time and frames spent on one kind of input. */
struct Cost
{
    double nanoseconds = 0.0;
    double frames = 0.0;

    double perFrame() const { return frames > 0.0 ? nanoseconds / frames : 0.0; }
};

int blockSize (juce::Random& random)
{
    constexpr int usual[] = { 32, 64, 128, 256, 441, 480, 512, 1024, 2048 };
    const int pick = random.nextInt (100);
    if (pick < 15)
        return random.nextInt (65);
    if (pick < 80)
        return usual[random.nextInt (9)];
    if (pick < 95)
        return random.nextInt (maxBlockFrames + 1);
    return maxBlockFrames;
}

SignalKind signalKind (juce::Random& random)
{
    const int pick = random.nextInt (100);
    if (pick < 40)
        return SignalKind::guitar;
    if (pick < 65)
        return SignalKind::silence;
    if (pick < 75)
        return SignalKind::fullScale;
    if (pick < 90)
        return SignalKind::whisper;
    return SignalKind::offset;
}

const char* name (SignalKind kind)
{
    switch (kind)
    {
        case SignalKind::silence:
            return "silence";
        case SignalKind::guitar:
            return "notes";
        case SignalKind::fullScale:
            return "full scale";
        case SignalKind::whisper:
            return "whisper";
        case SignalKind::offset:
            return "DC";
    }
    return "?";
}

} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (!parse (argc, argv, options))
    {
        std::fprintf (stderr, "usage: kelvo_soak [--seconds 600] [--seed 1] [--no-bad-samples]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::Random random (options.seed);
    SignalSource source (options.seed);
    AmpOneKnobProcessor processor;
    juce::AudioBuffer<float> buffer (2, maxBlockFrames);
    juce::MidiBuffer midi;
    juce::MemoryBlock savedState;
    processor.getStateInformation (savedState);

    // Finite ones from louder than any real signal (1e3 is +60 dBFS) up to nearly the largest float, which the
    // engine either rides out or, past the levels a real signal can reach, starts again from cleared memories.
    const float badValues[] = { std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                1.0e3f,
                                -1.0e6f,
                                1.0e10f,
                                -1.0e20f,
                                1.0e30f,
                                -3.0e38f,
                                1.0e-40f };
    constexpr int numBadValues = static_cast<int> (std::size (badValues));
    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = {
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono() }
    };

    std::array<Cost, 5> costs{};
    double audioSeconds = 0.0;
    double frames = 0.0;
    long blocks = 0, sessions = 0, automationMoves = 0, programChanges = 0, restores = 0, badSamples = 0;
    float loudest = 0.0f;
    std::string loudestWhere;
    const auto started = Clock::now();

    while (audioSeconds < options.seconds)
    {
        // A new session: the host picks a rate and a layout and prepares.
        const double rate =
            sampleRatesHz[static_cast<size_t> (random.nextInt (static_cast<int> (sampleRatesHz.size())))];
        const auto& [in, out] = layouts[random.nextInt (3)];
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        processor.releaseResources();
        processor.setBusesLayout (layout);
        processor.prepareToPlay (rate, blockSize (random));
        ++sessions;

        // Sessions of up to 20 s, shorter in a short soak so that it still visits several rates and layouts.
        const double longestSession = std::clamp (options.seconds / 30.0, 1.0, 20.0);
        const double sessionSeconds = longestSession * (0.1 + 0.9 * random.nextDouble());
        double sessionDone = 0.0;
        SignalKind kind = signalKind (random);
        double kindLeft = 0.2 + 2.8 * random.nextDouble();
        bool lastBlockPoisoned = false;

        while (sessionDone < sessionSeconds && audioSeconds < options.seconds)
        {
            // Between blocks, as a host does: automation, now and then a program or a whole state.
            if (random.nextInt (2) == 0)
            {
                const int moves = 1 + random.nextInt (3);
                automate (processor, random, moves);
                automationMoves += moves;
            }
            if (random.nextInt (100) == 0)
            {
                processor.setCurrentProgram (random.nextInt (processor.getNumPrograms()));
                ++programChanges;
            }
            if (random.nextInt (200) == 0)
            {
                if (random.nextBool())
                    processor.getStateInformation (savedState);
                else
                {
                    processor.setStateInformation (savedState.getData(), static_cast<int> (savedState.getSize()));
                    ++restores;
                }
            }

            const int numFrames = blockSize (random);
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), out.size(), numFrames);
            source.fill (block, numFrames, kind, rate);

            bool poisoned = false;
            if (options.badSamples && numFrames > 0 && random.nextInt (300) == 0)
            {
                // One sample or a short burst, in one channel or in all of them.
                const float value = badValues[random.nextInt (numBadValues)];
                const int first = random.nextInt (numFrames);
                const int last = std::min (numFrames, first + (random.nextBool() ? 1 : 1 + random.nextInt (32)));
                const int channel = random.nextInt (out.size() + 1); // out.size(): every channel
                for (int c = 0; c < out.size(); ++c)
                    if (channel == out.size() || channel == c)
                        for (int i = first; i < last; ++i)
                            block.setSample (c, i, value);
                poisoned = !std::isfinite (value);
                badSamples += last - first;
            }

            const auto before = Clock::now();
            processor.processBlock (block, midi);
            const auto nanoseconds = std::chrono::duration<double, std::nano> (Clock::now() - before).count();

            const float blockPeak = peak (block);
            if (!poisoned && !(blockPeak <= outputBound))
            {
                std::fprintf (stderr,
                              "soak: FAILED at block %ld (session %ld, %.0f Hz, %d frames, %s%s): peak %g "
                              "(limit %g); seed %d\n",
                              blocks, sessions, rate, numFrames, name (kind),
                              lastBlockPoisoned ? ", just after a non-finite sample" : "",
                              static_cast<double> (blockPeak), static_cast<double> (outputBound), options.seed);
                return 1;
            }
            if (!poisoned && blockPeak > loudest)
            {
                loudest = blockPeak;
                loudestWhere = std::to_string (static_cast<int> (rate)) + " Hz, " + name (kind) + ", " +
                               std::to_string (numFrames) + " frames" +
                               (lastBlockPoisoned ? ", just after a non-finite sample" : "");
            }
            lastBlockPoisoned = poisoned;

            if (!poisoned)
            {
                auto& cost = costs[static_cast<size_t> (kind)];
                cost.nanoseconds += nanoseconds;
                cost.frames += numFrames;
            }
            ++blocks;
            frames += numFrames;
            audioSeconds += numFrames / rate;
            sessionDone += numFrames / rate;
            kindLeft -= numFrames / rate;
            if (kindLeft <= 0.0)
            {
                kind = signalKind (random);
                kindLeft = 0.2 + 2.8 * random.nextDouble();
            }
        }
    }

    const double wallSeconds = std::chrono::duration<double> (Clock::now() - started).count();
    const auto& signal = costs[static_cast<size_t> (SignalKind::guitar)];
    const auto& silence = costs[static_cast<size_t> (SignalKind::silence)];

    std::printf ("soak: %.1f s of audio (%.0f frames) in %ld blocks, %ld sessions at random rates and layouts; "
                 "seed %d; %.1f s wall\n",
                 audioSeconds, frames, blocks, sessions, options.seed, wallSeconds);
    std::printf ("soak: %ld parameter moves, %ld program changes, %ld state restores, %ld bad samples\n",
                 automationMoves, programChanges, restores, badSamples);
    std::printf ("soak: every block finite and bounded; loudest sample %.3f (limit %.0f) at %s\n",
                 static_cast<double> (loudest), static_cast<double> (outputBound), loudestWhere.c_str());
    std::printf ("soak: cost per frame:");
    for (auto kind :
         { SignalKind::guitar, SignalKind::fullScale, SignalKind::silence, SignalKind::whisper, SignalKind::offset })
        std::printf (" %s %.0f ns,", name (kind), costs[static_cast<size_t> (kind)].perFrame());
    std::printf (" silence/notes %.2f\n", signal.perFrame() > 0.0 ? silence.perFrame() / signal.perFrame() : 0.0);
    std::printf ("soak: ok\n");
    return 0;
}
