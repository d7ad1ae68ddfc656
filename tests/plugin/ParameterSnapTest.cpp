// The parameter table's snap() against the VST 3 parameters' own snapping: a format that receives plain values
// (the LV2's control ports) plays a value exactly as the VST 3 plays it.

#include "AmpOneKnobProcessor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

/** Values a host may send for one parameter: every step with its neighbours a few units in the last place away,
    every midpoint between steps with its neighbours, random values over the range and beyond it, the extremes. */
std::vector<float> probeValues (const morvane::KelvoAmpParameter& p)
{
    std::vector<float> values;
    auto around = [&values] (float v)
    {
        float below = v, above = v;
        values.push_back (v);
        for (int i = 0; i < 3; ++i)
        {
            below = std::nextafter (below, -std::numeric_limits<float>::infinity());
            above = std::nextafter (above, std::numeric_limits<float>::infinity());
            values.push_back (below);
            values.push_back (above);
        }
    };

    const int steps = static_cast<int> (std::lround ((p.maximum - p.minimum) / p.step));
    for (int k = -2; k <= steps + 2; ++k)
    {
        around (p.minimum + p.step * static_cast<float> (k));
        around (p.minimum + p.step * (static_cast<float> (k) + 0.5f));
        // The same points as a host computes them from a normalised value.
        around (p.minimum + (p.maximum - p.minimum) * (static_cast<float> (k) / static_cast<float> (steps)));
    }

    std::mt19937 random (1234);
    const float span = p.maximum - p.minimum;
    std::uniform_real_distribution<float> wide (p.minimum - 0.2f * span, p.maximum + 0.2f * span);
    for (int i = 0; i < 20000; ++i)
        values.push_back (wide (random));

    for (const float v : { 0.0f, -0.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest() })
        values.push_back (v);
    return values;
}

class ParameterSnap : public testing::TestWithParam<size_t>
{
};

// The plain value the VST 3 processor plays for a plain value x set on its parameter is
// convertFrom0to1 (convertTo0to1 (x)); snap (x) has the same bits for every x but NaN.
TEST_P (ParameterSnap, EqualsTheVst3ParametersSnapping)
{
    const auto& entry = morvane::kelvoAmpParameters()[GetParam()];
    AmpOneKnobProcessor processor;
    juce::RangedAudioParameter* parameter = nullptr;
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            ranged != nullptr && ranged->paramID == entry.id)
            parameter = ranged;
    ASSERT_NE (parameter, nullptr);

    int checked = 0;
    for (const float x : probeValues (entry))
    {
        const float juceValue = parameter->convertFrom0to1 (parameter->convertTo0to1 (x));
        ASSERT_EQ (std::bit_cast<std::uint32_t> (entry.snap (x)), std::bit_cast<std::uint32_t> (juceValue))
            << entry.id << ": " << x << " snaps to " << entry.snap (x) << ", the VST 3 parameter to " << juceValue;
        ++checked;
    }
    EXPECT_GT (checked, 20000);
}

INSTANTIATE_TEST_SUITE_P (EveryParameter, ParameterSnap,
                          testing::Range<size_t> (0, morvane::kelvoAmpParameterTable.size()),
                          [] (const testing::TestParamInfo<size_t>& info)
                          { return std::string (morvane::kelvoAmpParameters()[info.param].id); });

} // namespace
