// Drives the processor through everything its audio path can meet, in a build with RealtimeSanitizer
// (clang -fsanitize=realtime). processBlock, the front end's setControls and the engine's apply and process are
// marked non-blocking; inside them the sanitizer stops the program at the first allocation, lock or system call and
// prints where it happened. Between blocks, outside those functions, the driver does what hosts do: automation
// before every block, program changes, state restores, rate and layout changes, and buffers with fewer channels
// than the layout.
//
//   kelvo_rtsan_driver        exit 0 and a summary when nothing was reported

#include "HardeningSupport.h"

#include <cstdio>
#include <limits>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define KELVO_HAVE_RTSAN 1
#endif
#endif

int main()
{
#if !defined(KELVO_HAVE_RTSAN)
    std::fprintf (stderr, "kelvo_rtsan_driver: built without -fsanitize=realtime; it would prove nothing\n");
    return 2;
#else
    using namespace kelvo::hardening;

    juce::ScopedJuceInitialiser_GUI juce;
    juce::Random random (9);
    SignalSource source (9);
    juce::AudioBuffer<float> buffer (2, maxBlockFrames);
    juce::AudioBuffer<float> noChannels (0, 256);
    juce::MidiBuffer midi;

    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = {
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono() }
    };
    const SignalKind kinds[] = { SignalKind::guitar, SignalKind::fullScale, SignalKind::silence, SignalKind::whisper };
    const float badValues[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                1.0e30f, 1.0e-40f };

    long blocks = 0;
    double frames = 0.0;
    long automationMoves = 0;
    int programChanges = 0;
    int restores = 0;

    for (const auto& [in, out] : layouts)
    {
        AmpOneKnobProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        processor.setBusesLayout (layout);

        for (double rate : { 44100.0, 48000.0, 8000.0, 96000.0, 384000.0 })
        {
            processor.prepareToPlay (rate, 1024);
            juce::MemoryBlock state;
            processor.getStateInformation (state);

            for (int program = 0; program < processor.getNumPrograms(); ++program)
            {
                processor.setCurrentProgram (program);
                ++programChanges;

                for (int block = 0; block < 12; ++block)
                {
                    // Automation before every block: a few parameters, or all of them at once.
                    const int moves = block % 4 == 0 ? 11 : 1 + random.nextInt (3);
                    automate (processor, random, moves);
                    automationMoves += moves;
                    if (block == 6)
                    {
                        processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
                        ++restores;
                    }

                    const int numFrames = block == 0 ? 0 : block == 1 ? maxBlockFrames : random.nextInt (2049);
                    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), out.size(), numFrames);
                    source.fill (view, numFrames, kinds[block % 4], rate);
                    // The first blocks carry one signal on both channels, as a mono source on a stereo track does,
                    // which the processor computes once; the later ones two different signals.
                    if (block < 4 && view.getNumChannels() == 2)
                        view.copyFrom (1, 0, view, 0, 0, numFrames);
                    if (block == 9 && numFrames > 0)
                        view.setSample (0, numFrames / 3, badValues[program % 4]);

                    if (block == 10)
                    {
                        // Fewer channels than the layout: none at all, or one under a stereo output.
                        processor.processBlock (noChannels, midi);
                        juce::AudioBuffer<float> oneChannel (buffer.getArrayOfWritePointers(), 1, numFrames);
                        processor.processBlock (oneChannel, midi);
                        blocks += 2;
                    }

                    processor.processBlock (view, midi);
                    ++blocks;
                    frames += numFrames;
                }
            }
        }
    }

    std::printf ("kelvo_rtsan_driver: %ld blocks, %.0f frames, 3 layouts, 5 rates, %d program changes, %ld parameter "
                 "moves, %d state restores, bad samples in %d blocks: RealtimeSanitizer reported nothing\n",
                 blocks, frames, programChanges, automationMoves, restores, programChanges);
    return 0;
#endif
}
