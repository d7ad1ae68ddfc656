// Hostile input samples: NaN, infinities, denormals and huge finite values. A NaN passes through the block it arrives
// in, like any other sample; what must never happen is that one bad sample leaves the plug-in broken afterwards.

#include "HardeningSupport.h"
#include "PluginTestSignals.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>

namespace
{

using namespace kelvo::hardening;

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
    return kelvo::test::makeSignal (2, blockFrames, sampleRateHz, 10 + index);
}

void process (AmpOneKnobProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** The RMS level of a buffer over all its channels, in dB. */
double levelDb (const juce::AudioBuffer<float>& buffer)
{
    double sum = 0.0;
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            sum += static_cast<double> (buffer.getSample (channel, i)) * buffer.getSample (channel, i);
    return 10.0 * std::log10 (sum / (buffer.getNumChannels() * buffer.getNumSamples()));
}

/** The engine of a processor, played without the processor's end-of-block check: at the same rate with the same
    controls, started on them without a glide and with every signal memory cleared, as the processor's engine starts
    after prepareToPlay and after recovering. It plays stereo blocks in place, as processBlock does. */
class ReferenceEngine
{
public:
    explicit ReferenceEngine (const AmpOneKnobProcessor& processor)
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

    const morvane::KelvoAmp& amp() const { return frontEnd.amp; }

private:
    morvane::KelvoAmpOneKnob frontEnd;
};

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

        ReferenceEngine cleared (*hit);
        for (int block = 4; block < 8; ++block)
        {
            auto played = signalBlock (block);
            auto expected = played;
            process (*hit, played);
            cleared.process (expected);
            ASSERT_TRUE (kelvo::test::allFinite (played)) << "block " << block;
            ASSERT_TRUE (kelvo::test::bitIdentical (played, expected)) << "block " << block;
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

    ReferenceEngine cleared (hit);
    auto played = signalBlock (1);
    auto expected = played;
    process (hit, played);
    cleared.process (expected, true);
    EXPECT_TRUE (kelvo::test::allFinite (played));
    EXPECT_TRUE (kelvo::test::bitIdentical (played, expected));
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
// Huge finite samples. The stages clip them like any other sample, but the gate's and the compressor's detectors in
// front of the stages follow them up to levels no real signal reaches, and from 1e30 the compressor would take
// seconds to release, the amp all but silent meanwhile. Past the engine's sane detector levels the processor treats
// them as it treats a NaN: the engine starts again from cleared memories after the block that carried them, or after
// the next one while the detectors are still climbing. Levels a real signal can reach are left to the chain.

/** What the processor does about a huge sample. */
enum class Expect
{
    leftToTheChain, ///< nothing: the output is the unchecked engine's, bit for bit
    mended          ///< the engine starts from cleared memories after the block or the next one
};

struct HugeCase
{
    const char* what;
    float value;
    int channel; ///< -1: both
    int first;   ///< first frame of the bad block that carries the value
    int count;   ///< frames in a row that carry it
    Expect expect;
};

void PrintTo (const HugeCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobHugeInput : public ::testing::TestWithParam<HugeCase>
{
};

// Mended, the processor plays from the block after the bad one (or the next) exactly as an engine started from cleared
// memories, and its level is back with the clean render's, the same blocks without the huge values, within 1 dB.
TEST_P (AmpOneKnobHugeInput, IsMendedWithinABlockOrTwoWhenNoRealSignalCouldGiveIt)
{
    const auto& c = GetParam();
    constexpr int badBlock = 3;
    constexpr int lastBlock = 8;

    for (int program : { 0, 1, 7, 9, 11 })
    {
        SCOPED_TRACE (program);
        auto hit = makeProcessor (program);
        auto twin = makeProcessor (program); // the clean render
        ReferenceEngine unchecked (*hit);
        std::unique_ptr<ReferenceEngine> cleared; // started at the end of the bad block, then at the end of the next

        for (int block = 0; block <= lastBlock; ++block)
        {
            SCOPED_TRACE ("block " + std::to_string (block));
            auto played = signalBlock (block);
            auto clean = played;
            if (block == badBlock)
                for (int channel = 0; channel < 2; ++channel)
                    for (int i = c.first; i < c.first + c.count; ++i)
                        if (c.channel < 0 || c.channel == channel)
                            played.setSample (channel, i, c.value);

            auto expected = played;
            process (*hit, played);
            process (*twin, clean);
            ASSERT_TRUE (std::isfinite (peak (played)));
            ASSERT_LE (peak (played), outputBound);
            if (c.expect == Expect::mended && block >= badBlock + 2)
            {
                ASSERT_NEAR (levelDb (played), levelDb (clean), 1.0);
            }

            if (c.expect == Expect::leftToTheChain || block <= badBlock)
            {
                unchecked.process (expected);
                ASSERT_TRUE (kelvo::test::bitIdentical (played, expected))
                    << "the processor changed the chain's output";
                continue;
            }

            if (cleared == nullptr)
                cleared = std::make_unique<ReferenceEngine> (*hit);
            cleared->process (expected);
            if (!kelvo::test::bitIdentical (played, expected))
            {
                // Not mended at the end of the bad block: then it must have been at the end of this one.
                ASSERT_EQ (block, badBlock + 1) << "not mended after the bad block nor after the next";
                cleared = nullptr;
            }
        }
    }
}

constexpr int lastFrame = blockFrames - 1;

INSTANTIATE_TEST_SUITE_P (
    Samples, AmpOneKnobHugeInput,
    ::testing::Values (
        // +60 and +80 dBFS: louder than any guitar or mix, yet within the detectors' margin over a +40 dBFS signal.
        HugeCase{ "oneSampleOf1e3", 1.0e3f, -1, 200, 1, Expect::leftToTheChain },
        HugeCase{ "aBurstOfMinus1e3InTheRightChannel", -1.0e3f, 1, 300, 16, Expect::leftToTheChain },
        HugeCase{ "aBlockOf1e4", 1.0e4f, -1, 0, blockFrames, Expect::leftToTheChain },
        HugeCase{ "aBurstOf1e6", 1.0e6f, -1, 100, 8, Expect::mended },
        HugeCase{ "oneSampleOf1e8InTheLeftChannel", 1.0e8f, 0, 17, 1, Expect::mended },
        HugeCase{ "oneSampleOf1e10", 1.0e10f, -1, 100, 1, Expect::mended },
        HugeCase{ "aBurstOfMinus1e10InTheRightChannel", -1.0e10f, 1, 400, 4, Expect::mended },
        HugeCase{ "oneSampleOf1e20AtTheLastFrame", 1.0e20f, 0, lastFrame, 1, Expect::mended },
        HugeCase{ "oneSampleOf1e30", 1.0e30f, -1, 100, 1, Expect::mended },
        HugeCase{ "oneSampleOfMinus1e30InTheRightChannel", -1.0e30f, 1, 100, 1, Expect::mended },
        HugeCase{ "oneSampleOfTheLargestFloat", FLT_MAX, -1, 100, 1, Expect::mended },
        HugeCase{ "aBlockOf1e30", 1.0e30f, -1, 0, blockFrames, Expect::mended },
        HugeCase{ "aBlockOfMinusTheLargestFloat", -FLT_MAX, -1, 0, blockFrames, Expect::mended }),
    [] (const auto& info) { return std::string (info.param.what); });

//==============================================================================
// The other side of the mend: nothing a real signal can do sets it off. At the hottest settings the knobs reach
// (input +24 dB, boost 10, focus -100 %, the clean end of the path with character fully back), signals of +40 dBFS
// (sample magnitude 100) play exactly as through the unchecked engine, and leave both detectors at least 20 dB under
// the levels the engine takes as sane.

struct LoudCase
{
    const char* what;
    double (*sample) (int frame, juce::Random& random); ///< -1..1, scaled to +40 dBFS
};

void PrintTo (const LoudCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobFortyDbfsInput : public ::testing::TestWithParam<LoudCase>
{
};

TEST_P (AmpOneKnobFortyDbfsInput, AtTheHottestSettingsIsNeverMended)
{
    constexpr float fortyDbfs = 100.0f;
    AmpOneKnobProcessor hot;
    setPlainValue (hot, "input", 24.0f);
    setPlainValue (hot, "boost", 10.0f);
    setPlainValue (hot, "gain", 1.0f);
    setPlainValue (hot, "character", 0.0f);
    setPlainValue (hot, "focus", -100.0f);
    hot.prepareToPlay (sampleRateHz, blockFrames);
    ReferenceEngine unchecked (hot);

    juce::Random random (3);
    double gateLevel = 0.0;
    double compressorLevel = 0.0;
    int frame = 0;
    for (int block = 0; block < 24; ++block)
    {
        juce::AudioBuffer<float> played (2, blockFrames);
        for (int i = 0; i < blockFrames; ++i, ++frame)
        {
            const float v = fortyDbfs * static_cast<float> (GetParam().sample (frame, random));
            played.setSample (0, i, v);
            played.setSample (1, i, -0.5f * v);
        }
        auto expected = played;
        process (hot, played);
        unchecked.process (expected);
        ASSERT_TRUE (kelvo::test::bitIdentical (played, expected)) << "block " << block;
        gateLevel = std::max (gateLevel, unchecked.amp().gateEnvelope);
        compressorLevel = std::max (compressorLevel, unchecked.amp().compEnvelope);
    }
    EXPECT_LE (gateLevel, 0.1 * morvane::KelvoAmp::saneGateLevel);
    EXPECT_LE (compressorLevel, 0.1 * morvane::KelvoAmp::saneCompressorLevel);
}

double square (int frame, double hz)
{
    return std::fmod (frame * hz / sampleRateHz, 1.0) < 0.5 ? 1.0 : -1.0;
}

INSTANTIATE_TEST_SUITE_P (
    Signals, AmpOneKnobFortyDbfsInput,
    ::testing::Values (LoudCase{ "squareAt55Hz", [] (int n, juce::Random&) { return square (n, 55.0); } },
                       LoudCase{ "squareAt700Hz", [] (int n, juce::Random&) { return square (n, 700.0); } },
                       LoudCase{ "squareAt3kHz", [] (int n, juce::Random&) { return square (n, 3000.0); } },
                       LoudCase{ "sineAt150Hz", [] (int n, juce::Random&)
                                 { return std::sin (2.0 * std::numbers::pi * 150.0 * n / sampleRateHz); } },
                       LoudCase{ "fullScaleNoise", [] (int, juce::Random& r) { return 2.0 * r.nextDouble() - 1.0; } },
                       LoudCase{ "alternatingSigns", [] (int n, juce::Random&) { return n % 2 == 0 ? 1.0 : -1.0; } },
                       LoudCase{ "clicks", [] (int n, juce::Random&) { return n % 97 == 0 ? 1.0 : 0.0; } },
                       LoudCase{ "aStepToDc", [] (int n, juce::Random&) { return n < 1000 ? 0.0 : 1.0; } }),
    [] (const auto& info) { return std::string (info.param.what); });

//==============================================================================
// At the engine itself, with double samples: levels a float sample cannot hold, up to the largest double, are
// noticed as well, by the end of the block that carried them or the next.

class KelvoAmpAbsurdLevel : public ::testing::TestWithParam<double>
{
};

TEST_P (KelvoAmpAbsurdLevel, IsNoticedByTheEndOfTheBlockOrTheNext)
{
    for (int at : { 0, 100, blockFrames - 1 })
    {
        SCOPED_TRACE (at);
        morvane::KelvoAmpOneKnob frontEnd;
        frontEnd.amp.setSampleRate (sampleRateHz);
        frontEnd.setControls (frontEnd.controls);
        std::array<double, blockFrames> left{};
        std::array<double, blockFrames> right{};
        left[(size_t) at] = GetParam();
        right[(size_t) at] = -GetParam();
        frontEnd.amp.processBlock (left.data(), right.data(), blockFrames);
        if (frontEnd.amp.hasSaneState())
        {
            left.fill (0.0);
            right.fill (0.0);
            frontEnd.amp.processBlock (left.data(), right.data(), blockFrames);
        }
        EXPECT_FALSE (frontEnd.amp.hasSaneState());
    }
}

INSTANTIATE_TEST_SUITE_P (Levels, KelvoAmpAbsurdLevel,
                          ::testing::Values (1.0e8, 1.0e10, 1.0e30, 1.0e100, 1.0e300, DBL_MAX),
                          [] (const auto& info)
                          {
                              return info.param == DBL_MAX
                                         ? std::string ("largestDouble")
                                         : "tenToThe" + std::to_string (std::lround (std::log10 (info.param)));
                          });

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
        ASSERT_TRUE (kelvo::test::bitIdentical (denormal, silence)) << "block " << block;
    }

    auto after = signalBlock (1);
    auto expected = after;
    process (*withDenormals, after);
    process (*withSilence, expected);
    EXPECT_TRUE (kelvo::test::bitIdentical (after, expected));
}

} // namespace
