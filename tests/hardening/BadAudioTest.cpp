// Hostile input samples: NaN, infinities, denormals and huge finite values. A NaN passes through the block it arrives
// in, like any other sample; what must never happen is that one bad sample leaves the plug-in broken afterwards.

#include "HardeningSupport.h"
#include "PluginTestSignals.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <memory>

namespace
{

using namespace kelvohardening;

constexpr double sampleRateHz = 48000.0;
constexpr int blockFrames = 512;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

/** A prepared processor on the given program, with the gate, feel and boost on as well, so that every detector and
    envelope of the chain sees the bad sample. */
std::unique_ptr<AmpOneKnobProcessor> makeProcessor (int program)
{
    auto processor = std::make_unique<AmpOneKnobProcessor>();
    processor->setCurrentProgram (program);
    setPlainValue (*processor, "gate", 2.0f);
    setPlainValue (*processor, "feel", 4.0f);
    setPlainValue (*processor, "boost", 2.0f);
    processor->prepareToPlay (sampleRateHz, blockFrames);
    return processor;
}

juce::AudioBuffer<float> signalBlock (int index)
{
    return kelvotest::makeSignal (2, blockFrames, sampleRateHz, 10 + index);
}

void process (AmpOneKnobProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** The engine as a recovered processor holds it: prepared the processor's way at the same rate with the same
    controls, its coefficient glides finished and every signal memory cleared. It plays stereo blocks in place, as
    processBlock does. */
class ClearedEngine
{
public:
    explicit ClearedEngine (const AmpOneKnobProcessor& processor)
    {
        frontEnd.amp.setSampleRate (44100.0);
        frontEnd.setControls (frontEnd.controls);
        frontEnd.amp.setSampleRate (sampleRateHz);
        frontEnd.haveControls = false;
        frontEnd.setControls (frontEnd.controls);
        frontEnd.setControls (processor.readControls());
        frontEnd.amp.apply (true, nullptr);
        frontEnd.amp.reset();
    }

    void process (juce::AudioBuffer<float>& buffer, bool monoIn = false)
    {
        juce::ScopedNoDenormals noDenormals;
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            double left = buffer.getSample (0, i);
            double right = monoIn ? left : static_cast<double> (buffer.getSample (1, i));
            frontEnd.amp.process (left, right);
            buffer.setSample (0, i, static_cast<float> (left));
            buffer.setSample (1, i, static_cast<float> (right));
        }
    }

private:
    morvane::KelvoAmpOneKnob frontEnd;
};

/** The largest difference between two buffers of the same shape. */
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (channel, i) - b.getSample (channel, i)));
    return largest;
}

//==============================================================================
struct NonFiniteCase
{
    const char* what;
    float value;
    int channel; ///< -1: both
    int frame;   ///< -1: every frame
};

void PrintTo (const NonFiniteCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobNonFiniteInput : public ::testing::TestWithParam<NonFiniteCase>
{
};

// From the block after the bad one on, the processor plays exactly as an engine with the same settings and cleared
// memories: nothing of the bad sample is left anywhere in the chain.
TEST_P (AmpOneKnobNonFiniteInput, TheNextBlockPlaysFromClearedMemories)
{
    const auto& c = GetParam();
    for (int program : { 0, 1, 7, 9, 11 })
    {
        SCOPED_TRACE (program);
        auto hit = makeProcessor (program);
        for (int block = 0; block < 3; ++block)
        {
            auto buffer = signalBlock (block);
            process (*hit, buffer);
        }

        auto bad = signalBlock (3);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockFrames; ++i)
                if ((c.channel < 0 || c.channel == channel) && (c.frame < 0 || c.frame == i))
                    bad.setSample (channel, i, c.value);
        process (*hit, bad);

        ClearedEngine cleared (*hit);
        for (int block = 4; block < 8; ++block)
        {
            auto played = signalBlock (block);
            auto expected = played;
            process (*hit, played);
            cleared.process (expected);
            ASSERT_TRUE (kelvotest::allFinite (played)) << "block " << block;
            ASSERT_TRUE (kelvotest::bitIdentical (played, expected)) << "block " << block;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Samples, AmpOneKnobNonFiniteInput,
    ::testing::Values (NonFiniteCase{ "nanMidBlockLeft", nan, 0, 200 },
                       NonFiniteCase{ "nanInTheRightChannelOnly", nan, 1, 17 },
                       NonFiniteCase{ "signallingNan", std::numeric_limits<float>::signaling_NaN(), 0, 3 },
                       NonFiniteCase{ "infinityAtTheFirstFrame", infinity, -1, 0 },
                       NonFiniteCase{ "minusInfinityAtTheLastFrame", -infinity, 0, blockFrames - 1 },
                       NonFiniteCase{ "nanInEveryFrame", nan, -1, -1 }),
    [] (const auto& info) { return std::string (info.param.what); });

TEST (AmpOneKnobNonFiniteInput, AMonoInputIsRecoveredToo)
{
    AmpOneKnobProcessor hit;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (hit.setBusesLayout (layout));
    hit.prepareToPlay (sampleRateHz, blockFrames);

    auto bad = signalBlock (0);
    bad.setSample (0, 100, nan);
    process (hit, bad);

    ClearedEngine cleared (hit);
    auto played = signalBlock (1);
    auto expected = played;
    process (hit, played);
    cleared.process (expected, true);
    EXPECT_TRUE (kelvotest::allFinite (played));
    EXPECT_TRUE (kelvotest::bitIdentical (played, expected));
}

// A host with a broken source upstream: bad samples again and again, at random. Every clean block is finite and
// bounded, and the plug-in is still playing at the end.
TEST (AmpOneKnobNonFiniteInput, BadSamplesOverAndOverNeverBreakTheCleanBlocks)
{
    auto processor = makeProcessor (9);
    juce::Random random (77);
    const float badValues[] = { nan, infinity, -infinity, 1.0e30f, -FLT_MAX, 1.0e-40f };

    float lastPeak = 0.0f;
    for (int block = 0; block < 240; ++block)
    {
        auto buffer = signalBlock (block % 16);
        const bool poisoned = block % 3 == 1;
        if (poisoned)
            for (int hits = 1 + random.nextInt (4); --hits >= 0;)
                buffer.setSample (random.nextInt (2), random.nextInt (blockFrames), badValues[random.nextInt (6)]);

        process (*processor, buffer);
        if (!poisoned)
        {
            lastPeak = peak (buffer);
            ASSERT_TRUE (std::isfinite (lastPeak)) << "block " << block;
            ASSERT_LE (lastPeak, outputBound) << "block " << block;
        }
    }
    EXPECT_GT (lastPeak, 0.01f);
}

//==============================================================================
struct HugeCase
{
    const char* what;
    float value;
    bool wholeBlock;
};

void PrintTo (const HugeCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobHugeInput : public ::testing::TestWithParam<HugeCase>
{
};

// Huge finite values are a real (if absurd) signal: the stages clip them, and the compressor, which sees a level
// hundreds of decibels over its threshold, ducks and then releases at its own pace (after a sample of 1e30 the sound
// is back in about 7 s, after the largest float in about 9 s). The output stays finite and bounded all the way, and
// the plug-in comes back to its normal sound, not silent for good.
TEST_P (AmpOneKnobHugeInput, StaysFiniteAndBoundedAndComesBack)
{
    const auto& c = GetParam();
    constexpr int secondsAllowed = 12;
    constexpr int blocksAllowed = static_cast<int> (secondsAllowed * sampleRateHz / blockFrames);

    for (int program : { 0, 9 })
    {
        SCOPED_TRACE (program);
        auto hit = makeProcessor (program);
        auto bad = signalBlock (0);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockFrames; ++i)
                if (c.wholeBlock || i == 100)
                    bad.setSample (channel, i, c.value);
        process (*hit, bad);
        ASSERT_TRUE (std::isfinite (peak (bad)));
        ASSERT_LE (peak (bad), outputBound);

        auto twin = makeProcessor (program); // the same blocks, without the huge values
        auto twinBad = signalBlock (0);
        process (*twin, twinBad);
        int block = 1;
        for (;; ++block)
        {
            ASSERT_LT (block, blocksAllowed) << "still not back to normal after " << secondsAllowed << " s";
            auto played = signalBlock (block);
            auto expected = played;
            process (*hit, played);
            process (*twin, expected);
            ASSERT_TRUE (std::isfinite (peak (played))) << "block " << block;
            ASSERT_LE (peak (played), outputBound) << "block " << block;
            if (largestDifference (played, expected) < 1.0e-4f)
                break;
        }
        RecordProperty ("blocksToRecover" + std::to_string (program), block);
    }
}

INSTANTIATE_TEST_SUITE_P (Samples, AmpOneKnobHugeInput,
                          ::testing::Values (HugeCase{ "oneSampleOf1e30", 1.0e30f, false },
                                             HugeCase{ "oneSampleOfMinus1e30", -1.0e30f, false },
                                             HugeCase{ "oneSampleOfTheLargestFloat", FLT_MAX, false },
                                             HugeCase{ "aBlockOf1e30", 1.0e30f, true },
                                             HugeCase{ "aBlockOfMinusTheLargestFloat", -FLT_MAX, true }),
                          [] (const auto& info) { return std::string (info.param.what); });

//==============================================================================
// With denormals-are-zero on for the block, a denormal input sample is heard as the zero it nearly is: the output
// is the output for silence, bit for bit, and nothing slow is left in the chain.
TEST (AmpOneKnobDenormalInput, IsHeardAsSilence)
{
#if !defined(__SSE__)
    GTEST_SKIP() << "denormals-are-zero is an SSE mode";
#endif
    auto withDenormals = makeProcessor (9);
    auto withSilence = makeProcessor (9);
    for (auto* p : { withDenormals.get(), withSilence.get() })
    {
        auto history = signalBlock (0);
        process (*p, history);
    }

    const float denormals[] = { 1.0e-40f, -1.0e-42f, std::numeric_limits<float>::denorm_min(), -1.1e-38f };
    for (int block = 0; block < 8; ++block)
    {
        juce::AudioBuffer<float> denormal (2, blockFrames);
        juce::AudioBuffer<float> silence (2, blockFrames);
        silence.clear();
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockFrames; ++i)
                denormal.setSample (channel, i, denormals[(i + channel + block) % 4]);

        process (*withDenormals, denormal);
        process (*withSilence, silence);
        ASSERT_TRUE (kelvotest::bitIdentical (denormal, silence)) << "block " << block;
    }

    auto after = signalBlock (1);
    auto expected = after;
    process (*withDenormals, after);
    process (*withSilence, expected);
    EXPECT_TRUE (kelvotest::bitIdentical (after, expected));
}

} // namespace
