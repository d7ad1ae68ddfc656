// Saved states from anywhere: the fuzzer's seeds and a few thousand of their mutations through the fuzzer's own
// check, and the cases that once took the plug-in down or left a parameter outside its range.

#include "../fuzz/StateFuzzCheck.h"
#include "HardeningSupport.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace kelvo::hardening;

void restore (AmpOneKnobProcessor& processor, const std::string& xml)
{
    const auto block = kelvo::fuzz::stateBlock (xml);
    processor.setStateInformation (block.data(), static_cast<int> (block.size()));
}

std::string repeat (const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

//==============================================================================
TEST (AmpOneKnobStateFuzzSmoke, EverySeedAndThousandsOfMutationsPassTheCheck)
{
    const auto seeds = kelvo::fuzz::makeStateSeeds();
    ASSERT_GT (seeds.size(), 50u);

    kelvo::fuzz::StateRestoreCheck check;
    for (const auto& seed : seeds)
        ASSERT_EQ (check.check (seed.bytes.data(), seed.bytes.size()), "") << seed.name;

    juce::Random random (2718);
    int mutations = 0;
    for (const auto& seed : seeds)
    {
        if (seed.bytes.size() > 4096)
            continue;
        for (int round = 0; round < 40; ++round)
        {
            auto bytes = seed.bytes;
            for (int steps = 1 + random.nextInt (4); --steps >= 0;)
                bytes = kelvo::fuzz::mutate (bytes, random);
            ASSERT_EQ (check.check (bytes.data(), bytes.size()), "") << seed.name << ", round " << round;
            ++mutations;
        }
    }
    RecordProperty ("mutations", mutations);
}

//==============================================================================
struct ValueCase
{
    const char* text;
    const char* id;
    float expected;
};

void PrintTo (const ValueCase& c, std::ostream* os)
{
    *os << c.id << " = \"" << c.text << "\"";
}

class AmpOneKnobStateValue : public ::testing::TestWithParam<ValueCase>
{
};

// NaN reads as 0, as words do, and is then clamped and snapped; infinities and huge values go to the ends.
TEST_P (AmpOneKnobStateValue, LandsInsideTheRange)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    setPlainValue (processor, c.id, 3.0f);
    restore (processor,
             std::string ("<KelvoAmpOneKnob><PARAM id=\"") + c.id + "\" value=\"" + c.text + "\"/></KelvoAmpOneKnob>");

    EXPECT_EQ (plainValue (processor, c.id), c.expected);
    EXPECT_EQ (parameterRangeProblem (processor), "");
    EXPECT_TRUE (allFinite (processor.readControls()));
}

INSTANTIATE_TEST_SUITE_P (Values, AmpOneKnobStateValue,
                          ::testing::Values (ValueCase{ "nan", "gain", 0.0f }, ValueCase{ "NaN", "input", 0.0f },
                                             ValueCase{ "-nan", "volume", 0.0f }, ValueCase{ "nan", "focus", 0.0f },
                                             ValueCase{ " NAN ", "mid", 0.0f }, ValueCase{ "loud", "bass", 0.0f },
                                             ValueCase{ "inf", "gain", 10.0f }, ValueCase{ "-inf", "volume", -24.0f },
                                             ValueCase{ "1e39", "input", 24.0f },
                                             ValueCase{ "-1e39", "focus", -100.0f },
                                             ValueCase{ "1e308", "treble", 10.0f }, ValueCase{ "1e-45", "gate", 0.0f },
                                             ValueCase{ "1e999999999999", "treble", 10.0f },
                                             ValueCase{ "-2E+0000099999999999", "gain", 0.0f },
                                             ValueCase{ "3e-999999999999", "volume", 0.0f },
                                             ValueCase{ "7.5e000000000000000000", "mid", 7.5f },
                                             ValueCase{ "&#55;&#x2e;&#x35;", "feel", 7.5f }),
                          [] (const auto& info)
                          {
                              // The parameter and the text with its signs spelled out: "volume_Minusinf".
                              std::string text;
                              for (const char* ch = info.param.text; *ch != '\0'; ++ch)
                                  text += *ch == '-' ? "Minus" : *ch == '+' ? "Plus" : std::string (1, *ch);
                              return std::string (info.param.id) + "_" + kelvo::test::testName (text);
                          });

// The state object takes a parameter's value from any child whose id names it: a duplicate, or one with another tag.
TEST (AmpOneKnobStateValue, NanInAnyChildThatNamesTheParameterLandsInside)
{
    AmpOneKnobProcessor processor;
    restore (processor, "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"7\"/><PARAM id=\"gain\" value=\"nan\"/>"
                        "<Other id=\"mid\" value=\"-NaN\"/></KelvoAmpOneKnob>");
    EXPECT_EQ (plainValue (processor, "gain"), 0.0f);
    EXPECT_EQ (plainValue (processor, "mid"), 0.0f);
    EXPECT_EQ (parameterRangeProblem (processor), "");
}

// XML allows an attribute once per element (the processor never writes one twice): a block with a repeated one is
// not XML and is ignored whole, so the values that play are the ones the next save writes.
TEST (AmpOneKnobStateValue, ABlockWithARepeatedAttributeIsIgnored)
{
    AmpOneKnobProcessor processor;
    setPlainValue (processor, "gain", 3.0f);
    restore (processor, "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8.2\" value=\"3\"/>"
                        "<PARAM id=\"feel\" id=\"mid\" value=\"7\"/></KelvoAmpOneKnob>");
    EXPECT_EQ (plainValue (processor, "gain"), 3.0f);
    EXPECT_EQ (plainValue (processor, "feel"), 0.0f);
    EXPECT_EQ (plainValue (processor, "mid"), 5.0f);
}

//==============================================================================
struct NestingCase
{
    const char* what;
    std::string xml;
    bool restored; ///< true: gain becomes 8; false: the block is ignored
};

void PrintTo (const NestingCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobStateNesting : public ::testing::TestWithParam<NestingCase>
{
};

/** Gain 8, beside a branch of foreign elements that makes the tree `levels` deep, the root included. */
std::string nestedState (int levels)
{
    return "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>" + repeat ("<a>", levels - 1) +
           repeat ("</a>", levels - 1) + "</KelvoAmpOneKnob>";
}

// A value tree is saved and freed one level of recursion per level of nesting, so a deep one would overflow the
// stack: such blocks are ignored, whatever way they are written. Markup that only looks deep (in comments, CDATA or
// attribute values) is fine.
TEST_P (AmpOneKnobStateNesting, IsRestoredOnlyWhenShallowEnough)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    setPlainValue (processor, "gain", 3.0f);
    restore (processor, c.xml);
    EXPECT_EQ (plainValue (processor, "gain"), c.restored ? 8.0f : 3.0f);
}

constexpr int limit = AmpOneKnobProcessor::maxStateNesting;

INSTANTIATE_TEST_SUITE_P (
    Blocks, AmpOneKnobStateNesting,
    ::testing::Values (NestingCase{ "atTheLimit", nestedState (limit), true },
                       NestingCase{ "oneOverTheLimit", nestedState (limit + 1), false },
                       NestingCase{ "emptyElementOneOverTheLimit",
                                    "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>" + repeat ("<a>", limit - 1) +
                                        "<b/>" + repeat ("</a>", limit - 1) + "</KelvoAmpOneKnob>",
                                    false },
                       NestingCase{ "hundredThousandLevels", repeat ("<a>", 100000), false },
                       NestingCase{ "unclosedWithAttributes",
                                    "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>" + repeat ("<a b='c'>", 30000),
                                    false },
                       NestingCase{ "afterATagError",
                                    "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/><x \"" + repeat ("<a>", 30000),
                                    false },
                       NestingCase{ "insideAComment",
                                    "<KelvoAmpOneKnob><!--" + repeat ("<a>", 30000) +
                                        "--><PARAM id=\"gain\" value=\"8\"/>"
                                        "</KelvoAmpOneKnob>",
                                    true },
                       NestingCase{ "insideCdata",
                                    "<KelvoAmpOneKnob><![CDATA[" + repeat ("<a>", 30000) +
                                        "]]><PARAM id=\"gain\" value=\"8\"/>"
                                        "</KelvoAmpOneKnob>",
                                    true },
                       NestingCase{ "insideAnAttributeValue",
                                    "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" note=\"" +
                                        repeat ("&lt;a>", 30000) + "\"/></KelvoAmpOneKnob>",
                                    true },
                       // Not XML: '<' must be written as "&lt;" inside an attribute value.
                       NestingCase{ "unescapedInsideAnAttributeValue",
                                    "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" note=\"" + repeat ("<a>", 30000) +
                                        "\"/></KelvoAmpOneKnob>",
                                    false },
                       NestingCase{ "manySiblings",
                                    "<KelvoAmpOneKnob>" + repeat ("<Extra><More/></Extra>", 30000) +
                                        "<PARAM id=\"gain\" value=\"8\"/></KelvoAmpOneKnob>",
                                    true }),
    [] (const auto& info) { return std::string (info.param.what); });

/** A processor at gain 3 after restoring the block. */
float gainAfterRestoring (const std::string& xml)
{
    AmpOneKnobProcessor processor;
    setPlainValue (processor, "gain", 3.0f);
    restore (processor, xml);
    return plainValue (processor, "gain");
}

// A block is read only when it is well-formed XML in UTF-8: anything else is ignored whole, as is a document type
// declaration (its entities could grow the text without bound). Cut-off or out-of-range character references, names
// that are not the five XML entities (letter case counts), bytes that are not UTF-8 (overlong forms, surrogates,
// beyond U+10FFFF) and repeated attributes all count as broken.
TEST (AmpOneKnobStateXml, WhatIsNotWellFormedIsIgnored)
{
    const std::string ignored[] = {
        "<!DOCTYPE x [<!ENTITY a \"&xa;\">]><KelvoAmpOneKnob>&a;<PARAM id=\"gain\" value=\"8\"/></KelvoAmpOneKnob>",
        "<!DOCTYPE x [<!ENTITY a \"&xa;\">]><KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" b=\"&a;\"/>"
        "</KelvoAmpOneKnob>",
        "<!DOCTYPE KelvoAmpOneKnob><KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/></KelvoAmpOneKnob>",
        "<?xml version=\"1.0\"?>\n<!doctype KelvoAmpOneKnob><KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>"
        "</KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob>&" + repeat ("<a>", 30000) + ";<PARAM id=\"gain\" value=\"8\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" b=\"&#x123456789;\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" b=\"&#1;\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>&#x1",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8&#x",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" b=\"&LT;\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" b=\"&nbsp;\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>text\xf0",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" note=\"\xff\xfe\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/><P\xc0\xad"
        "AM/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" note=\"\xed\xa0\x80\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" note=\"\xf4\x90\x80\x80\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" value=\"8\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/></KelvoAmpOneKnob><x/>",
    };
    for (const auto& xml : ignored)
        EXPECT_EQ (gainAfterRestoring (xml), 3.0f) << xml.substr (0, 80);
}

// Around the parameters, well-formed XML may hold anything: references, UTF-8 text and names, text beside
// processing instructions and comments, "base64:" attributes with any text (read as text, never decoded), and an
// XML declaration naming another encoding (the text is read as UTF-8 all the same).
TEST (AmpOneKnobStateXml, WellFormedMarkupAroundTheParametersIsRead)
{
    const std::string restored[] = {
        "<KelvoAmpOneKnob><PARAM id=\"g&#97;in\" value=\"&#56;\" b=\"&amp;&lt;&quot;&apos;&gt;\"/>"
        "<x base64:blob=\"3.AAAA\" base64:plain=\"no dot\" note=\"\xc3\xa9l\xc3\xa9ment \xe2\x82\xac "
        "\xf0\x9f\x8e\xb8 \xf4\x8f\xbf\xbf\"/>\xc3\xa9t\xc3\xa9 "
        "<?pi?> <!-- c --><?pi?><x/>text<!-- c "
        "--></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/><?pi?>text</KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/>text <?pi?> <!-- c --> more</KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" base64:value=\"-24.0\"/></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\"/><x><y base64:b=\"2000000000.AAAA\"/></x></KelvoAmpOneKnob>",
        "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" base64:b=\"99999999999999999999.A\"/></KelvoAmpOneKnob>",
        "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><KelvoAmpOneKnob><PARAM id=\"gain\" "
        "value=\"8\" note=\"\xc3\xa9\"/></KelvoAmpOneKnob>",
    };
    for (const auto& xml : restored)
        EXPECT_EQ (gainAfterRestoring (xml), 8.0f) << xml.substr (0, 80);
}

// What such a block leaves in the tree is saved as it was read: the next processor reads the same values from it.
TEST (AmpOneKnobStateXml, ForeignMarkupSurvivesASaveAndRestore)
{
    AmpOneKnobProcessor source;
    restore (source, "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" base64:value=\"-24.0\" n=\"&lt;&amp;\t\"/>"
                     "<x base64:b=\"2000000000.AAAA\" \xc3\xa9=\"\xf0\x9f\x8e\xb8\"><y/></x></KelvoAmpOneKnob>");
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    AmpOneKnobProcessor target;
    setPlainValue (target, "gain", 3.0f);
    target.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_EQ (plainValue (target, "gain"), 8.0f);

    juce::MemoryBlock savedAgain;
    target.getStateInformation (savedAgain);
    EXPECT_EQ (savedAgain, saved);
}

// A state saved with foreign content at the deepest level allowed comes back in.
TEST (AmpOneKnobStateNesting, WhatTheProcessorSavesItRestores)
{
    AmpOneKnobProcessor source;
    restore (source, nestedState (limit));
    setPlainValue (source, "volume", -7.5f);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    AmpOneKnobProcessor target;
    target.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_EQ (plainValue (target, "gain"), 8.0f);
    EXPECT_EQ (plainValue (target, "volume"), -7.5f);
}

} // namespace
