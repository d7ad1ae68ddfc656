#include "oneknob/KelvoAmpOneKnobRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace morvane
{
namespace
{

constexpr double sampleRate = 48000.0;

/** Flush-to-zero and denormals-are-zero while alive, as the runner has them during a block, so that the frame by
    frame reference computes in the same mode. */
class FlushToZero
{
public:
    FlushToZero() noexcept
    {
#if defined(__SSE__)
        saved = _mm_getcsr();
        _mm_setcsr (saved | 0x8040u);
#endif
    }
    ~FlushToZero()
    {
#if defined(__SSE__)
        _mm_setcsr (saved);
#endif
    }
    FlushToZero (const FlushToZero&) = delete;
    FlushToZero& operator= (const FlushToZero&) = delete;

private:
    unsigned int saved = 0;
};

/** A block of the script: its length, the controls it runs with and what its input channels carry. */
struct Block
{
    int frames;
    KelvoAmpOneKnobControls controls;
    bool equalChannels; ///< the second input channel repeats the first
    bool nanAtStart;    ///< the first input sample is NaN
};

/** How a host lays out the channels. */
struct Case
{
    const char* name;
    int numInputs;
    int numOutputs;
    bool inPlace;                   ///< the outputs are the inputs' buffers
    std::vector<Block> (*script)(); ///< the blocks, in order
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << c.name;
}

KelvoAmpOneKnobControls knobs (double gain, double focus, double bass, double gate = 0.0)
{
    KelvoAmpOneKnobControls c;
    c.gain = gain;
    c.focus = focus;
    c.bass = bass;
    c.gate = gate;
    return c;
}

/** Blocks of many lengths around the runner's 256 frames, with knob moves between some of them (the engine glides
    across those). */
std::vector<Block> varied (bool equalChannels)
{
    const int lengths[] = { 1, 64, 255, 256, 257, 600, 1000, 17, 512, 300 };
    std::vector<Block> blocks;
    for (int i = 0; i < 10; ++i)
    {
        const double gain = 2.0 + 0.7 * (i / 2);
        blocks.push_back (
            { lengths[i], knobs (gain, -0.4 + 0.1 * i, 4.0 + 0.2 * i, i >= 6 ? 3.0 : 0.0), equalChannels, false });
    }
    return blocks;
}

std::vector<Block> distinct()
{
    return varied (false);
}

std::vector<Block> equal()
{
    return varied (true);
}

/** Equal channels, then different ones (the engine's second channel must catch up), then equal ones again (the
    engine's channels are no longer in step: both must run). */
std::vector<Block> equalDistinctEqual()
{
    auto blocks = varied (true);
    for (size_t i = 4; i < 7; ++i)
        blocks[i].equalChannels = false;
    return blocks;
}

/** A NaN input sample in the third block: its memories go non-finite and the next block starts from clear ones. */
std::vector<Block> withNaN()
{
    auto blocks = varied (false);
    blocks[2].nanAtStart = true;
    return blocks;
}

std::vector<Block> equalWithNaN()
{
    auto blocks = varied (true);
    blocks[2].nanAtStart = true;
    return blocks;
}

/** Two input channels of a plucked tone and noise, different from each other. */
float inputSample (int channel, long frame)
{
    const double t = static_cast<double> (frame) / sampleRate;
    const double tone =
        0.3 * std::sin (2.0 * 3.141592653589793 * 110.0 * (channel + 1) * t) * std::exp (-2.0 * std::fmod (t, 0.5));
    const std::uint32_t h = static_cast<std::uint32_t> (frame * 2654435761u + static_cast<std::uint32_t> (channel));
    const double noise = (static_cast<double> (h >> 8) / 16777216.0 - 0.5) * 0.02;
    return static_cast<float> (tone + noise);
}

/** The output of a script as the runner gives it, channel by channel. */
std::vector<std::vector<float>> runRunner (const Case& c, const std::vector<Block>& blocks)
{
    KelvoAmpOneKnobRunner runner;
    runner.prepare (sampleRate, blocks.front().controls);

    std::vector<std::vector<float>> result (static_cast<size_t> (c.numOutputs));
    long position = 0;
    for (const auto& block : blocks)
    {
        const auto n = static_cast<size_t> (block.frames);
        std::vector<std::vector<float>> in (static_cast<size_t> (std::max (c.numInputs, c.numOutputs)),
                                            std::vector<float> (n));
        std::vector<std::vector<float>> out (static_cast<size_t> (c.numOutputs), std::vector<float> (n, 7.0f));
        for (int ch = 0; ch < c.numInputs; ++ch)
            for (size_t i = 0; i < n; ++i)
                in[static_cast<size_t> (ch)][i] =
                    inputSample (block.equalChannels ? 0 : ch, position + static_cast<long> (i));
        if (block.nanAtStart)
            for (int ch = 0; ch < c.numInputs; ++ch)
                in[static_cast<size_t> (ch)][0] = std::numeric_limits<float>::quiet_NaN();

        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        for (int ch = 0; ch < c.numInputs; ++ch)
            inputs.push_back (in[static_cast<size_t> (ch)].data());
        for (int ch = 0; ch < c.numOutputs; ++ch)
            outputs.push_back (c.inPlace ? in[static_cast<size_t> (ch)].data() : out[static_cast<size_t> (ch)].data());

        runner.process (inputs.data(), outputs.data(), c.numInputs, c.numOutputs, block.frames, block.controls);

        for (int ch = 0; ch < c.numOutputs; ++ch)
            result[static_cast<size_t> (ch)].insert (result[static_cast<size_t> (ch)].end(),
                                                     outputs[static_cast<size_t> (ch)],
                                                     outputs[static_cast<size_t> (ch)] + n);
        position += block.frames;
    }
    return result;
}

/** The same script through the front end one frame at a time, the plain way: controls at the start of each block,
    a mono input on both engine channels, a reset after a block that left the memories non-finite. */
std::vector<std::vector<float>> runFrameByFrame (const Case& c, const std::vector<Block>& blocks)
{
    KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (KelvoAmpOneKnobRunner::initialSampleRateHz);
    oneKnob.setControls (oneKnob.controls);
    // Prepared at the first block's controls; the first block lands its controls at once.
    oneKnob.setControls (blocks.front().controls);
    oneKnob.amp.setSampleRate (sampleRate);
    bool first = true;

    const FlushToZero flushToZero;
    std::vector<std::vector<float>> result (static_cast<size_t> (c.numOutputs));
    long position = 0;
    for (const auto& block : blocks)
    {
        oneKnob.setControls (block.controls);
        if (first)
            oneKnob.amp.apply (true, nullptr);
        first = false;
        for (int i = 0; i < block.frames; ++i)
        {
            const long frame = position + i;
            const bool nan = block.nanAtStart && i == 0;
            double l = nan ? std::numeric_limits<double>::quiet_NaN() : inputSample (0, frame);
            double r = l;
            if (c.numInputs >= 2 && c.numOutputs >= 2 && !nan)
                r = inputSample (block.equalChannels ? 0 : 1, frame);
            oneKnob.amp.process (l, r);
            result[0].push_back (static_cast<float> (l));
            if (c.numOutputs >= 2)
                result[1].push_back (static_cast<float> (r));
        }
        if (!oneKnob.amp.hasFiniteState())
            oneKnob.amp.reset();
        position += block.frames;
    }
    return result;
}

class KelvoAmpOneKnobRunnerBits : public testing::TestWithParam<Case>
{
};

// Whatever path the runner takes (one engine channel for mono and equal channels, runs of 256 frames, the reset
// after a NaN), every output sample has the bits of the plain frame-by-frame loop.
TEST_P (KelvoAmpOneKnobRunnerBits, EqualFrameByFrame)
{
    const auto& c = GetParam();
    const auto blocks = c.script();
    const auto expected = runFrameByFrame (c, blocks);
    const auto actual = runRunner (c, blocks);

    ASSERT_EQ (actual.size(), expected.size());
    for (size_t ch = 0; ch < actual.size(); ++ch)
    {
        ASSERT_EQ (actual[ch].size(), expected[ch].size());
        for (size_t i = 0; i < actual[ch].size(); ++i)
        {
            // A NaN's sign and payload depend on how the compiler orders the operations that carried it; any NaN
            // passes a NaN through.
            if (std::isnan (actual[ch][i]) && std::isnan (expected[ch][i]))
                continue;
            ASSERT_EQ (std::bit_cast<std::uint32_t> (actual[ch][i]), std::bit_cast<std::uint32_t> (expected[ch][i]))
                << "channel " << ch << ", frame " << i << ": " << actual[ch][i] << " against " << expected[ch][i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Layouts, KelvoAmpOneKnobRunnerBits,
    testing::Values (Case{ "mono", 1, 1, false, distinct }, Case{ "monoInPlace", 1, 1, true, distinct },
                     Case{ "monoToStereo", 1, 2, false, distinct }, Case{ "stereo", 2, 2, false, distinct },
                     Case{ "stereoInPlace", 2, 2, true, distinct }, Case{ "stereoEqual", 2, 2, false, equal },
                     Case{ "stereoEqualDistinctEqual", 2, 2, false, equalDistinctEqual },
                     Case{ "stereoNaN", 2, 2, false, withNaN }, Case{ "stereoEqualNaN", 2, 2, false, equalWithNaN },
                     Case{ "monoNaN", 1, 1, false, withNaN }),
    [] (const testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });

// Outputs past the second carry nothing, whatever they held.
TEST (KelvoAmpOneKnobRunner, ClearsOutputsPastTheSecond)
{
    KelvoAmpOneKnobRunner runner;
    runner.prepare (sampleRate, {});
    std::vector<float> in (100, 0.25f);
    std::vector<std::vector<float>> out (4, std::vector<float> (100, 3.0f));
    const float* inputs[] = { in.data(), in.data() };
    float* outputs[] = { out[0].data(), out[1].data(), out[2].data(), out[3].data() };

    runner.process (inputs, outputs, 2, 4, 100, {});

    EXPECT_EQ (out[0], out[1]);
    EXPECT_NE (out[0], std::vector<float> (100, 3.0f));
    EXPECT_EQ (out[2], std::vector<float> (100, 0.0f));
    EXPECT_EQ (out[3], std::vector<float> (100, 0.0f));
}

// The first block after prepare() lands its controls at once, whatever the prepare was given: a host that restores
// a state between preparing and playing gets the same bits as one that prepared at the restored settings.
TEST (KelvoAmpOneKnobRunner, TheFirstBlockAfterPrepareLandsItsControlsAtOnce)
{
    const auto controls = knobs (7.33, -0.4, 3.0, 2.0);

    KelvoAmpOneKnobRunner restored; // prepared at the neutral controls, then handed the restored ones
    restored.prepare (sampleRate, {});
    KelvoAmpOneKnobRunner prepared; // prepared at them
    prepared.prepare (sampleRate, controls);

    std::vector<float> in (4000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = inputSample (0, static_cast<long> (i));
    std::vector<float> a (in.size()), b (in.size());
    const float* inputs[] = { in.data() };
    float* outA[] = { a.data() };
    float* outB[] = { b.data() };
    restored.process (inputs, outA, 1, 1, static_cast<int> (in.size()), controls);
    prepared.process (inputs, outB, 1, 1, static_cast<int> (in.size()), controls);

    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ (std::bit_cast<std::uint32_t> (a[i]), std::bit_cast<std::uint32_t> (b[i])) << "frame " << i;
}

} // namespace
} // namespace morvane
