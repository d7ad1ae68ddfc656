/*
 * Checks the amp path from kelvoAmpPath against a fixed table of nine anchors, compared in order
 * by position, name and cabinet cutoff. It also checks that each anchor's controls equal the
 * voicing of the same name in kelvoAmpVoicings, found by findVoicing. The voicing list must hold
 * thirteen entries, with the panel default record first and the off-path voicings absent from the
 * path. Further tests pin that the path is one shared object, that every voicing has a non-empty
 * single-line description, and that every geometrically interpolated field is positive at every
 * anchor.
 */
#include "oneknob/KelvoAmpOneKnob.h"

#include "ControlsFields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace morvane
{
namespace
{

// One expected row: the anchor's place on the path, its exact name and the cabinet cutoff its
// controls must carry.
struct ExpectedAnchor
{
    double position;
    const char* name;
    double cabinetHz;
};

// Positions, names and cabinet cutoffs of the path, in order. The cabinet bounds are inclusive: 3 is still open,
// 4 is the first darker one, 7 is still 10 kHz.
constexpr ExpectedAnchor expectedPath[] = {
    { 1.0, "1 JC-120", 20000.0 },        { 2.0, "2 Twin Reverb", 20000.0 }, { 3.0, "3 Deluxe Reverb", 20000.0 },
    { 4.0, "4 Tweed Bassman", 16000.0 }, { 5.0, "5 JTM45", 14000.0 },       { 6.0, "6 Plexi", 11000.0 },
    { 7.0, "7 JCM800", 10000.0 },        { 8.5, "8.5 Mark IIC+", 9000.0 },  { 10.0, "10 5150", 9000.0 },
};

// Voicings that must exist in the voicing list but must match no anchor. The names must equal the
// voicing names character for character, since lookup uses strcmp.
constexpr const char* offPathVoicings[] = {
    "Default",
    "AC30 Top Boost (off path, near 3)",
    "JCM800 + Screamer (off path, near 7)",
    "Dual Rectifier (off path, near 9)",
};

// Linear search by exact name. It returns a pointer into the given vector, valid only while that
// vector lives, or nullptr when no name matches. With repeated names it returns the first match.
const KelvoAmpPreset* findVoicing (const std::vector<KelvoAmpPreset>& voicings, const char* name)
{
    for (const KelvoAmpPreset& voicing : voicings)
        if (std::strcmp (voicing.name, name) == 0)
            return &voicing;
    return nullptr;
}

TEST (KelvoAmpPath, HoldsTheNineAnchorsInOrderWithTheirCabinets)
{
    const std::vector<KelvoAmpAnchor>& path = kelvoAmpPath();
    // ASSERT rather than EXPECT, because the loop indexes expectedPath with the path's indices and
    // would read past the table if the sizes differed.
    ASSERT_EQ (path.size(), std::size (expectedPath));
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        SCOPED_TRACE (expectedPath[i].name);
        // Exact double comparison is meant here; positions such as 8.5 and cutoffs such as 9000
        // are exactly representable.
        EXPECT_EQ (path[i].position, expectedPath[i].position);
        EXPECT_STREQ (path[i].name, expectedPath[i].name);
        EXPECT_EQ (path[i].controls.cabinetHz, expectedPath[i].cabinetHz);
    }
}

TEST (KelvoAmpPath, IsOneSharedObject)
{
    // Equal addresses show that each call returns a reference to the same vector, not a fresh
    // copy.
    EXPECT_EQ (&kelvoAmpPath(), &kelvoAmpPath());
}

TEST (KelvoAmpPath, AnchorsCopyTheirVoicings)
{
    // Kept in a named local so that the pointers findVoicing returns stay valid for the whole
    // loop.
    const std::vector<KelvoAmpPreset> voicings = kelvoAmpVoicings();
    for (const KelvoAmpAnchor& anchor : kelvoAmpPath())
    {
        SCOPED_TRACE (anchor.name);
        const KelvoAmpPreset* voicing = findVoicing (voicings, anchor.name);
        // ASSERT ends the test before the null voicing would be dereferenced below.
        ASSERT_NE (voicing, nullptr);
        test::expectSameRecord (anchor.controls, voicing->controls);
    }
}

TEST (KelvoAmpPath, LeavesTheOffPathVoicingsOut)
{
    const std::vector<KelvoAmpPreset> voicings = kelvoAmpVoicings();
    // Thirteen is the default, the nine anchors and the three off-path voicings, so every voicing
    // is named in the two tables above.
    EXPECT_EQ (voicings.size(), 13u);
    for (const char* name : offPathVoicings)
    {
        SCOPED_TRACE (name);
        EXPECT_NE (findVoicing (voicings, name), nullptr);
        for (const KelvoAmpAnchor& anchor : kelvoAmpPath())
            EXPECT_STRNE (anchor.name, name);
    }
}

TEST (KelvoAmpPath, DefaultVoicingIsThePanelDefaultRecord)
{
    const std::vector<KelvoAmpPreset> voicings = kelvoAmpVoicings();
    // Checked first so that front() is never called on an empty vector.
    ASSERT_FALSE (voicings.empty());
    EXPECT_STREQ (voicings.front().name, "Default");
    test::expectSameRecord (voicings.front().controls, KelvoAmpControls{});
}

TEST (KelvoAmpPath, EveryVoicingHasAOneLineDescription)
{
    for (const KelvoAmpPreset& voicing : kelvoAmpVoicings())
    {
        SCOPED_TRACE (voicing.name);
        ASSERT_NE (voicing.description, nullptr);
        EXPECT_GT (std::strlen (voicing.description), 0u);
        EXPECT_EQ (std::strchr (voicing.description, '\n'), nullptr);
    }
}

// pathAt interpolates frequencies and times geometrically, which needs them positive in every anchor.
TEST (KelvoAmpPath, GeometricFieldsArePositiveInEveryAnchor)
{
    for (const KelvoAmpAnchor& anchor : kelvoAmpPath())
    {
        // doubleFields lists the controls record's double members with their interpolation law;
        // only those marked geometric are checked.
        for (const test::DoubleFieldInfo& field : test::doubleFields)
        {
            if (field.law == test::Law::geometric)
            {
                // The pointer to member picks the field from each anchor's controls. On failure,
                // the stream names both anchor and field.
                EXPECT_GT (anchor.controls.*field.member, 0.0) << anchor.name << ' ' << field.name;
            }
        }
    }
}

} // namespace
} // namespace morvane
