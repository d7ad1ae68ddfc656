// Breakpoint automation of the re-amp tool: parsing, the curve between points and reading it once per block.
#include "RenderOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace kelvo::render;

TEST (RenderAutomation, ParsesBreakpointLists)
{
    std::string error;
    const auto ramp = parseAutomation ("gain=0:1,10:10", error);
    ASSERT_TRUE (ramp) << error;
    EXPECT_STREQ (ramp->info->id, "gain");
    ASSERT_EQ (ramp->points.size(), 2u);
    EXPECT_DOUBLE_EQ (ramp->points[0].timeSeconds, 0.0);
    EXPECT_DOUBLE_EQ (ramp->points[0].value, 1.0);
    EXPECT_DOUBLE_EQ (ramp->points[1].timeSeconds, 10.0);
    EXPECT_DOUBLE_EQ (ramp->points[1].value, 10.0);

    const auto jump = parseAutomation ("volume=0:0,1.5:0,1.5:-12", error);
    ASSERT_TRUE (jump) << error;
    EXPECT_EQ (jump->points.size(), 3u);

    const auto single = parseAutomation ("focus=2:-100", error);
    ASSERT_TRUE (single) << error;
    EXPECT_EQ (single->points.size(), 1u);
}

TEST (RenderAutomation, RejectsBadListsWithAReason)
{
    struct Case
    {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        { "gain", "--automate wants ID=T:V,T:V,..." },
        { "=0:1", "--automate wants ID=" },
        { "gian=0:1", "unknown parameter 'gian'" },
        { "gain=", "'' is not SECONDS:VALUE" },
        { "gain=0:1,", "'' is not SECONDS:VALUE" },
        { "gain=0-1", "'0-1' is not SECONDS:VALUE" },
        { "gain=0:1,x:2", "'x:2' is not SECONDS:VALUE" },
        { "gain=0:1,1:two", "'1:two' is not SECONDS:VALUE" },
        { "gain=-1:3", "time -1 is negative" },
        { "gain=2:1,1:3", "times must not go back (2 then 1)" },
        { "gain=0:1,1:11", "gain=11 is out of range: gain goes from 0 to 10" },
        { "volume=0:-30", "volume goes from -24 to 12 dB" },
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_FALSE (parseAutomation (c.text, error)) << c.text;
        EXPECT_NE (error.find (c.message), std::string::npos) << c.text << ": " << error;
    }
}

TEST (RenderAutomation, CurveIsHeldOutsideAndLinearBetweenPoints)
{
    const std::vector<Breakpoint> points = { { 1.0, 2.0 }, { 3.0, 6.0 }, { 3.0, 0.0 }, { 5.0, 10.0 } };
    struct Case
    {
        double timeSeconds;
        double value;
    };
    const Case cases[] = {
        { 0.0, 2.0 },                    // held before the first point
        { 1.0, 2.0 },                    // on the first point
        { 1.5, 3.0 },                    // a quarter of the way to 6
        { 2.0, 4.0 },                    // half way
        { 2.999, 5.998 }, { 3.0, 0.0 },  // a jump: the later of two points at one time wins from that time on
        { 4.0, 5.0 },     { 5.0, 10.0 }, // on the last point
        { 60.0, 10.0 },                  // held after the last
    };
    for (const auto& c : cases)
        EXPECT_NEAR (automationValueAt (points, c.timeSeconds), c.value, 1e-12) << "t = " << c.timeSeconds;

    const std::vector<Breakpoint> one = { { 2.0, -6.0 } };
    EXPECT_DOUBLE_EQ (automationValueAt (one, 0.0), -6.0);
    EXPECT_DOUBLE_EQ (automationValueAt (one, 9.0), -6.0);
}

TEST (RenderAutomation, AStepTakesEffectAtTheFirstBlockStartingAtOrAfterIt)
{
    // A host reads the curve once per block, at the block's first sample.
    const std::vector<Breakpoint> step = { { 0.0, 0.0 }, { 0.1003, 0.0 }, { 0.1003, -12.0 } };
    const double rate = 48000.0;
    for (int blockSize : { 1, 64, 256, 1000 })
    {
        long long firstChanged = -1;
        for (long long start = 0; start < 48000 && firstChanged < 0; start += blockSize)
            if (automationValueAt (step, blockStartSeconds (start, rate)) == -12.0)
                firstChanged = start;

        const auto expected = static_cast<long long> (std::ceil (0.1003 * rate / blockSize)) * blockSize;
        EXPECT_EQ (firstChanged, expected) << "block " << blockSize;
    }
}
