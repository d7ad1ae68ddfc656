// The built LV2 binary driven through the LV2 C interface as a host drives it: the two plug-ins it offers, what it
// does with the values hosts put on its control ports, in-place buffers, and no allocation in run().

#include "KelvoAmpLv2Bundle.h"

#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobRunner.h"

#include <lv2/core/lv2.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace
{

std::atomic<bool> countingAllocations{ false };
std::atomic<long> allocationCount{ 0 };

} // namespace

// Counts every allocation of this program, the loaded plug-in's included, while counting is switched on.
void* operator new (std::size_t size)
{
    if (countingAllocations.load (std::memory_order_relaxed))
        allocationCount.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    if (countingAllocations.load (std::memory_order_relaxed))
        allocationCount.fetch_add (1, std::memory_order_relaxed);
    return std::malloc (size == 0 ? 1 : size);
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}

namespace
{

constexpr double sampleRate = 48000.0;

/** The plug-in binary, loaded once. */
const LV2_Descriptor* descriptor (uint32_t index)
{
    static void* library = dlopen (KELVO_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return nullptr;
    static auto* entry = reinterpret_cast<LV2_Descriptor_Function> (dlsym (library, "lv2_descriptor"));
    return entry != nullptr ? entry (index) : nullptr;
}

/** One instance with its ports connected to buffers of this object. */
struct Plugin
{
    explicit Plugin (const kelvo::lv2::Variant& v, const LV2_Descriptor* d)
        : variant (v)
        , desc (d)
    {
        static const LV2_Feature* const noFeatures[] = { nullptr };
        handle = desc->instantiate (desc, sampleRate, "/", noFeatures);
        for (uint32_t i = 0; i < kelvo::lv2::numControlPorts; ++i)
        {
            controls[i] = morvane::kelvoAmpParameters()[i].defaultValue;
            desc->connect_port (handle, i, &controls[i]);
        }
    }

    ~Plugin()
    {
        if (handle != nullptr)
        {
            desc->deactivate (handle);
            desc->cleanup (handle);
        }
    }

    Plugin (const Plugin&) = delete;
    Plugin& operator= (const Plugin&) = delete;

    /** Connects the audio ports to these buffers. */
    void connect (const std::vector<float*>& inputs, const std::vector<float*>& outputs)
    {
        for (int c = 0; c < variant.numInputs; ++c)
            desc->connect_port (handle, variant.inputPort (c), inputs[static_cast<size_t> (c)]);
        for (int c = 0; c < variant.numOutputs; ++c)
            desc->connect_port (handle, variant.outputPort (c), outputs[static_cast<size_t> (c)]);
    }

    const kelvo::lv2::Variant& variant;
    const LV2_Descriptor* desc;
    LV2_Handle handle = nullptr;
    std::array<float, kelvo::lv2::numControlPorts> controls{};
};

/** The front end's controls for the values on the control ports, as the VST 3 reads its parameters. */
morvane::KelvoAmpOneKnobControls controlsFor (const std::array<float, kelvo::lv2::numControlPorts>& ports)
{
    morvane::KelvoAmpOneKnobControls controls;
    for (size_t i = 0; i < ports.size(); ++i)
    {
        const auto& p = morvane::kelvoAmpParameters()[i];
        controls.*p.control = p.toControl (static_cast<double> (p.snap (ports[i])));
    }
    return controls;
}

float inputSample (int channel, int frame)
{
    const double t = frame / sampleRate;
    return static_cast<float> (0.3 * std::sin (2.0 * 3.141592653589793 * 110.0 * (channel + 1) * t) *
                               std::exp (-3.0 * std::fmod (t, 0.4)));
}

TEST (KelvoAmpLv2, OffersTheStereoAndTheMonoPlugIn)
{
    ASSERT_NE (descriptor (0), nullptr) << dlerror();
    EXPECT_STREQ (descriptor (0)->URI, "urn:orlend:kelvo-amp-one-knob");
    ASSERT_NE (descriptor (1), nullptr);
    EXPECT_STREQ (descriptor (1)->URI, "urn:orlend:kelvo-amp-one-knob#mono");
    EXPECT_EQ (descriptor (2), nullptr);
    EXPECT_EQ (descriptor (0xffffffffu), nullptr);
}

TEST (KelvoAmpLv2, RefusesARateItCannotRunAtAndAnUnknownUri)
{
    const auto* d = descriptor (0);
    ASSERT_NE (d, nullptr);
    const LV2_Feature* const noFeatures[] = { nullptr };
    for (const double rate :
         { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        EXPECT_EQ (d->instantiate (d, rate, "/", noFeatures), nullptr) << rate;

    LV2_Descriptor other = *d;
    other.URI = "urn:orlend:kelvo-amp-one-knob#surround";
    EXPECT_EQ (d->instantiate (&other, sampleRate, "/", noFeatures), nullptr);
}

/** A host's treatment of the ports for one case: which plug-in, the control values it sets, in-place buffers. */
struct Case
{
    const char* name;
    uint32_t variant;
    std::array<float, kelvo::lv2::numControlPorts> controls;
    bool inPlace;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

class KelvoAmpLv2Output : public testing::TestWithParam<Case>
{
};

// Whatever a host puts on the ports (values between steps, outside the range, NaN), the plug-in plays the snapped
// value as the VST 3 plays it, from the first block on and across blocks of any length.
TEST_P (KelvoAmpLv2Output, EqualsTheRunnerAtTheSnappedValues)
{
    const auto& c = GetParam();
    const auto& variant = kelvo::lv2::variants[c.variant];
    const auto* d = descriptor (c.variant);
    ASSERT_NE (d, nullptr);

    Plugin plugin (variant, d);
    ASSERT_NE (plugin.handle, nullptr);
    plugin.controls = c.controls;

    morvane::KelvoAmpOneKnobRunner runner;
    runner.prepare (sampleRate, controlsFor (c.controls));

    constexpr int maxBlock = 700;
    std::vector<std::vector<float>> in (2, std::vector<float> (maxBlock)), out (2, std::vector<float> (maxBlock));
    std::vector<std::vector<float>> expected (2, std::vector<float> (maxBlock));
    std::vector<float*> inputs{ in[0].data(), in[1].data() };
    std::vector<float*> outputs = c.inPlace ? inputs : std::vector<float*>{ out[0].data(), out[1].data() };
    plugin.connect (inputs, outputs);
    d->activate (plugin.handle);

    int position = 0;
    for (const int frames : { 1, 256, 700, 64, 0, 333 })
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                in[static_cast<size_t> (ch)][static_cast<size_t> (i)] = inputSample (ch, position + i);

        const float* runnerIn[] = { in[0].data(), in[1].data() };
        float* runnerOut[] = { expected[0].data(), expected[1].data() };
        runner.process (runnerIn, runnerOut, variant.numInputs, variant.numOutputs, frames, controlsFor (c.controls));
        d->run (plugin.handle, static_cast<uint32_t> (frames));

        for (int ch = 0; ch < variant.numOutputs; ++ch)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (std::bit_cast<std::uint32_t> (outputs[static_cast<size_t> (ch)][static_cast<size_t> (i)]),
                           std::bit_cast<std::uint32_t> (expected[static_cast<size_t> (ch)][static_cast<size_t> (i)]))
                    << "channel " << ch << ", frame " << position + i;
        position += frames;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Ports, KelvoAmpLv2Output,
    testing::Values (Case{ "stereoDefaults", 0, { 0, 0, 5, 5, 0, 0, 5, 5, 5, 0, 0 }, false },
                     Case{ "monoDefaults", 1, { 0, 0, 5, 5, 0, 0, 5, 5, 5, 0, 0 }, false },
                     Case{ "stereoBetweenSteps",
                           0,
                           { -3.33f, 2.345f, 7.333f, 6.666f, -40.4f, 3.14f, 2.5f, 8.0f, 6.5f, 4.0f, 2.75f },
                           false },
                     Case{ "monoBetweenSteps",
                           1,
                           { -3.33f, 2.345f, 7.333f, 6.666f, -40.4f, 3.14f, 2.5f, 8.0f, 6.5f, 4.0f, 2.75f },
                           true },
                     Case{ "stereoOutOfRange", 0, { 100, -5, 11, -1, 1000, 20, -inf, inf, 1e30f, -1e30f, 99 }, true },
                     Case{ "monoNaN", 1, { nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan }, false }),
    [] (const testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });

// The first block after every activate() lands the controls of that block at once, without a glide from the ones
// last heard, as the VST 3 starts after every prepare.
TEST (KelvoAmpLv2, EveryActivationStartsOnTheControlsOfItsFirstBlock)
{
    const auto& variant = kelvo::lv2::variants[1];
    const auto* d = descriptor (1);
    ASSERT_NE (d, nullptr);
    Plugin plugin (variant, d);
    std::vector<float> in (512), out (512), expected (512);
    std::vector<float*> inputs{ in.data() }, outputs{ out.data() };
    plugin.connect (inputs, outputs);

    plugin.controls[2] = 3.0f;
    d->activate (plugin.handle);
    d->run (plugin.handle, 512);
    d->deactivate (plugin.handle);

    morvane::KelvoAmpOneKnobRunner runner;
    runner.prepare (sampleRate, controlsFor (plugin.controls));
    const float* runnerIn[] = { in.data() };
    float* runnerOut[] = { expected.data() };
    runner.process (runnerIn, runnerOut, 1, 1, 512, controlsFor (plugin.controls));

    plugin.controls[2] = 8.0f;
    runner.prepare (sampleRate, controlsFor (plugin.controls));
    d->activate (plugin.handle);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = inputSample (0, static_cast<int> (i));
    runner.process (runnerIn, runnerOut, 1, 1, 512, controlsFor (plugin.controls));
    d->run (plugin.handle, 512);

    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (std::bit_cast<std::uint32_t> (out[i]), std::bit_cast<std::uint32_t> (expected[i])) << i;
}

// run() is on the host's real-time thread: once instantiated, neither the first block (which starts the engine)
// nor knob moves, NaN input or reactivation's first block allocate.
TEST (KelvoAmpLv2, RunNeverAllocates)
{
    for (uint32_t v = 0; v < kelvo::lv2::variants.size(); ++v)
    {
        const auto* d = descriptor (v);
        ASSERT_NE (d, nullptr);
        allocationCount = 0;
        countingAllocations = true;
        Plugin plugin (kelvo::lv2::variants[v], d);
        countingAllocations = false;
        ASSERT_GT (allocationCount.load(), 0) << "the count sees the plug-in's allocations (its instance)";

        std::vector<float> a (256, 0.1f), b (256, -0.1f), c (256), e (256);
        plugin.connect ({ a.data(), b.data() }, { c.data(), e.data() });
        d->activate (plugin.handle);

        allocationCount = 0;
        countingAllocations = true;
        for (int block = 0; block < 40; ++block)
        {
            plugin.controls[2] = static_cast<float> (block % 11);
            plugin.controls[9] = static_cast<float> (block % 4);
            a[7] = block == 13 ? nan : 0.1f;
            d->run (plugin.handle, 256);
        }
        countingAllocations = false;
        EXPECT_EQ (allocationCount.load(), 0) << d->URI;

        d->deactivate (plugin.handle);
        d->activate (plugin.handle); // sets the rate: not for the real-time thread
        countingAllocations = true;
        d->run (plugin.handle, 256);
        countingAllocations = false;
        EXPECT_EQ (allocationCount.load(), 0) << d->URI;
    }
}

} // namespace
