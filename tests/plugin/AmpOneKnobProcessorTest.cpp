// The processor as the JUCE clients see it: parameters and their conversion into the front end's record, factory
// programs, the saved state, bus layouts and the per-block audio path.

#include "AmpOneKnobProcessor.h"
#include "PluginTestSignals.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace
{

using Controls = morvane::KelvoAmpOneKnobControls;

// Parameter count. It sizes the ID and count arrays below and is checked against the processor's
// list in the first parameter test.
constexpr int numParameters = 11;

/** The parameter IDs in index order. */
constexpr std::array<const char*, numParameters> parameterIds = { "input",  "boost", "gain",  "character",
                                                                  "focus",  "feel",  "bass",  "mid",
                                                                  "treble", "gate",  "volume" };

// Linear search by parameter ID. It throws when none matches, so a mistyped ID ends the test with
// an exception instead of a bad reference.
juce::RangedAudioParameter& parameter (juce::AudioProcessor& processor, juce::StringRef id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->paramID == id)
            return *ranged;

    throw std::runtime_error ("no parameter " + juce::String (id).toStdString());
}

// getValue is normalised 0..1, and convertFrom0to1 maps it back through the range into plain
// units.
float plainValue (juce::AudioProcessor& processor, juce::StringRef id)
{
    auto& p = parameter (processor, id);
    return p.convertFrom0to1 (p.getValue());
}

// Normalises a plain value and sets it with notification, the way a host change arrives, so
// listeners and the processor see it.
void setPlainValue (juce::AudioProcessor& processor, juce::StringRef id, float value)
{
    auto& p = parameter (processor, id);
    p.setValueNotifyingHost (p.convertTo0to1 (value));
}

/** Every parameter's normalised value, in index order. */
std::vector<float> normalisedValues (juce::AudioProcessor& processor)
{
    std::vector<float> values;
    for (auto* p : processor.getParameters())
        values.push_back (p->getValue());
    return values;
}

/** Moves every parameter away from its default and from every program's value. */
void scrambleParameters (juce::AudioProcessor& processor, float normalised = 0.873f)
{
    // The default 0.873 puts gain at 8.73 on its 0..10 range and focus at 74.6, which snaps to 75.
    // Neither is a default or a program value.
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost (normalised);
}

// Skips the 8 header bytes (4 magic bytes and a 4-byte length) and drops the trailing zero byte,
// hence size minus 9.
std::string stateText (AmpOneKnobProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto* text = static_cast<const char*> (block.getData()) + 8;
    return std::string (text, block.getSize() - 9);
}

/** A saved-state block around the given XML text, laid out as the framework writes it. */
juce::MemoryBlock makeStateBlock (const std::string& xml)
{
    // Length of the text without the trailing zero; the fresh-block test expects the header field
    // to hold exactly this.
    const auto length = static_cast<std::uint32_t> (xml.size());
    juce::MemoryBlock block;
    const std::uint8_t magic[] = { 0x56, 0x43, 0x32, 0x21 }; // 0x21324356, little-endian
    block.append (magic, sizeof (magic));
    // Writes the 32-bit length least significant byte first: a length of 300 gives 0x2c, 0x01,
    // 0x00, 0x00.
    for (int shift = 0; shift < 32; shift += 8)
    {
        const auto byte = static_cast<std::uint8_t> ((length >> shift) & 0xff);
        block.append (&byte, 1);
    }
    block.append (xml.data(), xml.size());
    // One zero byte after the text, which the fresh-block test expects as the last byte.
    block.append ("", 1);
    return block;
}

void restore (AmpOneKnobProcessor& processor, const juce::MemoryBlock& block)
{
    // Passes the whole block, header and trailing zero included.
    processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

// Compares every field, including tiltDb and stageGainTilt, which no parameter sets. A conversion
// that wrongly writes them shows up here.
void expectSameControls (const Controls& actual, const Controls& expected)
{
    EXPECT_EQ (actual.input, expected.input);
    EXPECT_EQ (actual.tiltDb, expected.tiltDb);
    EXPECT_EQ (actual.gain, expected.gain);
    EXPECT_EQ (actual.character, expected.character);
    EXPECT_EQ (actual.focus, expected.focus);
    EXPECT_EQ (actual.boost, expected.boost);
    EXPECT_EQ (actual.stageGainTilt, expected.stageGainTilt);
    EXPECT_EQ (actual.feel, expected.feel);
    EXPECT_EQ (actual.bass, expected.bass);
    EXPECT_EQ (actual.mid, expected.mid);
    EXPECT_EQ (actual.treble, expected.treble);
    EXPECT_EQ (actual.gate, expected.gate);
    EXPECT_EQ (actual.volume, expected.volume);
}

/** The SSE control and status register: flush-to-zero and denormals-are-zero live there. */
unsigned floatingPointMode()
{
#if defined(__SSE__)
    // The low six bits of MXCSR are the exception flags, which any earlier arithmetic may have
    // set. Masking them keeps only the mode bits, such as rounding, flush-to-zero and
    // denormals-are-zero.
    return _mm_getcsr() & ~0x3fu; // without the sticky exception flags
#else
    // Without SSE both readings are 0, so the mode comparison in the empty-block test always
    // passes.
    return 0;
#endif
}

/** Counts the change notifications each parameter sends. */
struct NotificationCounter : juce::AudioProcessorParameter::Listener
{
    // Listens to every parameter. The processor must outlive this counter, because the destructor
    // walks its parameters to remove the listener.
    explicit NotificationCounter (juce::AudioProcessor& processorToWatch)
        : processor (processorToWatch)
    {
        for (auto* p : processor.getParameters())
            p->addListener (this);
    }

    ~NotificationCounter() override
    {
        for (auto* p : processor.getParameters())
            p->removeListener (this);
    }

    void parameterValueChanged (int parameterIndex, float) override
    {
        // at() throws on an index at or past numParameters, so an extra parameter fails loudly
        // instead of writing past the array.
        ++counts.at (static_cast<size_t> (parameterIndex));
    }
    // Gesture begin and end are not counted.
    void parameterGestureChanged (int, bool) override {}

    juce::AudioProcessor& processor;
    // One count per parameter index, all starting at zero.
    std::array<int, numParameters> counts{};
};

//==============================================================================
struct ParameterDefinition
{
    const char* id;
    const char* name;
    float minimum;
    float maximum;
    // The range's interval; every plain value snaps to a whole number of these above the minimum.
    float step;
    // In plain units, not normalised.
    float defaultValue;
    const char* label;
};

TEST (AmpOneKnobParameters, AreTheElevenFloatsInIndexOrderWithTheirRangesDefaultsAndLabels)
{
    // Rows in index order; row i is paired with parameter i, so reordering either side fails the
    // test.
    const ParameterDefinition definitions[] = {
        { "input", "Input", -24.0f, 24.0f, 0.1f, 0.0f, "dB" },
        { "boost", "Boost", 0.0f, 10.0f, 0.01f, 0.0f, "" },
        { "gain", "Gain", 0.0f, 10.0f, 0.01f, 5.0f, "" },
        { "character", "Character", 0.0f, 10.0f, 0.01f, 5.0f, "" },
        { "focus", "Focus", -100.0f, 100.0f, 1.0f, 0.0f, "%" },
        { "feel", "Feel", 0.0f, 10.0f, 0.01f, 0.0f, "" },
        { "bass", "Bass", 0.0f, 10.0f, 0.01f, 5.0f, "" },
        { "mid", "Mid", 0.0f, 10.0f, 0.01f, 5.0f, "" },
        { "treble", "Treble", 0.0f, 10.0f, 0.01f, 5.0f, "" },
        { "gate", "Gate", 0.0f, 10.0f, 0.01f, 0.0f, "" },
        { "volume", "Volume", -24.0f, 12.0f, 0.1f, 0.0f, "dB" },
    };

    AmpOneKnobProcessor processor;
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), numParameters);

    for (int index = 0; index < numParameters; ++index)
    {
        const auto& expected = definitions[index];
        SCOPED_TRACE (expected.id);

        // Every parameter must be an AudioParameterFloat; the ASSERT stops before a null
        // dereference.
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (parameters[index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->paramID, expected.id);
        EXPECT_EQ (p->getVersionHint(), 1);
        EXPECT_EQ (p->getName (100), expected.name);
        EXPECT_EQ (p->getLabel(), expected.label);
        EXPECT_EQ (p->range.start, expected.minimum);
        EXPECT_EQ (p->range.end, expected.maximum);
        EXPECT_EQ (p->range.interval, expected.step);
        EXPECT_EQ (p->range.skew, 1.0f);
        EXPECT_FALSE (p->range.symmetricSkew);
        // Called through the AudioProcessorParameter base. The result is normalised and is
        // converted back to plain units before the comparison.
        EXPECT_EQ (p->convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (p)->getDefaultValue()),
                   expected.defaultValue);
        EXPECT_EQ (p->get(), expected.defaultValue);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_FALSE (p->isOrientationInverted());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);
    }
}

TEST (AmpOneKnobParameters, FreshProcessorReadsTheNeutralRecord)
{
    AmpOneKnobProcessor processor;
    // A fresh processor yields Controls{}. Character defaults to 5 on the panel but reads 0 in the
    // record, the middle of its -3..3 mapping.
    expectSameControls (processor.readControls(), Controls{});
    EXPECT_EQ (processor.readControls().gain, 5.0);
    EXPECT_EQ (processor.readControls().character, 0.0);
}

//==============================================================================
struct ConversionCase
{
    const char* id;
    float plain;
    // The one field of Controls this parameter should write.
    double Controls::*field;
    // Expected value in the record's units, after rescaling.
    double expected;
};

// Lets gtest print a failing case as its id and plain value.
void PrintTo (const ConversionCase& c, std::ostream* os)
{
    *os << c.id << " = " << c.plain;
}

class AmpOneKnobConversion : public ::testing::TestWithParam<ConversionCase>
{
};

// Each parameter lands in its own field, rescaled, and in no other field: the pointers are declared in a different
// order from the parameters, so a swapped pair would show here.
TEST_P (AmpOneKnobConversion, SetsOnlyItsOwnFieldWithItsScaling)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    setPlainValue (processor, c.id, c.plain);

    // Starts from the default record and changes only the field under test, so a write to any
    // other field fails the comparison.
    Controls expected;
    expected.*c.field = c.expected;
    expectSameControls (processor.readControls(), expected);
}

// The cases show each scaling. Boost is multiplied by 4 (2.5 gives 10), character maps as (x - 5)
// times 0.6 (7.5 gives 1.5), focus percent is divided by 100 and feel by 10. Input, gain, bass,
// mid, treble, gate and volume pass through unchanged.
INSTANTIATE_TEST_SUITE_P (EveryParameter, AmpOneKnobConversion,
                          ::testing::Values (ConversionCase{ "input", -24.0f, &Controls::input, -24.0 },
                                             ConversionCase{ "input", 7.5f, &Controls::input, 7.5 },
                                             ConversionCase{ "boost", 10.0f, &Controls::boost, 40.0 },
                                             ConversionCase{ "boost", 2.5f, &Controls::boost, 10.0 },
                                             ConversionCase{ "gain", 8.5f, &Controls::gain, 8.5 },
                                             ConversionCase{ "gain", 0.0f, &Controls::gain, 0.0 },
                                             ConversionCase{ "character", 0.0f, &Controls::character, -3.0 },
                                             ConversionCase{ "character", 10.0f, &Controls::character, 3.0 },
                                             ConversionCase{ "character", 7.5f, &Controls::character, 1.5 },
                                             ConversionCase{ "focus", 100.0f, &Controls::focus, 1.0 },
                                             ConversionCase{ "focus", -100.0f, &Controls::focus, -1.0 },
                                             ConversionCase{ "focus", -40.0f, &Controls::focus, -0.4 },
                                             ConversionCase{ "feel", 10.0f, &Controls::feel, 1.0 },
                                             ConversionCase{ "feel", 2.5f, &Controls::feel, 0.25 },
                                             ConversionCase{ "bass", 1.25f, &Controls::bass, 1.25 },
                                             ConversionCase{ "mid", 9.5f, &Controls::mid, 9.5 },
                                             ConversionCase{ "treble", 0.0f, &Controls::treble, 0.0 },
                                             ConversionCase{ "gate", 6.5f, &Controls::gate, 6.5 },
                                             ConversionCase{ "volume", 12.0f, &Controls::volume, 12.0 },
                                             ConversionCase{ "volume", -24.0f, &Controls::volume, -24.0 }),
                          [] (const auto& info)
                          { return std::string (info.param.id) + "To" + kelvo::test::numberName (info.param.plain); });

TEST (AmpOneKnobParameters, NormalisedValuesMapLinearlyAndSnapToTheNearestStep)
{
    AmpOneKnobProcessor processor;

    // Half of -24..24 is 0, and half of -24..12 is -6, as the checks below expect.
    parameter (processor, "input").setValueNotifyingHost (0.5f);
    parameter (processor, "volume").setValueNotifyingHost (0.5f);
    EXPECT_EQ (processor.readControls().input, 0.0);
    EXPECT_EQ (processor.readControls().volume, -6.0);

    // 0.73334 of 0..10 is 7.3334: the nearer step is 7.33. 0.50104 of -24..24 is 0.0499: snaps to 0.0, not 0.1.
    parameter (processor, "gain").setValueNotifyingHost (0.73334f);
    parameter (processor, "input").setValueNotifyingHost (0.50104f);
    EXPECT_NEAR (processor.readControls().gain, 7.33, 1e-6);
    EXPECT_EQ (processor.readControls().input, 0.0);
    parameter (processor, "input").setValueNotifyingHost (0.5011f);
    EXPECT_NEAR (processor.readControls().input, 0.1, 1e-6);

    // Out-of-range normalised values are clamped.
    parameter (processor, "focus").setValueNotifyingHost (1.5f);
    // Normalised 1.5 clamps to 1, the top of -100..100 percent, which the record holds as 1.0;
    // -0.5 clamps likewise to -1.0.
    EXPECT_EQ (processor.readControls().focus, 1.0);
    parameter (processor, "focus").setValueNotifyingHost (-0.5f);
    EXPECT_EQ (processor.readControls().focus, -1.0);
}

TEST (AmpOneKnobParameters, EveryPlainValueIsAWholeNumberOfStepsAboveTheMinimum)
{
    AmpOneKnobProcessor processor;
    // A fixed seed keeps the 200 trials per parameter the same on every run.
    juce::Random random (42);

    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        ASSERT_NE (ranged, nullptr);
        const auto& range = ranged->getNormalisableRange();

        for (int trial = 0; trial < 200; ++trial)
        {
            ranged->setValueNotifyingHost (random.nextFloat());
            const float plain = ranged->convertFrom0to1 (ranged->getValue());
            // Number of steps above the minimum: gain at 7.33 gives 733. The 1e-3 tolerance
            // absorbs float rounding in the division.
            const double steps = (plain - range.start) / range.interval;
            EXPECT_NEAR (steps, std::round (steps), 1e-3) << ranged->paramID << " " << plain;
            EXPECT_GE (plain, range.start);
            EXPECT_LE (plain, range.end);
        }
    }
}

TEST (AmpOneKnobParameters, TextFollowsTheStepAndReadsTheLeadingNumber)
{
    AmpOneKnobProcessor processor;
    // Formats a plain value after normalising it, which is how a host asks for display text.
    auto text = [&processor] (const char* id, float plain, int maximumLength = 100)
    {
        auto& p = parameter (processor, id);
        return p.getText (p.convertTo0to1 (plain), maximumLength);
    };
    auto fromText = [&processor] (const char* id, const char* text)
    {
        auto& p = parameter (processor, id);
        return p.convertFrom0to1 (p.getValueForText (text));
    };

    // Decimals follow the step: focus with step 1 shows none, gain with 0.01 shows two, input and
    // volume with 0.1 show one.
    EXPECT_EQ (text ("focus", -40.0f), "-40");
    EXPECT_EQ (parameter (processor, "focus").getLabel(), "%");
    EXPECT_EQ (text ("gain", 5.0f), "5.00");
    EXPECT_EQ (text ("input", 0.0f), "0.0");
    EXPECT_EQ (text ("volume", -6.5f), "-6.5");
    // A maximum length of 3 cuts the text of 7.25 to three characters.
    EXPECT_EQ (text ("gain", 7.25f, 3), "7.2");

    // Parsing reads the leading number and ignores the trailing unit, so "-6 dB" gives -6.
    EXPECT_EQ (fromText ("input", "-6 dB"), -6.0f);
    EXPECT_NEAR (fromText ("gain", "7.333"), 7.33f, 1e-5f);
    // Text without a number reads as 0. 12 is clamped to gain's top of 10, and 33.4 snaps to
    // focus's step of 1, giving 33.
    EXPECT_EQ (fromText ("gain", "loud"), 0.0f);
    EXPECT_EQ (fromText ("gain", "12"), 10.0f);
    EXPECT_EQ (fromText ("focus", "33.4"), 33.0f);

    // Set from text the way a host does, then read through the processor.
    auto& gain = parameter (processor, "gain");
    gain.setValueNotifyingHost (gain.getValueForText ("7.333"));
    EXPECT_NEAR (processor.readControls().gain, 7.33, 1e-6);
}

//==============================================================================
TEST (AmpOneKnobPrograms, ListsTwelveNamedProgramsAndNothingOutsideThem)
{
    // Index order: Default, the nine path anchors in path order, then two programs off the path.
    const char* const names[] = { "Default",
                                  "1 JC-120",
                                  "2 Twin Reverb",
                                  "3 Deluxe Reverb",
                                  "4 Tweed Bassman",
                                  "5 JTM45",
                                  "6 Plexi",
                                  "7 JCM800",
                                  "8.5 Mark IIC+",
                                  "10 5150",
                                  "JCM800 + Screamer (7, Focus up)",
                                  "Dual Rectifier (9, Focus down)" };

    AmpOneKnobProcessor processor;
    ASSERT_EQ (processor.getNumPrograms(), 12);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    for (int index = 0; index < 12; ++index)
        EXPECT_EQ (processor.getProgramName (index), names[index]) << index;

    // Negative indices, one past the last and the int limits all give an empty name rather than
    // failing.
    for (int index : { -1, 12, INT_MAX, INT_MIN })
        EXPECT_EQ (processor.getProgramName (index), "") << index;

    // Renaming is ignored, so factory names stay fixed.
    processor.changeProgramName (3, "Renamed");
    EXPECT_EQ (processor.getProgramName (3), "3 Deluxe Reverb");
}

struct ProgramCase
{
    int index;
    const char* name;
    // Gain and focus in plain units; the checks expect every other parameter at its panel default.
    float gain;
    float focus;
};

void PrintTo (const ProgramCase& c, std::ostream* os)
{
    *os << "program " << c.index << " (" << c.name << ')';
}

class AmpOneKnobProgramChoice : public ::testing::TestWithParam<ProgramCase>
{
};

TEST_P (AmpOneKnobProgramChoice, SetsEveryParameterAndBecomesCurrent)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    // Scrambling first shows that choosing a program sets every parameter, not only the ones its
    // values differ in.
    scrambleParameters (processor);

    processor.setCurrentProgram (c.index);

    EXPECT_EQ (processor.getCurrentProgram(), c.index);
    EXPECT_EQ (plainValue (processor, "input"), 0.0f);
    EXPECT_EQ (plainValue (processor, "boost"), 0.0f);
    // Gain is compared with a tolerance, because it passes through normalisation and snapping to
    // the 0.01 step.
    EXPECT_NEAR (plainValue (processor, "gain"), c.gain, 1e-5f);
    EXPECT_EQ (plainValue (processor, "character"), 5.0f);
    EXPECT_EQ (plainValue (processor, "focus"), c.focus);
    EXPECT_EQ (plainValue (processor, "feel"), 0.0f);
    EXPECT_EQ (plainValue (processor, "bass"), 5.0f);
    EXPECT_EQ (plainValue (processor, "mid"), 5.0f);
    EXPECT_EQ (plainValue (processor, "treble"), 5.0f);
    EXPECT_EQ (plainValue (processor, "gate"), 0.0f);
    EXPECT_EQ (plainValue (processor, "volume"), 0.0f);

    const auto controls = processor.readControls();
    EXPECT_NEAR (controls.gain, c.gain, 1e-5);
    // Focus percent lands as a fraction: 100 reads 1.0 and -100 reads -1.0.
    EXPECT_DOUBLE_EQ (controls.focus, c.focus / 100.0);
    // Character 5 on the panel is 0 in the record for every program.
    EXPECT_EQ (controls.character, 0.0);
}

// A subset of the twelve programs: the default, the first anchor, the last two anchors and both
// off-path programs.
INSTANTIATE_TEST_SUITE_P (FactoryPrograms, AmpOneKnobProgramChoice,
                          ::testing::Values (ProgramCase{ 0, "Default", 5.0f, 0.0f },
                                             ProgramCase{ 1, "1 JC-120", 1.0f, 0.0f },
                                             ProgramCase{ 8, "8.5 Mark IIC+", 8.5f, 0.0f },
                                             ProgramCase{ 9, "10 5150", 10.0f, 0.0f },
                                             ProgramCase{ 10, "JCM800 + Screamer (7, Focus up)", 7.0f, 100.0f },
                                             ProgramCase{ 11, "Dual Rectifier (9, Focus down)", 9.0f, -100.0f }),
                          [] (const auto& info) { return kelvo::test::testName (info.param.name); });

TEST (AmpOneKnobPrograms, DefaultProgramOnAFreshProcessorChangesNothingButNotifiesEveryParameter)
{
    AmpOneKnobProcessor processor;
    const auto before = normalisedValues (processor);
    // The counter is attached after the snapshot, so only notifications caused by the program
    // change are counted.
    NotificationCounter counter (processor);

    // Program 0 holds the values a fresh processor already has, yet the test expects one
    // notification per parameter: choosing a program sets every parameter whether or not its value
    // changes.
    processor.setCurrentProgram (0);

    EXPECT_EQ (normalisedValues (processor), before);
    for (int index = 0; index < numParameters; ++index)
        EXPECT_EQ (counter.counts[static_cast<size_t> (index)], 1) << parameterIds[static_cast<size_t> (index)];
}

TEST (AmpOneKnobPrograms, OutOfRangeIndicesChangeNothing)
{
    AmpOneKnobProcessor processor;
    // A program other than 0, so that any change of the current program would show in the check
    // below.
    processor.setCurrentProgram (3);
    scrambleParameters (processor);
    const auto before = normalisedValues (processor);
    NotificationCounter counter (processor);

    // Negative, one past the last, far past, and both int limits.
    for (int index : { -1, 12, 1000, INT_MAX, INT_MIN })
        processor.setCurrentProgram (index);

    EXPECT_EQ (processor.getCurrentProgram(), 3);
    EXPECT_EQ (normalisedValues (processor), before);
    // No parameter may be notified by any of these calls.
    EXPECT_EQ (counter.counts, (std::array<int, numParameters>{}));
}

//==============================================================================
// The saved state of a fresh processor, as this version writes it. Hosts keep these bytes in their projects.
const std::string freshStateXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KelvoAmpOneKnob program=\"0\">"
                                  "<PARAM id=\"bass\" value=\"5.0\"/>"
                                  "<PARAM id=\"boost\" value=\"0.0\"/>"
                                  "<PARAM id=\"character\" value=\"5.0\"/>"
                                  "<PARAM id=\"feel\" value=\"0.0\"/>"
                                  "<PARAM id=\"focus\" value=\"0.0\"/>"
                                  "<PARAM id=\"gain\" value=\"5.0\"/>"
                                  "<PARAM id=\"gate\" value=\"0.0\"/>"
                                  "<PARAM id=\"input\" value=\"0.0\"/>"
                                  "<PARAM id=\"mid\" value=\"5.0\"/>"
                                  "<PARAM id=\"treble\" value=\"5.0\"/>"
                                  "<PARAM id=\"volume\" value=\"0.0\"/>"
                                  "</KelvoAmpOneKnob>";

TEST (AmpOneKnobState, FreshBlockIsMagicLengthSingleLineXmlAndAZeroByte)
{
    AmpOneKnobProcessor processor;
    // Pre-filled with 38 other bytes, so the check below shows the block is replaced rather than
    // appended to.
    juce::MemoryBlock block ("leftover content that must be replaced", 38);
    processor.getStateInformation (block);

    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    const auto size = block.getSize();
    // The block must exceed header plus trailer, so the indices below stay inside it.
    ASSERT_GT (size, 9u);

    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);

    // Little-endian length. The top byte is cast to unsigned first, so shifting it by 24 cannot
    // overflow a signed int.
    const std::uint32_t length =
        bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (static_cast<std::uint32_t> (bytes[7]) << 24);
    // The length counts only the XML: the size less 8 header bytes and the 1 trailing zero.
    EXPECT_EQ (length, size - 9);
    EXPECT_EQ (bytes[size - 1], 0);

    const std::string xml (reinterpret_cast<const char*> (bytes + 8), size - 9);
    EXPECT_EQ (xml, freshStateXml);
    // One line with no embedded zero, so the text ends only at the trailing byte.
    EXPECT_EQ (xml.find ('\n'), std::string::npos);
    EXPECT_EQ (xml.find ('\0'), std::string::npos);

    // The hand-made block of the same text is byte for byte the same.
    EXPECT_EQ (block, makeStateBlock (freshStateXml));
}

TEST (AmpOneKnobState, RoundTripCarriesEveryValueAndTheProgram)
{
    AmpOneKnobProcessor source;
    // Program 11 is chosen before the custom values, so the state must carry both the program and
    // values that differ from it.
    source.setCurrentProgram (11);
    // One value per parameter in index order, each off its default and on its step, for example
    // focus -64 with step 1 and gain 7.33 with step 0.01.
    const std::array<float, numParameters> values = { -3.7f, 1.23f, 7.33f, 2.5f, -64.0f, 9.99f,
                                                      0.01f, 4.56f, 8.0f,  3.3f, -12.3f };
    for (size_t index = 0; index < values.size(); ++index)
        setPlainValue (source, parameterIds[index], values[index]);

    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    AmpOneKnobProcessor target;
    // The target starts at another program, so the restore must change it.
    target.setCurrentProgram (4);
    restore (target, saved);

    EXPECT_EQ (normalisedValues (target), normalisedValues (source));
    expectSameControls (target.readControls(), source.readControls());
    EXPECT_EQ (target.getCurrentProgram(), 11);

    juce::MemoryBlock savedAgain;
    target.getStateInformation (savedAgain);
    // Saving the restored processor gives the same bytes, so the round trip loses nothing.
    EXPECT_EQ (savedAgain, saved);
}

// The root's "program" attribute names the current program; blocks of earlier versions have none and leave the
// current program as it was, and so does an attribute that names no program. The values are restored either way.
struct SavedProgramCase
{
    const char* what;
    const char* rootAttributes;
    int expectedProgram; ///< the processor is at program 4 before the restore
};

void PrintTo (const SavedProgramCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobSavedProgram : public ::testing::TestWithParam<SavedProgramCase>
{
};

TEST_P (AmpOneKnobSavedProgram, BecomesCurrentWhenItNamesOne)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    processor.setCurrentProgram (4);
    // A root carrying the case's attributes, with a single child that sets gain to 8.
    restore (processor, makeStateBlock (std::string ("<KelvoAmpOneKnob") + c.rootAttributes +
                                        "><PARAM id=\"gain\" value=\"8.0\"/></KelvoAmpOneKnob>"));

    EXPECT_EQ (processor.getCurrentProgram(), c.expectedProgram);
    EXPECT_EQ (plainValue (processor, "gain"), 8.0f);
    const auto text = stateText (processor);
    // The next save writes whichever program is in force, whether it came from the block or was
    // kept.
    EXPECT_NE (text.find (" program=\"" + std::to_string (c.expectedProgram) + "\""), std::string::npos) << text;
}

// Only a plain decimal naming 0..11 counts, and leading zeros are allowed. A sign, spaces, a
// fraction, trailing text, overflow, a value past 11 or a differently cased attribute name all
// leave program 4.
INSTANTIATE_TEST_SUITE_P (
    RootAttributes, AmpOneKnobSavedProgram,
    ::testing::Values (
        SavedProgramCase{ "none", "", 4 }, SavedProgramCase{ "first", " program=\"0\"", 0 },
        SavedProgramCase{ "seventh", " program=\"7\"", 7 }, SavedProgramCase{ "last", " program=\"11\"", 11 },
        SavedProgramCase{ "leadingZero", " program=\"07\"", 7 },
        SavedProgramCase{ "otherAttributeBeside", " look=\"dark\" program=\"9\"", 9 },
        SavedProgramCase{ "pastTheLast", " program=\"12\"", 4 }, SavedProgramCase{ "negative", " program=\"-1\"", 4 },
        SavedProgramCase{ "trailingText", " program=\"7x\"", 4 },
        SavedProgramCase{ "leadingSpace", " program=\" 7\"", 4 }, SavedProgramCase{ "fraction", " program=\"7.0\"", 4 },
        SavedProgramCase{ "empty", " program=\"\"", 4 }, SavedProgramCase{ "tooLong", " program=\"99999999999\"", 4 },
        SavedProgramCase{ "otherCase", " Program=\"7\"", 4 }),
    [] (const auto& info) { return std::string (info.param.what); });

// The VST 3 wrapper holds a program's notifications made outside its message thread until the host's next process
// call and reports nothing during a state restore. So a state restored after a program change reaches the host at
// the next prepare: each parameter whose restored value differs from the program's, once.
struct ReportCase
{
    const char* what;
    bool programBeforeState;
    bool programAfterState;
    // Notifications expected per parameter at the first prepare, in index order.
    std::array<int, numParameters> reportsAtPrepare;
};

void PrintTo (const ReportCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobRestoredReport : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P (AmpOneKnobRestoredReport, SendsTheRestoredValuesThatDifferFromTheProgramOnce)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;
    if (c.programBeforeState)
        processor.setCurrentProgram (7);
    // The block names program 7 and sets gain and bass to 8.
    restore (processor, makeStateBlock ("<KelvoAmpOneKnob program=\"7\"><PARAM id=\"gain\" value=\"8.0\"/>"
                                        "<PARAM id=\"bass\" value=\"8.0\"/></KelvoAmpOneKnob>"));
    if (c.programAfterState)
        processor.setCurrentProgram (7);
    // Values after the restore and any later program change; every report must carry one of these.
    const auto restored = normalisedValues (processor);

    std::array<float, numParameters> reported{};
    // Extends the counter so it also records the value each notification carried, by index.
    struct Recorder : NotificationCounter
    {
        using NotificationCounter::NotificationCounter;
        void parameterValueChanged (int index, float value) override
        {
            NotificationCounter::parameterValueChanged (index, value);
            (*values)[static_cast<size_t> (index)] = value;
        }
        std::array<float, numParameters>* values = nullptr;
    } recorder (processor);
    // Must be set before any notification arrives, because parameterValueChanged writes through
    // this pointer.
    recorder.values = &reported;

    // The first prepare after the restore is where the held reports go out.
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (recorder.counts, c.reportsAtPrepare);
    for (size_t index = 0; index < numParameters; ++index) // a report carries the restored value
        EXPECT_EQ (reported[index], c.reportsAtPrepare[index] > 0 ? restored[index] : 0.0f) << parameterIds[index];
    // Sending the reports changes no value.
    EXPECT_EQ (normalisedValues (processor), restored);

    // A second prepare sends nothing more, so the counts stay as after the first.
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (recorder.counts, c.reportsAtPrepare);
}

// Only programThenState reports, and only gain and bass (indices 2 and 6), the two values the
// block sets to 8. A restore alone, or a program chosen after it, reports nothing.
INSTANTIATE_TEST_SUITE_P (
    Orders, AmpOneKnobRestoredReport,
    ::testing::Values (ReportCase{ "programThenState", true, false, { 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0 } },
                       ReportCase{ "stateOnly", false, false, {} }, ReportCase{ "stateThenProgram", false, true, {} }),
    [] (const auto& info) { return std::string (info.param.what); });

TEST (AmpOneKnobState, RestoresAKeptBlockOfThisVersion)
{
    // A root with no program attribute, so only values are restored.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KelvoAmpOneKnob>"
                            "<PARAM id=\"bass\" value=\"3.5\"/><PARAM id=\"boost\" value=\"2.0\"/>"
                            "<PARAM id=\"character\" value=\"6.5\"/><PARAM id=\"feel\" value=\"4.0\"/>"
                            "<PARAM id=\"focus\" value=\"-25.0\"/><PARAM id=\"gain\" value=\"8.5\"/>"
                            "<PARAM id=\"gate\" value=\"1.5\"/><PARAM id=\"input\" value=\"-2.5\"/>"
                            "<PARAM id=\"mid\" value=\"7.0\"/><PARAM id=\"treble\" value=\"6.0\"/>"
                            "<PARAM id=\"volume\" value=\"-9.5\"/></KelvoAmpOneKnob>";
    AmpOneKnobProcessor processor;
    restore (processor, makeStateBlock (xml));

    const auto actual = processor.readControls();
    EXPECT_DOUBLE_EQ (actual.input, -2.5);
    EXPECT_DOUBLE_EQ (actual.gain, 8.5);
    // Character 6.5 maps to (6.5 - 5) times 0.6 = 0.9, focus -25 percent to -0.25, boost 2 times 4
    // to 8, and feel 4 to 0.4.
    EXPECT_DOUBLE_EQ (actual.character, 0.9);
    EXPECT_DOUBLE_EQ (actual.focus, -0.25);
    EXPECT_DOUBLE_EQ (actual.boost, 8.0);
    EXPECT_DOUBLE_EQ (actual.feel, 0.4);
    EXPECT_DOUBLE_EQ (actual.bass, 3.5);
    EXPECT_DOUBLE_EQ (actual.mid, 7.0);
    EXPECT_DOUBLE_EQ (actual.treble, 6.0);
    EXPECT_DOUBLE_EQ (actual.gate, 1.5);
    EXPECT_DOUBLE_EQ (actual.volume, -9.5);
    // No parameter drives these two fields, so they stay at zero after any restore.
    EXPECT_EQ (actual.tiltDb, 0.0);
    EXPECT_EQ (actual.stageGainTilt, 0.0);
}

TEST (AmpOneKnobState, MissingChildKeepsTheValueAndAChildWithoutValueResets)
{
    AmpOneKnobProcessor processor;
    setPlainValue (processor, "volume", -10.0f);
    setPlainValue (processor, "gate", 4.0f);

    // No child for volume; gate's child has no value; an unknown ID and a foreign element ride along.
    restore (processor, makeStateBlock ("<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8.0\"/><PARAM id=\"gate\"/>"
                                        "<PARAM id=\"presence\" value=\"3.0\"/><Extra answer=\"42\"/>"
                                        "</KelvoAmpOneKnob>"));

    EXPECT_EQ (plainValue (processor, "gain"), 8.0f);
    // No child for volume, so it keeps the -10 set before the restore.
    EXPECT_EQ (plainValue (processor, "volume"), -10.0f);
    // A child without a value attribute resets gate to its default 0 rather than keeping 4.
    EXPECT_EQ (plainValue (processor, "gate"), 0.0f);
    // Bass has no child either and keeps its default 5.
    EXPECT_EQ (plainValue (processor, "bass"), 5.0f);

    // The tree gains a child for volume again, and the extra children are kept but change nothing.
    const auto text = stateText (processor);
    EXPECT_NE (text.find ("<PARAM id=\"volume\" value=\"-10.0\"/>"), std::string::npos) << text;
    EXPECT_NE (text.find ("presence"), std::string::npos) << text;
}

TEST (AmpOneKnobState, TreeWithoutChildrenKeepsEveryValueAndSavesAsBefore)
{
    AmpOneKnobProcessor processor;
    // Normalised 0.3 moves every parameter off its default, so kept values cannot pass by being
    // defaults.
    scrambleParameters (processor, 0.3f);
    const auto before = normalisedValues (processor);
    juce::MemoryBlock savedBefore;
    processor.getStateInformation (savedBefore);
    NotificationCounter counter (processor);

    // A root with no children: no value changes and no notification goes out.
    restore (processor, makeStateBlock ("<KelvoAmpOneKnob/>"));

    EXPECT_EQ (normalisedValues (processor), before);
    EXPECT_EQ (counter.counts, (std::array<int, numParameters>{}));
    juce::MemoryBlock savedAfter;
    processor.getStateInformation (savedAfter);
    // Same bytes as before, so the childless tree changed neither the saved values nor the saved
    // program.
    EXPECT_EQ (savedAfter, savedBefore);
}

TEST (AmpOneKnobState, OutOfRangeAndNonNumericValuesAreClampedAndSnapped)
{
    AmpOneKnobProcessor processor;
    restore (processor, makeStateBlock ("<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"12.0\"/>"
                                        "<PARAM id=\"focus\" value=\"-33.4\"/><PARAM id=\"bass\" value=\"loud\"/>"
                                        "</KelvoAmpOneKnob>"));
    // 12 clamps to gain's top of 10, -33.4 snaps to focus's step and gives -33, and non-numeric
    // text reads as 0.
    EXPECT_EQ (plainValue (processor, "gain"), 10.0f);
    EXPECT_EQ (plainValue (processor, "focus"), -33.0f);
    EXPECT_EQ (plainValue (processor, "bass"), 0.0f);
}

TEST (AmpOneKnobState, RootTagDifferingOnlyInCaseIsAcceptedAndKept)
{
    AmpOneKnobProcessor processor;
    // The root tag is matched without regard to case, and the tag as loaded is the one written on
    // the next save.
    restore (processor, makeStateBlock ("<KELVOampOneKnob><PARAM id=\"gain\" value=\"2.0\"/></KELVOampOneKnob>"));
    EXPECT_EQ (plainValue (processor, "gain"), 2.0f);

    const auto text = stateText (processor);
    EXPECT_NE (text.find ("<KELVOampOneKnob program=\"0\">"), std::string::npos) << text;

    // And the next restore compares against the loaded tag, still ignoring case.
    restore (processor, makeStateBlock ("<kelvoamponeknob><PARAM id=\"gain\" value=\"3.0\"/></kelvoamponeknob>"));
    EXPECT_EQ (plainValue (processor, "gain"), 3.0f);
}

struct BadBlockCase
{
    const char* what;
    // Derives the damaged block from the good one. It is a plain function pointer, so each case
    // holds a captureless lambda.
    juce::MemoryBlock (*make) (const juce::MemoryBlock& good);
};

void PrintTo (const BadBlockCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobBadState : public ::testing::TestWithParam<BadBlockCase>
{
};

// A good block with gain 9, cut or damaged in one way; none of them may move a parameter.
TEST_P (AmpOneKnobBadState, IsIgnored)
{
    // The good block only feeds the damage functions; it is never restored itself.
    const auto good = makeStateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KelvoAmpOneKnob>"
                                      "<PARAM id=\"gain\" value=\"9.0\"/><PARAM id=\"volume\" value=\"-3.0\"/>"
                                      "</KelvoAmpOneKnob>");
    AmpOneKnobProcessor processor;
    // Scramble, choose program 2, then scramble again, so the values differ from program 2's. A
    // restored program or restored values would both show.
    scrambleParameters (processor, 0.25f);
    processor.setCurrentProgram (2);
    scrambleParameters (processor, 0.25f);
    const auto before = normalisedValues (processor);

    const auto bad = GetParam().make (good);
    // An empty block is passed as a null pointer with size 0.
    processor.setStateInformation (bad.getSize() > 0 ? bad.getData() : nullptr, static_cast<int> (bad.getSize()));

    EXPECT_EQ (normalisedValues (processor), before);
    EXPECT_EQ (processor.getCurrentProgram(), 2);
}

// Copy with one byte replaced; the index must lie inside the block.
juce::MemoryBlock withByte (const juce::MemoryBlock& block, size_t index, std::uint8_t value)
{
    auto copy = block;
    static_cast<std::uint8_t*> (copy.getData())[index] = value;
    return copy;
}

// Each case damages the block in one way: too short for the header, a changed magic byte, a zeroed
// or negative length, text cut off, text that is not XML, a foreign root tag, or pure noise.
INSTANTIATE_TEST_SUITE_P (
    DamagedBlocks, AmpOneKnobBadState,
    ::testing::Values (
        BadBlockCase{ "empty", [] (const juce::MemoryBlock&) { return juce::MemoryBlock(); } },
        BadBlockCase{ "four bytes", [] (const juce::MemoryBlock& g) { return juce::MemoryBlock (g.getData(), 4); } },
        BadBlockCase{ "header only", [] (const juce::MemoryBlock& g) { return juce::MemoryBlock (g.getData(), 8); } },
        BadBlockCase{ "other magic", [] (const juce::MemoryBlock& g) { return withByte (g, 0, 0x57); } },
        BadBlockCase{ "zero length",
                      [] (const juce::MemoryBlock& g)
                      {
                          auto b = g;
                          // Zeroes the length field while the XML stays in place.
                          for (size_t i = 4; i < 8; ++i)
                              static_cast<std::uint8_t*> (b.getData())[i] = 0;
                          return b;
                      } },
        BadBlockCase{ "negative length", [] (const juce::MemoryBlock& g) { return withByte (g, 7, 0x80); } },
        BadBlockCase{ "cut inside the XML",
                      [] (const juce::MemoryBlock& g) { return juce::MemoryBlock (g.getData(), 60); } },
        BadBlockCase{ "cut after the first child",
                      [] (const juce::MemoryBlock& g) { return juce::MemoryBlock (g.getData(), 8 + 86); } },
        BadBlockCase{ "not XML", [] (const juce::MemoryBlock&) { return makeStateBlock ("gain = 9, volume = -3"); } },
        BadBlockCase{ "other root tag", [] (const juce::MemoryBlock&)
                      { return makeStateBlock ("<OtherPlugin><PARAM id=\"gain\" value=\"9.0\"/></OtherPlugin>"); } },
        BadBlockCase{ "random bytes",
                      [] (const juce::MemoryBlock&)
                      {
                          // 256 bytes from seed 7, the same on every run.
                          juce::MemoryBlock b (256);
                          juce::Random random (7);
                          random.fillBitsRandomly (b.getData(), b.getSize());
                          return b;
                      } }),
    [] (const auto& info) { return kelvo::test::testName (info.param.what); });

//==============================================================================
struct LayoutCase
{
    const char* what;
    juce::AudioChannelSet input;
    juce::AudioChannelSet output;
    bool supported;
};

void PrintTo (const LayoutCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P (AmpOneKnobLayout, IsAcceptedOnlyWhenMonoOrStereoOutWithMatchingOrMonoIn)
{
    const auto& c = GetParam();
    AmpOneKnobProcessor processor;

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (c.input);
    layout.outputBuses.add (c.output);

    // setBusesLayout must agree with isBusesLayoutSupported. Channel counts are checked only for
    // accepted layouts.
    EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.supported);
    EXPECT_EQ (processor.setBusesLayout (layout), c.supported);
    if (c.supported)
    {
        EXPECT_EQ (processor.getTotalNumInputChannels(), c.input.size());
        EXPECT_EQ (processor.getTotalNumOutputChannels(), c.output.size());
    }
}

// Accepted are mono or stereo out with matching or mono in. Disabled buses, stereo into mono, and
// wider or discrete sets are refused.
INSTANTIATE_TEST_SUITE_P (
    Layouts, AmpOneKnobLayout,
    ::testing::Values (
        LayoutCase{ "mono_mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        LayoutCase{ "stereo_stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        LayoutCase{ "mono_stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true },
        LayoutCase{ "stereo_mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        LayoutCase{ "disabled_stereo", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false },
        LayoutCase{ "disabled_mono", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::mono(), false },
        LayoutCase{ "stereo_disabled", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled(), false },
        LayoutCase{ "mono_lcr", juce::AudioChannelSet::mono(), juce::AudioChannelSet::createLCR(), false },
        LayoutCase{ "quad_quad", juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::quadraphonic(), false },
        LayoutCase{ "stereo_5_1", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::create5point1(), false },
        LayoutCase{ "discrete2_discrete2", juce::AudioChannelSet::discreteChannels (2),
                    juce::AudioChannelSet::discreteChannels (2), false }),
    [] (const auto& info) { return std::string (info.param.what); });

TEST (AmpOneKnobLayout, DefaultsToStereoInputAndOutputBuses)
{
    AmpOneKnobProcessor processor;
    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (true, 0)->isEnabled());
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());
}

TEST (AmpOneKnobProcessorBasics, ReportsItsNameAndKind)
{
    AmpOneKnobProcessor processor;
    EXPECT_EQ (processor.getName(), "Kelvo Amp One Knob");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    // None of the eleven parameters serves as bypass.
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
}

//==============================================================================
/** The front end driven the way the processor drives it: started at 44100 Hz with neutral controls, then prepared
    at the host's rate with the current parameters. */
struct ReferenceAmp
{
    // Builds the engine in the order the processor uses: 44100 Hz with the record's own neutral
    // controls first, then the given controls. When prepared, the rate is set again after the
    // controls.
    ReferenceAmp (double sampleRateHz, const Controls& controls, bool prepared = true)
    {
        frontEnd.amp.setSampleRate (44100.0);
        // Applies the record's default controls before any others, as a fresh processor does.
        frontEnd.setControls (frontEnd.controls);
        if (prepared)
        {
            // As the processor prepares: the parameters go in, then the engine is designed for the rate.
            frontEnd.setControls (controls);
            frontEnd.amp.setSampleRate (sampleRateHz);
        }
        else
        {
            // Unprepared: the engine stays at 44100 Hz and only the controls change, as when a
            // block comes before any prepare.
            frontEnd.setControls (controls);
        }
    }

    // One stereo frame, processed in place in double.
    void process (double& left, double& right) { frontEnd.amp.process (left, right); }

    /** Both channels of a stereo block through the engine, frame by frame, as float like the processor's output. */
    juce::AudioBuffer<float> processStereo (const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> output (2, input.getNumSamples());
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            double left = input.getSample (0, i);
            double right = input.getSample (1, i);
            process (left, right);
            output.setSample (0, i, static_cast<float> (left));
            output.setSample (1, i, static_cast<float> (right));
        }
        return output;
    }

    // The engine under comparison; tests reach its amp directly to set the rate again.
    morvane::KelvoAmpOneKnob frontEnd;
};

// An ASSERT in a void helper ends only the helper, not the calling test.
void setLayout (juce::AudioProcessor& processor, const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    ASSERT_TRUE (processor.setBusesLayout (layout));
}

/** Some non-neutral settings, so that every part of the chain has work to do. */
void setPlayingParameters (juce::AudioProcessor& processor)
{
    // Each value lies on its parameter's step, so the processor holds it exactly as set.
    setPlainValue (processor, "gain", 7.25f);
    setPlainValue (processor, "boost", 3.0f);
    setPlainValue (processor, "character", 6.0f);
    setPlainValue (processor, "focus", 30.0f);
    setPlainValue (processor, "feel", 4.0f);
    setPlainValue (processor, "treble", 6.5f);
    setPlainValue (processor, "gate", 2.0f);
}

struct ChannelCase
{
    const char* what;
    int numIn;
    int numOut;
};

void PrintTo (const ChannelCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobChannels : public ::testing::TestWithParam<ChannelCase>
{
};

TEST_P (AmpOneKnobChannels, FeedTheEngineAndWriteBackAsLaidOut)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int numSamples = 2048;
    const auto& c = GetParam();
    // One channel means mono, any other count stereo.
    const auto set = [] (int channels)
    { return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };

    AmpOneKnobProcessor processor;
    setLayout (processor, set (c.numIn), set (c.numOut));
    setPlayingParameters (processor);
    processor.prepareToPlay (sampleRateHz, numSamples);

    // The buffer is as wide as the wider bus, as a host passes it.
    const int numChannels = std::max (c.numIn, c.numOut);
    auto buffer = kelvo::test::makeSignal (numChannels, numSamples, sampleRateHz);
    if (c.numIn < numChannels)
        buffer.applyGain (1, 0, numSamples, 3.0f); // whatever lies in the output-only channel must not matter
    const auto input = buffer;

    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // Built after the block from the record the processor used, at the same rate.
    ReferenceAmp reference (sampleRateHz, processor.readControls());
    juce::AudioBuffer<float> expected (numChannels, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        double left = input.getSample (0, i);
        // The right input equals the left unless both buses are stereo, so a mono input feeds both
        // engine channels.
        double right = c.numIn >= 2 && c.numOut >= 2 ? input.getSample (1, i) : left;
        reference.process (left, right);
        expected.setSample (0, i, static_cast<float> (left));
        // For mono to mono only the left result exists to compare.
        if (numChannels > 1)
            expected.setSample (1, i, static_cast<float> (right));
    }

    // Sample-for-sample equality, not a tolerance.
    EXPECT_TRUE (kelvo::test::bitIdentical (buffer, expected));
    EXPECT_TRUE (kelvo::test::allFinite (buffer));
}

INSTANTIATE_TEST_SUITE_P (Layouts, AmpOneKnobChannels,
                          ::testing::Values (ChannelCase{ "mono_mono", 1, 1 }, ChannelCase{ "mono_stereo", 1, 2 },
                                             ChannelCase{ "stereo_stereo", 2, 2 }),
                          [] (const auto& info) { return std::string (info.param.what); });

// A mono source on a stereo track (two equal channels) is computed once; the result must be what two engine
// channels give, bit for bit, also when the channels part later, meet again, or the host prepares again.
TEST (AmpOneKnobProcessing, EqualStereoChannelsGiveWhatTwoEngineChannelsGive)
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int blockSize = 512;
    AmpOneKnobProcessor processor;
    setPlayingParameters (processor);
    processor.prepareToPlay (sampleRateHz, blockSize);
    ReferenceAmp reference (sampleRateHz, processor.readControls());

    // Eight blocks' worth of source; in blocks marked equal, the right channel is copied from the
    // left.
    const auto source = kelvo::test::makeSignal (2, blockSize * 8, sampleRateHz);
    // Per block: whether the right channel repeats the left one, and whether the host prepares before it.
    constexpr std::pair<bool, bool> blocks[] = { { true, false }, { true, false },  { false, false }, { true, false },
                                                 { true, true },  { false, false }, { true, true },   { true, false } };
    juce::MidiBuffer midi;
    for (int b = 0; b < 8; ++b)
    {
        SCOPED_TRACE (b);
        const auto [equal, prepare] = blocks[b];
        if (prepare)
        {
            processor.prepareToPlay (sampleRateHz, blockSize);
            // The reference is given the rate again at the same moments as the processor, which
            // keeps the two in step.
            reference.frontEnd.amp.setSampleRate (sampleRateHz);
        }

        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.copyFrom (0, 0, source, 0, b * blockSize, blockSize);
        buffer.copyFrom (1, 0, source, equal ? 0 : 1, b * blockSize, blockSize);
        // The expected output is computed first, because processBlock overwrites the buffer in
        // place.
        const auto expected = reference.processStereo (buffer);

        processor.processBlock (buffer, midi);
        EXPECT_TRUE (kelvo::test::bitIdentical (buffer, expected));
    }
}

TEST (AmpOneKnobProcessing, BeforeAnyPrepareRunsAt44100WithTheFirstBlocksParameters)
{
    constexpr int numSamples = 1500;
    AmpOneKnobProcessor processor;
    setPlayingParameters (processor);

    auto buffer = kelvo::test::makeSignal (2, numSamples, 44100.0);
    const auto input = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // The reference is left unprepared: 44100 Hz with the controls the processor read during the
    // block.
    ReferenceAmp reference (44100.0, processor.readControls(), false);
    EXPECT_TRUE (kelvo::test::bitIdentical (buffer, reference.processStereo (input)));
}

TEST (AmpOneKnobProcessing, EmptyBlocksTouchNothingAndMidiIsLeftAlone)
{
    AmpOneKnobProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    juce::MidiBuffer midi;
    // Three events on two channels at sample positions 0, 3 and 200.
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.5f), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 100), 3);
    midi.addEvent (juce::MidiMessage::noteOff (1, 64), 200);
    const juce::MidiBuffer midiBefore (midi);
    // Compares the count, and then each event's position, size and raw bytes, in order.
    auto sameMidi = [&midiBefore] (const juce::MidiBuffer& after)
    {
        if (after.getNumEvents() != midiBefore.getNumEvents())
            return false;
        auto a = after.begin();
        for (const auto event : midiBefore)
        {
            const auto other = *a++;
            if (event.samplePosition != other.samplePosition || event.numBytes != other.numBytes ||
                std::memcmp (event.data, other.data, static_cast<size_t> (event.numBytes)) != 0)
                return false;
        }
        return true;
    };

    const auto fpModeBefore = floatingPointMode();

    // A stereo block of zero samples must pass through without touching anything.
    juce::AudioBuffer<float> empty (2, 0);
    processor.processBlock (empty, midi);
    EXPECT_TRUE (sameMidi (midi));

    auto buffer = kelvo::test::makeSignal (2, 256, 48000.0);
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (sameMidi (midi));
    EXPECT_TRUE (kelvo::test::allFinite (buffer));

    EXPECT_EQ (floatingPointMode(), fpModeBefore); // flush-to-zero is switched off again after each block
}

//==============================================================================
/** Processes the whole signal through a freshly prepared processor, in blocks of the given sizes (cycled). */
juce::AudioBuffer<float> processInBlocks (const juce::AudioBuffer<float>& input, const std::vector<int>& blockSizes,
                                          double sampleRateHz = 48000.0)
{
    // A fresh processor per call, so every block plan starts from the same state.
    AmpOneKnobProcessor processor;
    setPlayingParameters (processor);
    // Prepared for 4096, the largest block any case hands over.
    processor.prepareToPlay (sampleRateHz, 4096);

    auto output = input;
    juce::MidiBuffer midi;
    size_t next = 0;
    for (int start = 0; start < output.getNumSamples();)
    {
        // Cycles through the size list and cuts the last block to what remains: 12000 samples in
        // blocks of 4096 gives 4096, 4096 and 3808.
        const int size = std::min (blockSizes[next++ % blockSizes.size()], output.getNumSamples() - start);
        // The block points into output's channels at the given offset, so processing writes the
        // result in place.
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start, size);
        processor.processBlock (block, midi);
        start += size;
    }
    return output;
}

/** Block sizes a host hands over in turn, cycled over the whole signal. */
struct BlockSizeCase
{
    std::string name;
    std::vector<int> sizes;
};

void PrintTo (const BlockSizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class AmpOneKnobBlockSize : public ::testing::TestWithParam<BlockSizeCase>
{
};

TEST_P (AmpOneKnobBlockSize, GivesTheSameSamplesAsOneBigBlock)
{
    const auto input = kelvo::test::makeSignal (2, 12000, 48000.0);
    // One block of all 12000 samples is the reference every block plan must match.
    const auto whole = processInBlocks (input, { input.getNumSamples() });
    EXPECT_TRUE (kelvo::test::allFinite (whole));
    EXPECT_TRUE (kelvo::test::bitIdentical (processInBlocks (input, GetParam().sizes), whole));
}

std::vector<int> randomBlockSizes()
{
    // A fixed seed keeps the sizes the same on every run; each lies in 1..4096.
    juce::Random random (2024);
    std::vector<int> sizes;
    for (int i = 0; i < 64; ++i)
        sizes.push_back (1 + random.nextInt (4096));
    return sizes;
}

INSTANTIATE_TEST_SUITE_P (Sizes, AmpOneKnobBlockSize,
                          ::testing::Values (BlockSizeCase{ "blocksOf1", { 1 } }, BlockSizeCase{ "blocksOf7", { 7 } },
                                             BlockSizeCase{ "blocksOf64", { 64 } },
                                             BlockSizeCase{ "blocksOf4096", { 4096 } },
                                             BlockSizeCase{ "blocksOf1_4095_2_333", { 1, 4095, 2, 333 } },
                                             BlockSizeCase{ "64RandomSizes", randomBlockSizes() }),
                          [] (const auto& info) { return info.param.name; });

TEST (AmpOneKnobPrepare, ClearsTheEnginesMemoryWhateverCameBefore)
{
    constexpr double sampleRateHz = 48000.0;
    const auto loud = kelvo::test::makeSignal (2, 6000, sampleRateHz, 5);
    const auto probe = kelvo::test::makeSignal (2, 3000, sampleRateHz, 9);

    // Processes a history block, prepares again, then processes the probe. The probe's output must
    // not depend on the history.
    auto run = [&] (const juce::AudioBuffer<float>& history)
    {
        AmpOneKnobProcessor processor;
        setPlayingParameters (processor);
        juce::MidiBuffer midi;
        processor.prepareToPlay (sampleRateHz, 512);
        auto first = history;
        processor.processBlock (first, midi);
        processor.prepareToPlay (sampleRateHz, 512);
        auto out = probe;
        processor.processBlock (out, midi);
        return out;
    };

    juce::AudioBuffer<float> silence (2, loud.getNumSamples());
    silence.clear();
    // Loud history and silence giving identical probe output shows that the second prepare cleared
    // every state.
    EXPECT_TRUE (kelvo::test::bitIdentical (run (loud), run (silence)));
}

// A project load: the host restores a state and then activates the plug-in, or restores it into the active plug-in
// (Ardour 7). Nothing was ever heard at the controls the engine ran before, so the first note must sound as from a
// processor that has had the restored controls in force all along (prepared again after a block with them): bit
// for bit, from the first sample.
struct RestoreThenPrepareCase
{
    const char* what;
    double sampleRateHz;
    void (*set) (juce::AudioProcessor&);
    bool restoreWhileActive;
};

void PrintTo (const RestoreThenPrepareCase& c, std::ostream* os)
{
    *os << c.what;
}

class AmpOneKnobRestoreThenPrepare : public ::testing::TestWithParam<RestoreThenPrepareCase>
{
};

TEST_P (AmpOneKnobRestoreThenPrepare, StartsOnTheRestoredControlsWithoutAGlide)
{
    const auto& c = GetParam();
    constexpr int blockSize = 512;
    juce::MidiBuffer midi;

    // The settled processor has its controls in force for a whole block and is then prepared
    // again; the restored processor must match it.
    AmpOneKnobProcessor settled;
    c.set (settled);
    settled.prepareToPlay (c.sampleRateHz, blockSize);
    auto warmUp = kelvo::test::makeSignal (2, blockSize, c.sampleRateHz);
    settled.processBlock (warmUp, midi);
    settled.prepareToPlay (c.sampleRateHz, blockSize);

    juce::MemoryBlock state;
    settled.getStateInformation (state);
    AmpOneKnobProcessor restored;
    if (c.restoreWhileActive)
        restored.prepareToPlay (c.sampleRateHz, blockSize);
    restore (restored, state);
    if (!c.restoreWhileActive)
        restored.prepareToPlay (c.sampleRateHz, blockSize);

    // A fifth of a second at the case's rate, for example 9600 samples at 48 kHz.
    const auto note = kelvo::test::makeSignal (2, static_cast<int> (c.sampleRateHz / 5), c.sampleRateHz, 3);
    auto fromSettled = note;
    auto fromRestored = note;
    settled.processBlock (fromSettled, midi);
    restored.processBlock (fromRestored, midi);

    // The largest difference only explains a failure; the check itself is bit equality.
    float largest = 0.0f;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < note.getNumSamples(); ++i)
            largest =
                std::max (largest, std::abs (fromRestored.getSample (channel, i) - fromSettled.getSample (channel, i)));
    EXPECT_TRUE (kelvo::test::bitIdentical (fromRestored, fromSettled)) << "largest difference " << largest;
}

// Program 7 with gain and bass moved, and the playing settings at three rates. Each is restored
// either before activation or into an active processor.
INSTANTIATE_TEST_SUITE_P (
    States, AmpOneKnobRestoreThenPrepare,
    ::testing::Values (RestoreThenPrepareCase{ "program7Gain8Bass8At48k", 48000.0,
                                               [] (juce::AudioProcessor& p)
                                               {
                                                   p.setCurrentProgram (7);
                                                   setPlainValue (p, "gain", 8.0f);
                                                   setPlainValue (p, "bass", 8.0f);
                                               },
                                               false },
                       RestoreThenPrepareCase{ "playingSettingsAt44k1", 44100.0, setPlayingParameters, false },
                       RestoreThenPrepareCase{ "playingSettingsAt96k", 96000.0, setPlayingParameters, false },
                       RestoreThenPrepareCase{ "intoActiveAt48k", 48000.0, setPlayingParameters, true },
                       RestoreThenPrepareCase{ "intoActiveAt96k", 96000.0, setPlayingParameters, true }),
    [] (const auto& info) { return std::string (info.param.what); });

class AmpOneKnobBadSampleRate : public ::testing::TestWithParam<double>
{
};

// A second prepare with an invalid rate must keep 96 kHz in force: the output must match a run
// prepared again at 96 kHz within 1e-5.
TEST_P (AmpOneKnobBadSampleRate, KeepsTheRateInForce)
{
    constexpr double sampleRateHz = 96000.0;
    const auto history = kelvo::test::makeSignal (2, 4000, sampleRateHz, 3);
    const auto probe = kelvo::test::makeSignal (2, 4000, sampleRateHz, 4);

    auto run = [&] (double secondRate)
    {
        AmpOneKnobProcessor processor;
        setPlayingParameters (processor);
        juce::MidiBuffer midi;
        processor.prepareToPlay (sampleRateHz, 512);
        auto first = history;
        processor.processBlock (first, midi);
        processor.prepareToPlay (secondRate, 512);
        auto out = probe;
        processor.processBlock (out, midi);
        return out;
    };

    const auto bad = run (GetParam());
    const auto good = run (sampleRateHz);
    // ASSERT stops at the first differing sample, so one bad run does not flood the log.
    ASSERT_TRUE (kelvo::test::allFinite (bad));
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < probe.getNumSamples(); ++i)
            ASSERT_NEAR (bad.getSample (channel, i), good.getSample (channel, i), 1e-5f) << channel << " " << i;
}

// NaN, both infinities, zero and a negative rate.
INSTANTIATE_TEST_SUITE_P (Rates, AmpOneKnobBadSampleRate,
                          ::testing::Values (std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(), 0.0, -48000.0),
                          [] (const auto& info) { return kelvo::test::numberName (info.param) + "Hz"; });

} // namespace
