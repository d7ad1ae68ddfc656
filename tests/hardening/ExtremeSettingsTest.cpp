// The far corners a host can reach: every rate from 8 kHz to 384 kHz with every program, every parameter at an end
// of its range at once, nonsense rates, blocks from 0 to 8192 frames, and buffers with fewer channels than the layout.

#include "HardeningSupport.h"
#include "PluginTestSignals.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace
{

using namespace kelvo::hardening;

void process (AmpOneKnobProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

double rms (const juce::AudioBuffer<float>& buffer)
{
    double sum = 0.0;
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            sum += static_cast<double> (buffer.getSample (channel, i)) * buffer.getSample (channel, i);
    return std::sqrt (sum / (buffer.getNumChannels() * static_cast<double> (buffer.getNumSamples())));
}

//==============================================================================
class AmpOneKnobSampleRate : public ::testing::TestWithParam<double>
{
};

// A fifth of a second of notes and a full-scale burst through every program: finite, bounded and not silent.
TEST_P (AmpOneKnobSampleRate, EveryProgramPlaysFiniteAndBounded)
{
    const double rate = GetParam();
    const int frames = static_cast<int> (0.2 * rate);

    for (int program = 0; program < 12; ++program)
    {
        SCOPED_TRACE (program);
        AmpOneKnobProcessor processor;
        processor.setCurrentProgram (program);
        processor.prepareToPlay (rate, 1024);

        SignalSource source (program);
        juce::AudioBuffer<float> buffer (2, 1024);
        double loudest = 0.0;
        for (int done = 0; done < frames; done += buffer.getNumSamples())
        {
            source.fill (buffer, buffer.getNumSamples(), done < frames / 2 ? SignalKind::guitar : SignalKind::fullScale,
                         rate);
            process (processor, buffer);
            const float blockPeak = peak (buffer);
            ASSERT_TRUE (std::isfinite (blockPeak)) << "at frame " << done;
            ASSERT_LE (blockPeak, outputBound) << "at frame " << done;
            loudest = std::max (loudest, rms (buffer));
        }
        EXPECT_GT (loudest, 1.0e-3);
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, AmpOneKnobSampleRate, ::testing::ValuesIn (sampleRatesHz),
                          [] (const auto& info) { return std::to_string (static_cast<int> (info.param)) + "Hz"; });

// Every parameter at one end of its range, all at once: the two extreme corners and a seeded choice of mixed ones,
// at the lowest, a common and the highest rate, on notes and on a full-scale square.
TEST (AmpOneKnobExtremes, EveryParameterAtAnEndOfItsRangeAtOnce)
{
    std::vector<unsigned> corners = { 0u, 0x7ffu };
    juce::Random random (11);
    for (int i = 0; i < 24; ++i)
        corners.push_back (static_cast<unsigned> (random.nextInt (0x800)));

    for (double rate : { 8000.0, 48000.0, 384000.0 })
        for (unsigned corner : corners)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, corner " << corner);
            AmpOneKnobProcessor processor;
            setCorner (processor, corner);
            processor.prepareToPlay (rate, 2048);

            SignalSource source (static_cast<int> (corner));
            juce::AudioBuffer<float> buffer (2, 2048);
            for (auto kind : { SignalKind::guitar, SignalKind::fullScale, SignalKind::silence })
            {
                source.fill (buffer, buffer.getNumSamples(), kind, rate);
                process (processor, buffer);
                const float blockPeak = peak (buffer);
                ASSERT_TRUE (std::isfinite (blockPeak));
                ASSERT_LE (blockPeak, outputBound);
            }
        }
}

//==============================================================================
class AmpOneKnobFirstPrepare : public ::testing::TestWithParam<double>
{
};

// A nonsense rate in the very first prepare keeps the rate of construction, 44.1 kHz. (The first milliseconds
// differ a little from a prepare at 44.1 kHz: the coefficient glide starts from the engine's first design instead
// of the neutral one; once it is over, only the rate shows.)
TEST_P (AmpOneKnobFirstPrepare, WithANonsenseRateRunsAtTheStartingRate)
{
    constexpr int frames = 44100;
    const auto input = kelvo::test::makeSignal (2, frames, 44100.0, 5);
    auto run = [&input] (double rate)
    {
        AmpOneKnobProcessor processor;
        processor.setCurrentProgram (7);
        processor.prepareToPlay (rate, 512);
        auto buffer = input;
        process (processor, buffer);
        return buffer;
    };
    auto differenceInTheLastQuarter = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float largest = 0.0f;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = frames * 3 / 4; i < frames; ++i)
                largest = std::max (largest, std::abs (a.getSample (channel, i) - b.getSample (channel, i)));
        return largest;
    };

    const auto bad = run (GetParam());
    EXPECT_TRUE (kelvo::test::allFinite (bad));
    EXPECT_LT (differenceInTheLastQuarter (bad, run (44100.0)), 1.0e-5f);
    EXPECT_GT (differenceInTheLastQuarter (bad, run (48000.0)), 1.0e-3f);
}

INSTANTIATE_TEST_SUITE_P (Rates, AmpOneKnobFirstPrepare,
                          ::testing::Values (std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(), 0.0, -0.0, -44100.0,
                                             -std::numeric_limits<double>::denorm_min()),
                          [] (const auto& info) { return kelvo::test::numberName (info.param) + "Hz"; });

//==============================================================================
// Blocks of every size a host may send, empty ones and ones larger than announced in prepareToPlay among them,
// give exactly the samples of one long block.
TEST (AmpOneKnobBlocks, FromZeroToTheLargestGiveTheSamplesOfOneLongBlock)
{
    const std::vector<int> sizes = { 0, maxBlockFrames, 0, 1, 0, 0, maxBlockFrames - 1, 4096, 0, 2, 3000, 8000, 0, 5 };
    int total = 0;
    for (int size : sizes)
        total += size;

    const auto input = kelvo::test::makeSignal (2, total, 48000.0, 3);
    auto runInBlocks = [&input] (const std::vector<int>& blockSizes)
    {
        AmpOneKnobProcessor processor;
        processor.setCurrentProgram (6);
        processor.prepareToPlay (48000.0, 512); // smaller than most blocks to come
        auto output = input;
        int start = 0;
        for (int size : blockSizes)
        {
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start, size);
            process (processor, block);
            start += size;
        }
        return output;
    };

    const auto whole = runInBlocks ({ total });
    EXPECT_TRUE (kelvo::test::allFinite (whole));
    EXPECT_TRUE (kelvo::test::bitIdentical (runInBlocks (sizes), whole));
}

//==============================================================================
// A host may hand over a buffer with fewer channels than the layout. Without any channel only the control update
// happens: the next block plays exactly as after an empty stereo block.
TEST (AmpOneKnobChannels, ABufferWithoutChannelsOnlyUpdatesTheControls)
{
    auto run = [] (juce::AudioBuffer<float>& nothing)
    {
        AmpOneKnobProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        setPlainValue (processor, "gain", 9.0f);
        process (processor, nothing);
        auto next = kelvo::test::makeSignal (2, 1024, 48000.0, 8);
        process (processor, next);
        return next;
    };

    juce::AudioBuffer<float> noChannels (0, 512);
    juce::AudioBuffer<float> noFrames (2, 0);
    EXPECT_TRUE (kelvo::test::bitIdentical (run (noChannels), run (noFrames)));
}

// One channel under a stereo layout is played as the mono layout plays it.
TEST (AmpOneKnobChannels, OneChannelUnderAStereoLayoutPlaysAsMono)
{
    auto run = [] (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        AmpOneKnobProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        EXPECT_TRUE (processor.setBusesLayout (layout));
        processor.setCurrentProgram (8);
        processor.prepareToPlay (48000.0, 512);
        auto buffer = kelvo::test::makeSignal (1, 3000, 48000.0, 4);
        process (processor, buffer);
        return buffer;
    };

    const auto mono = run (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono());
    EXPECT_TRUE (kelvo::test::allFinite (mono));
    EXPECT_TRUE (
        kelvo::test::bitIdentical (run (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()), mono));
    EXPECT_TRUE (
        kelvo::test::bitIdentical (run (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo()), mono));
}

} // namespace
