// The plug-in as hosts drive it from several threads at once: one processes blocks while others automate
// parameters, choose programs, and save and restore the state. Built with ThreadSanitizer, this is the race check.

#include "HardeningSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace kelvo::hardening;

TEST (AmpOneKnobThreads, AudioAutomationProgramsAndStateAllAtOnce)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int blockFrames = 256;
    constexpr int numBlocks = 1500;

    AmpOneKnobProcessor processor;
    // Prepared once before any thread starts, so the rate stays fixed for the whole run.
    processor.prepareToPlay (sampleRateHz, blockFrames);

    // States to restore, saved beforehand from a few programs.
    std::vector<juce::MemoryBlock> states;
    // Each saved state holds one program's settings, so the restores below switch among three
    // different sets of parameter values.
    for (int program : { 1, 6, 10 })
    {
        processor.setCurrentProgram (program);
        states.emplace_back();
        processor.getStateInformation (states.back());
    }
    // Back to program 0, so the threads start from a known program rather than the last one saved.
    processor.setCurrentProgram (0);

    std::atomic<bool> stop{ false };
    std::atomic<int> badBlocks{ 0 };
    std::atomic<int> badSaves{ 0 };
    std::atomic<int> restores{ 0 };
    // Five arrivals are needed: the four spawned threads plus this one, so no thread begins its
    // work before all are running.
    std::latch start (5);

    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, blockFrames);
            juce::MidiBuffer midi;
            // Seeded, so every run feeds the same signal and only the interleaving of threads
            // varies.
            SignalSource source (1);
            start.arrive_and_wait();
            for (int block = 0; block < numBlocks; ++block)
            {
                source.fill (buffer, blockFrames, SignalKind::guitar, sampleRateHz);
                processor.processBlock (buffer, midi);
                const float blockPeak = peak (buffer);
                // peak returns NaN for any non-finite sample, so the isfinite check catches NaN
                // and infinity, while outputBound catches a chain that grows large but stays
                // finite.
                if (!std::isfinite (blockPeak) || blockPeak > outputBound)
                    ++badBlocks;
            }
            // The audio thread is the only writer of stop; the fixed number of blocks sets the
            // test's length, and every other loop ends after its current round.
            stop = true;
        });

    std::thread automation (
        [&]
        {
            juce::Random random (2);
            start.arrive_and_wait();
            while (!stop)
            {
                automate (processor, random, 3);
                std::this_thread::yield();
            }
        });

    std::thread programs (
        [&]
        {
            juce::Random random (3);
            start.arrive_and_wait();
            while (!stop)
            {
                // getNumPrograms bounds nextInt, so the chosen index is always a valid program.
                processor.setCurrentProgram (random.nextInt (processor.getNumPrograms()));
                (void) processor.getProgramName (processor.getCurrentProgram());
                std::this_thread::yield();
            }
        });

    // Saves, and now and then restores what it saved: a host's worker thread next to its message thread.
    std::thread saving (
        [&]
        {
            start.arrive_and_wait();
            for (int round = 0; !stop; ++round)
            {
                juce::MemoryBlock block;
                processor.getStateInformation (block);
                // A save counts as bad when it is 9 bytes or shorter or its first byte is not
                // 0x56.
                if (block.getSize() <= 9 || static_cast<const char*> (block.getData())[0] != 0x56)
                    ++badSaves;
                // Rounds 3, 7, 11 and so on restore the block just saved, so restores also run
                // from a second thread next to the other writers.
                if (round % 4 == 3)
                {
                    processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
                    ++restores;
                }
                (void) processor.getCurrentProgram();
                std::this_thread::yield();
            }
        });

    // This thread restores, as a host's message thread does when a project loads.
    start.arrive_and_wait();
    while (!stop)
    {
        // restores++ both counts this restore and picks the state; with three states, counts 0, 1,
        // 2, 3 pick states 0, 1, 2, 0. The saving thread increments the same counter, which shifts
        // which state comes next.
        const auto& state = states[static_cast<size_t> (restores++ % static_cast<int> (states.size()))];
        processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        std::this_thread::yield();
    }

    // These joins are reached only after this thread leaves its loop, which happens once stop is
    // set.
    for (auto* thread : { &audio, &automation, &programs, &saving })
        thread->join();

    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_EQ (badSaves.load(), 0);
    // Shows that the restoring paths actually ran before stop ended the run.
    EXPECT_GT (restores.load(), 0);
    // An empty string means every parameter ended finite, inside its range and on a step, despite
    // the concurrent writes.
    EXPECT_EQ (parameterRangeProblem (processor), "");
    EXPECT_GE (processor.getCurrentProgram(), 0);
    EXPECT_LT (processor.getCurrentProgram(), processor.getNumPrograms());
}

// Two instances in one host, each on its own audio thread, share only the read-only gain path.
TEST (AmpOneKnobThreads, TwoInstancesOnTwoAudioThreads)
{
    constexpr int blockFrames = 128;
    // One buffer per thread, so the two threads never write to the same audio memory.
    std::vector<juce::AudioBuffer<float>> outputs (2, juce::AudioBuffer<float> (2, blockFrames));
    std::vector<std::unique_ptr<AmpOneKnobProcessor>> processors;
    for (int i = 0; i < 2; ++i)
    {
        processors.push_back (std::make_unique<AmpOneKnobProcessor>());
        processors.back()->prepareToPlay (48000.0, blockFrames);
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back (
            [&, i]
            {
                juce::Random random (i);
                juce::MidiBuffer midi;
                SignalSource source (7); // the same signal for both
                for (int block = 0; block < 400; ++block)
                {
                    // Blocks 0, 50, …, 350 select programs 0 through 7, the same sequence in both
                    // threads.
                    if (block % 50 == 0)
                        processors[static_cast<size_t> (i)]->setCurrentProgram (block / 50);
                    source.fill (outputs[static_cast<size_t> (i)], blockFrames, SignalKind::guitar, 48000.0);
                    processors[static_cast<size_t> (i)]->processBlock (outputs[static_cast<size_t> (i)], midi);
                }
            });
    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE (std::isfinite (peak (outputs[0])));
    // Only the first channel of the last block is compared. Equal bytes show that the two
    // instances, given the same input and program sequence, did not disturb each other through
    // anything they share.
    EXPECT_EQ (std::memcmp (outputs[0].getReadPointer (0), outputs[1].getReadPointer (0), sizeof (float) * blockFrames),
               0);
}

} // namespace
