// The resampler behind --oversample: up and back down lands every sample where it was, whatever the block sizes.
#include "Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kelvo::render;

namespace
{

/** Runs one channel through a resampler in blocks of the given size, then finishes it. */
std::vector<float> resample (const std::vector<float>& input, double fromHz, double toHz, int block)
{
    Resampler resampler (fromHz, toHz, 1);
    EXPECT_TRUE (resampler.valid()) << resampler.error();
    std::vector<std::vector<float>> out;
    for (size_t start = 0; start < input.size(); start += static_cast<size_t> (block))
    {
        const float* channels[] = { input.data() + start };
        resampler.process (channels, static_cast<int> (std::min (input.size() - start, static_cast<size_t> (block))),
                           out);
    }
    resampler.finish (out);
    return out.empty() ? std::vector<float>{} : out[0];
}

} // namespace

class ResamplerRoundTrip : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

TEST_P (ResamplerRoundTrip, LandsEverySampleWhereItWas)
{
    const auto [factor, block] = GetParam();
    const double rate = 48000.0;
    // A click and a band-limited tone: the click must come back at its sample, the tone unchanged.
    std::vector<float> input (9600, 0.0f);
    input[3001] = 1.0f;
    for (size_t i = 6000; i < input.size(); ++i)
        input[i] = static_cast<float> (0.5 * std::sin (2.0 * 3.14159265358979323846 * 1000.0 * i / rate));

    const auto up = resample (input, rate, rate * factor, block * factor);
    ASSERT_EQ (up.size(), input.size() * static_cast<size_t> (factor));
    const auto back = resample (up, rate * factor, rate, block * factor);
    ASSERT_EQ (back.size(), input.size());

    const auto peak = std::max_element (back.begin(), back.begin() + 5000) - back.begin();
    EXPECT_EQ (peak, 3001);
    double error = 0.0;
    for (size_t i = 6500; i < 9000; ++i)
        error = std::max (error, static_cast<double> (std::abs (back[i] - input[i])));
    EXPECT_LT (error, 1e-3);
}

INSTANTIATE_TEST_SUITE_P (FactorsAndBlocks, ResamplerRoundTrip,
                          ::testing::Combine (::testing::Values (2, 4, 8), ::testing::Values (1, 37, 512)),
                          [] (const auto& info) {
                              return std::to_string (std::get<0> (info.param)) + "x_block" +
                                     std::to_string (std::get<1> (info.param));
                          });
