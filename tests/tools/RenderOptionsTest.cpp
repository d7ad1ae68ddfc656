// The re-amp tool's command line, parameter table and program look-up, without JUCE or the plug-in.
#include "RenderOptions.h"

#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace kelvo::render;

namespace
{

// Takes the arguments by value so each test can pass a braced list of string literals, which build
// the std::string vector handed to parseArguments.
ParseResult parse (std::vector<std::string> args)
{
    return parseArguments (args);
}

// Linear search for the first setting whose parameter ID matches; a missing ID records a non-fatal
// failure and returns 0.0, so the test goes on and the following EXPECT_DOUBLE_EQ usually fails
// too.
double settingOf (const RenderOptions& options, const char* id)
{
    // The ID is a C string (the tests compare it with EXPECT_STREQ), so it is wrapped in
    // std::string to compare text; comparing two const char* would compare addresses.
    for (const auto& setting : options.settings)
        if (std::string (setting.info->id) == id)
            return setting.value;
    ADD_FAILURE() << "no setting for " << id;
    return 0.0;
}

} // namespace

TEST (RenderCommandLine, ReadsAFullRenderCommand)
{
    // Mixes both spellings on purpose: "--set gain=7.5" takes the next argument, while
    // "--set=focus=-40" carries its value after the first '=', with a second '=' and a minus sign
    // inside it.
    const auto result =
        parse ({ "di.flac",    "out.wav",         "--program", "7 JCM800", "--set",     "gain=7.5", "--set=focus=-40",
                 "--automate", "volume=0:0,2:-6", "--block",   "128",      "--layout",  "stereo",   "--bits",
                 "32",         "--plot",          "pic.png",   "--plugin", "/x/y.vst3", "--quiet",  "--tail",
                 "2.5",        "--oversample",    "4" });
    // ASSERT rather than EXPECT, so the reads of the options below do not run after a failed
    // parse; the parser's reason is printed with the failure.
    ASSERT_TRUE (result.ok()) << result.error;
    const auto& o = result.options;
    EXPECT_EQ (o.mode, Mode::render);
    EXPECT_EQ (o.inputPath, "di.flac");
    EXPECT_EQ (o.outputPath, "out.wav");
    EXPECT_EQ (o.program, "7 JCM800");
    ASSERT_EQ (o.settings.size(), 2u);
    EXPECT_DOUBLE_EQ (settingOf (o, "gain"), 7.5);
    EXPECT_DOUBLE_EQ (settingOf (o, "focus"), -40.0);
    // "volume=0:0,2:-6" is two SECONDS:VALUE points: 0 at 0 s and -6 at 2 s, so the second point
    // is checked.
    ASSERT_EQ (o.automations.size(), 1u);
    EXPECT_STREQ (o.automations[0].info->id, "volume");
    ASSERT_EQ (o.automations[0].points.size(), 2u);
    EXPECT_DOUBLE_EQ (o.automations[0].points[1].timeSeconds, 2.0);
    EXPECT_DOUBLE_EQ (o.automations[0].points[1].value, -6.0);
    EXPECT_EQ (o.blockSize, 128);
    EXPECT_EQ (o.layout, OutputLayout::stereo);
    // "--bits 32" selects float32; the default, checked in the next test, is int24.
    EXPECT_EQ (o.format, SampleFormat::float32);
    EXPECT_EQ (o.plotPath, "pic.png");
    EXPECT_EQ (o.pluginPath, "/x/y.vst3");
    EXPECT_TRUE (o.quiet);
    EXPECT_DOUBLE_EQ (o.tailSeconds, 2.5);
    EXPECT_EQ (o.oversample, 4);
}

TEST (RenderCommandLine, DefaultsAndOtherModes)
{
    {
        // Two files and no options select render mode; the upper-case ".WAV" shows that the output
        // extension check ignores case.
        const auto result = parse ({ "in.wav", "out.WAV" });
        ASSERT_TRUE (result.ok()) << result.error;
        EXPECT_EQ (result.options.mode, Mode::render);
        EXPECT_EQ (result.options.blockSize, 512);
        EXPECT_EQ (result.options.layout, OutputLayout::sameAsInput);
        EXPECT_EQ (result.options.format, SampleFormat::int24);
        EXPECT_TRUE (result.options.program.empty());
        EXPECT_DOUBLE_EQ (result.options.tailSeconds, defaultTailSeconds);
        EXPECT_EQ (result.options.oversample, 1);
    }
    {
        // "--all-programs" takes the output directory as its value, so "in.wav" is the one
        // positional INPUT, and --plot is allowed in this mode.
        const auto result = parse ({ "--all-programs", "renders", "in.wav", "--plot", "sheet.png" });
        ASSERT_TRUE (result.ok()) << result.error;
        EXPECT_EQ (result.options.mode, Mode::allPrograms);
        EXPECT_EQ (result.options.outputPath, "renders");
        EXPECT_EQ (result.options.inputPath, "in.wav");
    }
    {
        // No INPUT or OUTPUT at all: --state-out alone makes this a saveState run.
        const auto result = parse ({ "--program", "3", "--state-out", "s.vstpreset" });
        ASSERT_TRUE (result.ok()) << result.error;
        EXPECT_EQ (result.options.mode, Mode::saveState);
    }
    {
        const auto result = parse ({ "--make-riff", "riff.wav", "--seconds", "3", "--rate", "44100" });
        ASSERT_TRUE (result.ok()) << result.error;
        EXPECT_EQ (result.options.mode, Mode::makeRiff);
        EXPECT_DOUBLE_EQ (result.options.riffSeconds, 3.0);
        EXPECT_DOUBLE_EQ (result.options.riffSampleRateHz, 44100.0);
    }
    EXPECT_EQ (parse ({ "--list" }).options.mode, Mode::list);
    EXPECT_EQ (parse ({ "--help" }).options.mode, Mode::help);
    EXPECT_EQ (parse ({ "-h" }).options.mode, Mode::help);
}

TEST (RenderCommandLine, ABatchKeepsItsOptionsForEachRender)
{
    // "-o" makes this a batch. Options may follow positionals, "-j4" glues the value to the flag,
    // and "--" ends the options, so "-odd.wav" is an input file rather than -o with the value
    // "dd.wav".
    const auto result =
        parse ({ "--program", "9", "-j4", "-o", "out", "a.wav", "--set", "gain=7", "takes/", "--", "-odd.wav" });
    ASSERT_TRUE (result.ok()) << result.error;
    const auto& o = result.options;
    EXPECT_EQ (o.mode, Mode::batch);
    EXPECT_EQ (o.outputPath, "out");
    EXPECT_EQ (o.jobs, 4);
    EXPECT_EQ (o.inputPaths, (std::vector<std::string>{ "a.wav", "takes/", "-odd.wav" }));
    // Each file's render gets the options, not the batch's own.
    EXPECT_EQ (o.renderArguments, (std::vector<std::string>{ "--program", "9", "--set", "gain=7" }));
    // The long names also take joined values: --jobs=2 and --output-dir=o.
    EXPECT_EQ (parse ({ "--jobs=2", "--output-dir=o", "x.wav" }).options.jobs, 2);
}

TEST (RenderCommandLine, EachRenderOfABatchReadsTheOptionsAsTheBatchDid)
{
    // However the options were spelled, what a batch passes on reads back as the same options: a value that looks
    // like an option stays a value, and "--plugin=" is an empty value (the default bundle), not "--plugin" taking
    // the next argument.
    const auto batch = parse ({ "--set=focus=-40", "-oout", "--tail=1", "--plugin=", "--state-in", "-odd.vstpreset",
                                "-j2", "x.wav", "--automate=volume=0:0,2:-6", "--quiet" });
    // The input is a batch command that mixes joined and separate spellings, including "-oout" and
    // "--state-in" followed by a value that starts with '-'.
    ASSERT_TRUE (batch.ok()) << batch.error;
    EXPECT_EQ (batch.options.mode, Mode::batch);
    EXPECT_EQ (batch.options.outputPath, "out");
    EXPECT_EQ (batch.options.inputPaths, (std::vector<std::string>{ "x.wav" }));

    // The test builds one file's render command itself: the options the batch kept, then --quiet,
    // then "--" so a file name that starts with '-' stays positional, then the input and the
    // output.
    auto arguments = batch.options.renderArguments;
    arguments.insert (arguments.end(), { "--quiet", "--", "x.wav", "out/x.wav" });
    const auto render = parse (arguments);
    ASSERT_TRUE (render.ok()) << render.error;
    const auto& o = render.options;
    EXPECT_EQ (o.mode, Mode::render);
    EXPECT_EQ (o.inputPath, "x.wav");
    EXPECT_EQ (o.outputPath, "out/x.wav");
    EXPECT_DOUBLE_EQ (settingOf (o, "focus"), -40.0);
    EXPECT_DOUBLE_EQ (o.tailSeconds, 1.0);
    // "--plugin=" gives an empty path; reading it back must not make --plugin swallow the next
    // argument.
    EXPECT_EQ (o.pluginPath, "");
    // A value that looks like an option ("-odd.vstpreset") must come back as --state-in's value,
    // not be read as -o.
    EXPECT_EQ (o.stateInPath, "-odd.vstpreset");
    ASSERT_EQ (o.automations.size(), 1u);
    EXPECT_EQ (o.automations[0].points.size(), 2u);
    EXPECT_TRUE (o.quiet);
}

TEST (RenderCommandLine, TheLastSetOfAParameterWins)
{
    const auto result = parse ({ "in.wav", "out.wav", "--set", "gain=2", "--set", "gain=9" });
    ASSERT_TRUE (result.ok()) << result.error;
    // A repeated --set replaces the earlier one: there is still one entry, and it holds the later
    // value.
    ASSERT_EQ (result.options.settings.size(), 1u);
    EXPECT_DOUBLE_EQ (settingOf (result.options, "gain"), 9.0);
}

TEST (RenderCommandLine, RejectsBadCommandLinesWithAReason)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is a piece of the expected error, matched as a substring. Some show choices:
    // "--block 12.5" is out of range rather than not a number; a misspelt ID lists the parameters
    // in table order; the batch checks name -o OUTDIR.
    const Case cases[] = {
        { {}, "missing INPUT and OUTPUT" },
        { { "in.wav" }, "missing OUTPUT" },
        { { "a.wav", "b.wav", "c.wav" }, "too many files" },
        { { "in.wav", "out.mp3" }, "name it .wav" },
        { { "in.wav", "out.wav", "--frobnicate" }, "unknown option '--frobnicate'" },
        { { "in.wav", "out.wav", "-x" }, "unknown option '-x'" },
        { { "in.wav", "out.wav", "--program" }, "--program needs a value" },
        { { "in.wav", "out.wav", "--quiet=yes" }, "--quiet takes no value" },
        { { "in.wav", "out.wav", "--set", "gian=3" }, "unknown parameter 'gian'; the parameters are input, boost" },
        { { "in.wav", "out.wav", "--set", "gain" }, "--set wants ID=VALUE" },
        { { "in.wav", "out.wav", "--set", "gain=loud" }, "'loud' is not a number" },
        { { "in.wav", "out.wav", "--set", "gain=10.5" }, "gain=10.5 is out of range: gain goes from 0 to 10" },
        { { "in.wav", "out.wav", "--set", "volume=13" }, "volume goes from -24 to 12 dB" },
        { { "in.wav", "out.wav", "--set", "focus=-101" }, "focus goes from -100 to 100 %" },
        { { "in.wav", "out.wav", "--automate", "gain=0:1", "--set", "gain=3" }, "gain is both set and automated" },
        { { "in.wav", "out.wav", "--automate", "gain=0:1", "--automate", "gain=1:2" }, "given twice" },
        { { "in.wav", "out.wav", "--block", "0" }, "the block size goes from 1 to 65536" },
        { { "in.wav", "out.wav", "--block", "70000" }, "the block size goes from 1 to 65536" },
        { { "in.wav", "out.wav", "--block", "12.5" }, "--block 12.5 is out of range" },
        { { "in.wav", "out.wav", "--layout", "surround" }, "--layout wants mono or stereo" },
        { { "in.wav", "out.wav", "--tail", "-1" }, "--tail -1 is out of range: 0 to 60 seconds" },
        { { "in.wav", "out.wav", "--tail", "61" }, "--tail 61 is out of range" },
        { { "in.wav", "out.wav", "--oversample", "3" }, "--oversample wants 1, 2, 4 or 8, not '3'" },
        { { "in.wav", "out.wav", "--oversample", "16" }, "--oversample wants 1, 2, 4 or 8, not '16'" },
        { { "in.wav", "out.wav", "--bits", "16" }, "--bits wants 24" },
        { { "in.wav", "out.wav", "--plot", "p.jpg" }, "name it .png" },
        { { "in.wav", "out.wav", "--program", "1", "--state-in", "s" }, "--program and --state-in" },
        { { "--all-programs", "dir" }, "exactly one INPUT" },
        { { "--all-programs", "dir", "in.wav", "--program", "3" }, "leave out --program" },
        { { "--all-programs", "dir", "in.wav", "--state-out", "s" }, "does not go with --all-programs" },
        { { "--make-riff", "riff.aiff" }, "name it .wav" },
        { { "--make-riff", "riff.wav", "--seconds", "0.1" }, "--seconds 0.1 is out of range" },
        { { "in.wav", "out.wav", "--seconds", "3" }, "go with --make-riff" },
        { { "--state-out", "s", "--plot", "p.png" }, "--plot needs an INPUT" },
        { { "-o", "out" }, "-o OUTDIR wants at least one INPUT" },
        { { "in.wav", "-j", "2" }, "it goes with -o OUTDIR" },
        { { "-o", "out", "in.wav", "-j", "0" }, "-j wants a number of jobs from 1 to 64, not '0'" },
        { { "-o", "out", "in.wav", "-j65" }, "-j wants a number of jobs from 1 to 64, not '65'" },
        { { "-o", "out", "in.wav", "--plot", "p.png" }, "--plot draws one render" },
        { { "-o", "out", "in.wav", "--state-out", "s" }, "it does not go with -o" },
        { { "-o", "out", "--all-programs", "d", "in.wav" }, "--all-programs renders one INPUT" },
    };

    for (const auto& c : cases)
    {
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        const auto result = parse (c.args);
        EXPECT_FALSE (result.ok()) << joined;
        EXPECT_NE (result.error.find (c.message), std::string::npos)
            << joined << "\n  error: " << result.error << "\n  wanted: " << c.message;
    }
}

TEST (RenderParameters, TableHasTheElevenParametersWithSaneRanges)
{
    // Eleven parameters in a fixed order, which is also the order the unknown-parameter message
    // lists them in.
    const auto infos = kelvoParameters();
    ASSERT_EQ (infos.size(), 11u);
    const char* order[] = { "input", "boost", "gain",   "character", "focus", "feel",
                            "bass",  "mid",   "treble", "gate",      "volume" };
    for (size_t i = 0; i < infos.size(); ++i)
    {
        EXPECT_STREQ (infos[i].id, order[i]);
        // Compares addresses, so it passes only when the elements of infos are the very entries
        // findParameter returns, not copies of them.
        EXPECT_EQ (findParameter (infos[i].id), &infos[i]);
        EXPECT_LT (infos[i].minimum, infos[i].maximum) << infos[i].id;
        EXPECT_GE (infos[i].defaultValue, infos[i].minimum) << infos[i].id;
        EXPECT_LE (infos[i].defaultValue, infos[i].maximum) << infos[i].id;
        EXPECT_DOUBLE_EQ (toNormalised (infos[i], infos[i].minimum), 0.0);
        EXPECT_DOUBLE_EQ (toNormalised (infos[i], infos[i].maximum), 1.0);
    }
    // Look-up is exact and case-sensitive, and an empty ID matches nothing.
    EXPECT_EQ (findParameter ("Gain"), nullptr); // IDs are exact
    EXPECT_EQ (findParameter (""), nullptr);
}

TEST (RenderParameters, PlainValuesMapLinearlyOntoTheNormalisedRange)
{
    // What the plug-in sets back from these normalised values is a plain value only if the mapping is the
    // plug-in's own linear one.
    EXPECT_DOUBLE_EQ (toNormalised (*findParameter ("volume"), 0.0), 24.0 / 36.0);
    // Volume goes from -24 to 12, a span of 36: -6 dB gives (-6 + 24) / 36 = 18 / 36 = 0.5, and 0
    // dB gives 24 / 36.
    EXPECT_DOUBLE_EQ (toNormalised (*findParameter ("volume"), -6.0), 0.5);
    EXPECT_DOUBLE_EQ (toNormalised (*findParameter ("input"), 0.0), 0.5);
    // Focus spans -100 to 100: -40 gives (-40 + 100) / 200 = 0.3. Gain spans 0 to 10, so 7.5 gives
    // 0.75.
    EXPECT_DOUBLE_EQ (toNormalised (*findParameter ("focus"), -40.0), 0.3);
    EXPECT_DOUBLE_EQ (toNormalised (*findParameter ("gain"), 7.5), 0.75);
}

TEST (RenderParameters, RangeEndsAreAcceptedAndTheRangeIsNamedInErrors)
{
    std::string error;
    // Both range ends are inclusive, and a leading '+' is accepted ("+12").
    EXPECT_TRUE (parseSetting ("gain=0", error)) << error;
    EXPECT_TRUE (parseSetting ("gain=10", error)) << error;
    EXPECT_TRUE (parseSetting ("volume=-24", error)) << error;
    EXPECT_TRUE (parseSetting ("volume=+12", error)) << error;
    EXPECT_FALSE (parseSetting ("volume=12.01", error));
    // An exact match: the error repeats the text as given ("12.01") and then names the parameter's
    // range with its unit.
    EXPECT_EQ (error, "volume=12.01 is out of range: volume goes from -24 to 12 dB");
    EXPECT_FALSE (parseSetting ("boost=-0.5", error));
    EXPECT_EQ (error, "boost=-0.5 is out of range: boost goes from 0 to 10");
}

TEST (RenderParameters, ValuesMayCarryTheUnitListShows)
{
    struct Case
    {
        const char* text;
        double value; ///< when message is empty
        const char* message;
    };
    // A unit may follow the number, with or without a space, in any case ("db"). A unitless
    // parameter rejects any suffix, a wrong unit is named, and text left after the number ("3e")
    // is read as a unit. The range is checked after the unit is removed, so "30dB" reports
    // input=30.
    const Case cases[] = {
        { "input=3dB", 3.0, "" },
        { "input=-3.5db", -3.5, "" },
        { "input=3 dB", 3.0, "" },
        { "input=+3dB", 3.0, "" },
        { "focus=-40%", -40.0, "" },
        { "focus=40 %", 40.0, "" },
        { "volume=-6", -6.0, "" },
        { "gain=3dB", 0, "--set gain: '3dB': gain has no unit; give a plain number from 0 to 10" },
        { "gain=7.5x", 0, "gain has no unit" },
        { "focus=3dB", 0, "--set focus: '3dB': focus is in %, not dB" },
        { "input=3%", 0, "input is in dB, not %" },
        { "input=dB", 0, "'dB' is not a number" },
        { "input=3e", 0, "input is in dB, not e" },
        { "input=30dB", 0, "input=30 is out of range" },
    };
    for (const auto& c : cases)
    {
        std::string error;
        const auto setting = parseSetting (c.text, error);
        // An empty message marks a case that must parse, with value holding the expected number.
        if (c.message[0] == '\0')
        {
            ASSERT_TRUE (setting.has_value()) << c.text << ": " << error;
            EXPECT_DOUBLE_EQ (setting->value, c.value) << c.text;
        }
        else
        {
            EXPECT_FALSE (setting.has_value()) << c.text;
            EXPECT_NE (error.find (c.message), std::string::npos) << c.text << ": " << error;
        }
    }

    std::string error;
    // Automation values take units too, including "-6 dB" with a space. The expected error nests
    // its reasons: the option and ID, then the bad point, then the value, then the unit.
    const auto automation = parseAutomation ("volume=0:0dB,2:-6 dB", error);
    ASSERT_TRUE (automation.has_value()) << error;
    EXPECT_DOUBLE_EQ (automation->points[1].value, -6.0);
    EXPECT_FALSE (parseAutomation ("gain=0:1,2:5dB", error));
    EXPECT_NE (error.find ("--automate gain: '2:5dB' is not SECONDS:VALUE: '5dB': gain has no unit"), std::string::npos)
        << error;
}

TEST (RenderParameters, NumbersMustBeWholeAndFinite)
{
    struct Case
    {
        const char* text;
        bool valid;
        double value;
    };
    // parseNumber accepts a sign, an exponent and a leading '.', and rejects empty text, any
    // leading or trailing character, nan, inf, overflow such as 1e999, a lone or doubled sign, and
    // hexadecimal.
    const Case cases[] = {
        { "7.5", true, 7.5 },  { "-40", true, -40.0 }, { "+3", true, 3.0 }, { "1e1", true, 10.0 }, { ".5", true, 0.5 },
        { "", false, 0 },      { "7.5x", false, 0 },   { " 7", false, 0 },  { "nan", false, 0 },   { "inf", false, 0 },
        { "1e999", false, 0 }, { "+", false, 0 },      { "--1", false, 0 }, { "0x10", false, 0 },
    };
    for (const auto& c : cases)
    {
        const auto parsed = parseNumber (c.text);
        EXPECT_EQ (parsed.has_value(), c.valid) << "'" << c.text << "'";
        // The value is compared only when a number was both expected and returned, so a wrongly
        // accepted case fails only the has_value check above.
        if (parsed && c.valid)
        {
            EXPECT_DOUBLE_EQ (*parsed, c.value) << c.text;
        }
    }
}

/** One --program text and what it finds among the factory programs: an index, or an error with this text. */
struct ProgramCase
{
    // name labels the case: it becomes the instance's test name and is what PrintTo shows.
    const char* name;
    const char* selector;
    int index; ///< -1: an error naming the text below
    // For a found program this names the program expected at index; for an error it is a piece of
    // the expected message.
    const char* message;
};

// GoogleTest calls this to print a parameter in its output; printing only the case name keeps
// failures readable.
void PrintTo (const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramLookup : public ::testing::TestWithParam<ProgramCase>
{
};

// The cases set the precedence. An exact name, ignoring case, wins ("10 5150"). Then a number is
// an index even if it is part of a name ("10"). Then a part that matches a single name wins
// ("plexi"; "120" as a word of "1 JC-120"). An out-of-range number that is only a piece of a name
// ("12", "-1") is an error, not a part match.
TEST_P (ProgramLookup, AWholeNameWinsThenAnIndexThenAUniquePart)
{
    // The factory list itself: its gain-path programs are named after their Gain position, so numbers clash.
    std::vector<std::string> names;
    // Built from the real factory list, so the expected indexes in programCases follow its present
    // order and names.
    for (const auto& program : morvane::kelvoAmpOneKnobPrograms())
        names.emplace_back (program.name);
    const auto& c = GetParam();
    auto indexOf = [&] (std::string_view name)
    { return static_cast<int> (std::find (names.begin(), names.end(), name) - names.begin()); };

    std::string error;
    const auto found = findProgram (names, c.selector, error);
    if (c.index >= 0)
    {
        ASSERT_TRUE (found.has_value()) << c.selector << ": " << error;
        EXPECT_EQ (*found, c.index) << c.selector << " found " << names[static_cast<size_t> (*found)];
        if (c.message[0] != '\0')
        {
            // Cross-checks the table: the expected index must hold the named program, so a
            // reordered factory list shows up as a mismatch here rather than as a silent wrong
            // pass.
            EXPECT_EQ (*found, indexOf (c.message)) << "the program is " << c.message;
        }
    }
    else
    {
        EXPECT_FALSE (found.has_value()) << c.selector;
        EXPECT_NE (error.find (c.message), std::string::npos) << c.selector << ": " << error;
    }
}

// For programs found, message names the program expected at that index (checked against the list).
const ProgramCase programCases[] = {
    { "WholeNameThatBeginsWithANumber", "10 5150", 9, "10 5150" },
    { "WholeNameIgnoringCase", "7 jcm800", 7, "7 JCM800" },
    { "WholeNameAlsoPartOfAnother", "7 JCM800", 7, "7 JCM800" },
    { "NumberThatIsPartOfAName", "5150", 9, "10 5150" },
    { "IndexWhenNoNameIsThatNumber", "9", 9, "10 5150" },
    { "IndexZero", "0", 0, "Default" },
    { "IndexTen", "10", 10, "JCM800 + Screamer (7, Focus up)" },
    { "UniquePart", "plexi", 6, "6 Plexi" },
    { "UniquePartWithPunctuation", "iic+", 8, "8.5 Mark IIC+" },
    { "NumberOutOfRangeAndOnlyAPieceOfAName", "12", -1, "program 12 is out of range: the programs go from 0 to 11" },
    { "NumberThatIsAWordOfAName", "120", 1, "1 JC-120" },
    { "NumberNeitherIndexNorPart", "13", -1, "program 13 is out of range: the programs go from 0 to 11, or name one" },
    { "NegativeNumberThatIsAPieceOfAName", "-1", -1, "program -1 is out of range" },
    { "NegativeNumber", "-5", -1, "program -5 is out of range" },
    { "PartOfSeveralNames", "JCM800", -1, "could be any of:\n   7  7 JCM800\n  10  JCM800 + Screamer" },
    { "UnknownName", "Blackface", -1, "unknown program 'Blackface'; the programs are:\n   0  Default" },
    { "Empty", "", -1, "unknown program ''" },
};

// The lambda names each instance after its case, so the names must stay unique and contain only
// letters, digits and underscores, as GoogleTest requires for parameter names.
INSTANTIATE_TEST_SUITE_P (FactoryPrograms, ProgramLookup, ::testing::ValuesIn (programCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (RenderPrograms, TitlesShowTheIndexOnce)
{
    // The index is put in front of the name as "#9", and the name's own leading number is kept, so
    // "10 5150" is not mistaken for program 10.
    EXPECT_EQ (programTitle (9, "10 5150"), "#9 10 5150");
    EXPECT_EQ (programTitle (0, "Default"), "#0 Default");
}

TEST (RenderPrograms, FileNamesAreSafeAndDistinct)
{
    // The index is padded to two digits and joined by '-'. Runs of spaces and punctuation such as
    // " + (" and "/" or "\" collapse into one '-', trailing punctuation ("IIC+") is dropped, '.'
    // and '-' are kept, and an empty name leaves only the index.
    EXPECT_EQ (programFileName (7, "7 JCM800"), "07-7-JCM800.wav");
    EXPECT_EQ (programFileName (1, "1 JC-120"), "01-1-JC-120.wav");
    EXPECT_EQ (programFileName (8, "8.5 Mark IIC+"), "08-8.5-Mark-IIC.wav");
    EXPECT_EQ (programFileName (10, "JCM800 + Screamer (7, Focus up)"), "10-JCM800-Screamer-7-Focus-up.wav");
    EXPECT_EQ (programFileName (3, "a/b\\c"), "03-a-b-c.wav");
    EXPECT_EQ (programFileName (4, ""), "04.wav");

    // The index keeps programs with the same name apart.
    std::set<std::string> names;
    // Twelve programs with the same name still give twelve distinct files, because the index is
    // part of each file name.
    for (int i = 0; i < 12; ++i)
        names.insert (programFileName (i, "Same"));
    EXPECT_EQ (names.size(), 12u);
}
