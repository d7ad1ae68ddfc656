// processBlock allocates nothing, whatever the host does between blocks: every program, automation before every
// block, all three layouts, blocks from 0 to 8192 frames, rate changes, and bad samples that make the processor
// recover its engine. (The real-time sanitizer build proves the same, locks and system calls included; this counter
// runs with every normal build.)

#include "AllocationCounter.h"
#include "HardeningSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{

using namespace kelvo::hardening;

TEST (AmpOneKnobAudioPath, AllocatesNothingWhateverHappensBetweenBlocks)
{
    if (!kelvo::test::countsAllocations())
        GTEST_SKIP() << "operator new belongs to the sanitizer in this build";

    const juce::AudioChannelSet mono = juce::AudioChannelSet::mono();
    const juce::AudioChannelSet stereo = juce::AudioChannelSet::stereo();
    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = { { stereo, stereo },
                                                                                { mono, stereo },
                                                                                { mono, mono } };

    juce::Random random (5);
    juce::AudioBuffer<float> buffer (2, maxBlockFrames);
    juce::MidiBuffer midi;
    SignalSource source (3);
    long allocations = 0;
    int blocks = 0;

    for (const auto& [in, out] : layouts)
    {
        AmpOneKnobProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        ASSERT_TRUE (processor.setBusesLayout (layout));

        for (double rate : { 44100.0, 8000.0, 384000.0 })
        {
            processor.prepareToPlay (rate, 1024);
            for (int program = 0; program < processor.getNumPrograms(); ++program)
            {
                processor.setCurrentProgram (program);
                for (int block = 0; block < 6; ++block)
                {
                    automate (processor, random, 1 + random.nextInt (11));
                    const int frames = block == 0 ? 0 : block == 1 ? maxBlockFrames : random.nextInt (2048);
                    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), out.size(), frames);
                    source.fill (view, frames, SignalKind::guitar, rate);
                    if (block == 3 && frames > 0)
                        view.setSample (0, frames / 2, std::numeric_limits<float>::quiet_NaN());

                    const kelvo::test::AllocationCounter counter;
                    processor.processBlock (view, midi);
                    allocations += counter.count();
                    ++blocks;
                }
            }
        }
    }

    EXPECT_EQ (allocations, 0) << "in " << blocks << " blocks";
}

} // namespace
