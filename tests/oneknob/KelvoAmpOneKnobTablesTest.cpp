// The parameter table and the factory program list that every format and tool reads: facts that must hold
// together whatever a maintainer adds to them.

#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace morvane
{
namespace
{

/** True when a plain value lies in the parameter's range on a whole step above the minimum (as float arithmetic
    leaves it: within a thousandth of a step). */
bool isReachable (const KelvoAmpParameter& p, double plain)
{
    const double steps = (plain - p.minimum) / p.step;
    return plain >= p.minimum && plain <= p.maximum && std::abs (steps - std::round (steps)) < 1e-3;
}

TEST (KelvoAmpParameterTable, EveryEntryIsConsistent)
{
    std::set<std::string> ids;
    for (const auto& p : kelvoAmpParameters())
    {
        SCOPED_TRACE (p.id);
        EXPECT_TRUE (ids.insert (p.id).second) << "IDs are unique";
        EXPECT_EQ (findKelvoAmpParameter (p.id), &p);
        for (const char* c = p.id; *c != '\0'; ++c)
            EXPECT_TRUE (*c >= 'a' && *c <= 'z') << "IDs are lower-case single words";

        EXPECT_LT (p.minimum, p.maximum);
        EXPECT_TRUE (isReachable (p, p.defaultValue));
        EXPECT_TRUE (isReachable (p, p.maximum)) << "the range is a whole number of steps";

        // The text shows as many decimals as the step has.
        EXPECT_EQ (p.decimals, std::max (0, static_cast<int> (std::lround (-std::log10 (p.step)))));

        // A control and its plain value go back and forth, across the whole range.
        for (double plain = p.minimum; plain <= p.maximum; plain += (p.maximum - p.minimum) / 8.0)
            EXPECT_NEAR (p.toPlain (p.toControl (plain)), plain, 1e-12 * (p.maximum - p.minimum)) << plain;
    }
    EXPECT_EQ (findKelvoAmpParameter ("Gain"), nullptr);
    EXPECT_EQ (findKelvoAmpParameter (""), nullptr);
}

TEST (KelvoAmpParameterTable, DefaultsGiveTheFrontEndsNeutralRecordAndTheDefaultProgram)
{
    KelvoAmpOneKnobControls fromDefaults;
    for (const auto& p : kelvoAmpParameters())
        fromDefaults.*p.control = p.toControl (p.defaultValue);

    const auto programs = kelvoAmpOneKnobPrograms();
    ASSERT_FALSE (programs.empty());
    EXPECT_STREQ (programs[0].name, "Default");
    for (const auto& p : kelvoAmpParameters())
    {
        EXPECT_EQ (fromDefaults.*p.control, KelvoAmpOneKnobControls{}.*p.control) << p.id;
        EXPECT_EQ (programs[0].controls.*p.control, fromDefaults.*p.control) << p.id;
    }
}

// What a host may send a format that takes plain values (an LV2 control port): anything at all. The snapped
// value is always a reachable one, a reachable value stays as it is, and a value between two steps goes to the
// nearer one. (The plug-in tests hold snap() to JUCE's own snapping bit for bit.)
TEST (KelvoAmpParameterTable, SnapGivesAReachableValueForAnyInput)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const auto& p : kelvoAmpParameters())
    {
        SCOPED_TRACE (p.id);
        EXPECT_EQ (p.snap (std::numeric_limits<float>::quiet_NaN()), p.minimum) << "NaN reads as the minimum";
        EXPECT_EQ (p.snap (-inf), p.minimum);
        EXPECT_EQ (p.snap (inf), p.maximum);
        EXPECT_EQ (p.snap (p.minimum - 1000.0f), p.minimum);
        EXPECT_EQ (p.snap (p.maximum + 1000.0f), p.maximum);
        EXPECT_EQ (p.snap (p.defaultValue), p.defaultValue);

        const float quarterStep = p.minimum + 2.25f * p.step;
        const float threeQuarters = p.minimum + 2.75f * p.step;
        EXPECT_NEAR (p.snap (quarterStep), p.minimum + 2.0f * p.step, 1e-4f * p.step);
        EXPECT_NEAR (p.snap (threeQuarters), p.minimum + 3.0f * p.step, 1e-4f * p.step);

        for (float v = p.minimum - 1.0f; v <= p.maximum + 1.0f; v += p.step * 0.37f)
        {
            const float snapped = p.snap (v);
            EXPECT_TRUE (isReachable (p, snapped)) << v << " snaps to " << snapped;
            EXPECT_EQ (p.snap (snapped), snapped) << v;
        }
    }
}

TEST (KelvoAmpProgramList, EveryProgramIsReachableWithTheParameters)
{
    std::set<std::string> names;
    for (const auto& program : kelvoAmpOneKnobPrograms())
    {
        SCOPED_TRACE (program.name);
        EXPECT_TRUE (names.insert (program.name).second) << "names are unique";
        EXPECT_NE (std::string (program.description), "");
        // Fields that no parameter drives stay at 0, so choosing the program gives exactly these controls.
        EXPECT_EQ (program.controls.tiltDb, 0.0);
        EXPECT_EQ (program.controls.stageGainTilt, 0.0);
        for (const auto& p : kelvoAmpParameters())
            EXPECT_TRUE (isReachable (p, p.plainFrom (program.controls)))
                << p.id << " " << p.plainFrom (program.controls);
    }
}

} // namespace
} // namespace morvane
