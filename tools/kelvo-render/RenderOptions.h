#pragma once

#include "oneknob/KelvoAmpOneKnobParameters.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** The re-amp tool's plain logic: the command line, the parameter table, breakpoint automation and program look-up.
    Nothing here touches JUCE, so the tests can call every function directly. */
namespace kelvo::render
{

/** Exit codes of kelvo-render. */
enum class ExitCode : int
{
    ok = 0,
    renderFailed = 1, ///< the render or writing the output failed
    usage = 2,        ///< bad command line: option, parameter, value, range, automation or program
    badInput = 3,     ///< an input file (audio or state) is missing or unreadable
    pluginFailed = 4, ///< the VST 3 bundle does not load or is not this plug-in
};

/** One of the plug-in's parameters in its plain units, as the host's user sees it. */
using ParameterInfo = morvane::KelvoAmpParameter;

/** The plug-in's parameters, in its index order. */
std::span<const ParameterInfo> kelvoParameters() noexcept;

/** The parameter with this ID (exact, lower-case), or null. */
const ParameterInfo* findParameter (std::string_view id) noexcept;

/** The normalised 0..1 value of a plain value within the parameter's range (linear, as the plug-in maps it). */
double toNormalised (const ParameterInfo& info, double plainValue) noexcept;

/** A value as text without needless zeros: 7.5, -40, 0.25. */
std::string formatNumber (double value);

/** The text of an out-of-range value: "gain=12 is out of range: gain goes from 0 to 10". */
std::string rangeError (const ParameterInfo& info, double value);

/** Parses a whole text as a finite decimal number; no trailing characters, no "nan" or "inf". */
std::optional<double> parseNumber (std::string_view text) noexcept;

/** One point of an automation curve. */
struct Breakpoint
{
    double timeSeconds;
    double value; ///< plain units of the parameter
};

/** A parameter set to one value for the whole render. */
struct ParameterSetting
{
    const ParameterInfo* info;
    double value; ///< plain units, within the range
};

/** A parameter following a breakpoint curve. */
struct ParameterAutomation
{
    const ParameterInfo* info;
    std::vector<Breakpoint> points; ///< at least one; times non-decreasing
};

/** Parses a value for a parameter: a number, optionally followed by the parameter's unit as --list shows it ("3dB",
    "-40%", "3 dB"; letter case aside). A unit the parameter does not have is refused. On failure returns nothing and
    fills error. */
std::optional<double> parseValue (const ParameterInfo& info, std::string_view text, std::string& error);

/** Parses "ID=VALUE" into a checked setting; on failure returns nothing and fills error. */
std::optional<ParameterSetting> parseSetting (std::string_view text, std::string& error);

/** Parses "ID=T:V,T:V,..." (seconds:plain value) into a checked automation; on failure returns nothing and fills
    error. Times must be finite, not negative and in non-decreasing order (two equal times make a jump); every value
    must lie within the parameter's range. */
std::optional<ParameterAutomation> parseAutomation (std::string_view text, std::string& error);

/** The curve's value at a time: held before the first point and after the last, linear in between. At a jump (two
    points at the same time) the later point wins from that time on. */
double automationValueAt (std::span<const Breakpoint> points, double timeSeconds) noexcept;

/** The time of the block that starts at this sample: automation is read once per block, at its first sample. */
inline double blockStartSeconds (long long startSample, double sampleRateHz) noexcept
{
    return static_cast<double> (startSample) / sampleRateHz;
}

/** Output sample format. */
enum class SampleFormat
{
    int24,
    float32,
};

/** What the plug-in's output bus is for a mono input. A stereo input always gives stereo. */
enum class OutputLayout
{
    sameAsInput,
    mono,
    stereo,
};

/** What the command line asks for. */
enum class Mode
{
    render,      ///< INPUT -> OUTPUT
    batch,       ///< several INPUTs (files or folders) -> one file each in a folder (-o), in parallel jobs
    allPrograms, ///< INPUT -> one file per program in a folder
    saveState,   ///< no audio: apply the settings and write --state-out
    makeRiff,    ///< write the test DI riff
    list,        ///< print the plug-in's programs and parameters
    help,
};

/** Seconds rendered after the input ends unless --tail says otherwise: long enough for what rings on at the input's
    end to die away in the amp: at Gain 10 a chord cut off mid-ring falls below -60 dBFS within 0.1 s and below
    -130 dBFS by 0.5 s. */
inline constexpr double defaultTailSeconds = 0.5;

/** The multiples of the input's rate the plug-in can run at (--oversample). */
inline constexpr int oversampleFactors[] = { 1, 2, 4, 8 };

/** Longest --tail, seconds. */
inline constexpr double maxTailSeconds = 60.0;

/** The parsed command line. */
struct RenderOptions
{
    Mode mode = Mode::help;
    std::string inputPath;
    std::string outputPath;                   ///< output file (render, makeRiff) or folder (allPrograms, batch)
    std::vector<std::string> inputPaths;      ///< batch: files and folders, in the order given
    int jobs = 1;                             ///< batch: renders at once, each in a process of its own
    std::vector<std::string> renderArguments; ///< batch: the options as given, for each file's render
    std::string pluginPath;                   ///< empty: the default bundle
    std::string program;                      ///< index or name; empty: keep the plug-in's own
    std::vector<ParameterSetting> settings;
    std::vector<ParameterAutomation> automations;
    std::string stateInPath;
    std::string stateOutPath;
    std::string plotPath;
    int blockSize = 512;
    double tailSeconds = defaultTailSeconds; ///< rendered after the input ends, the input taken as silence
    int oversample = 1;                      ///< the plug-in runs at this multiple of the input's rate
    OutputLayout layout = OutputLayout::sameAsInput;
    SampleFormat format = SampleFormat::int24;
    bool quiet = false;
    double riffSeconds = 6.0;
    double riffSampleRateHz = 48000.0;
};

/** Most renders a batch runs at once (-j). */
inline constexpr int maxJobs = 64;

/** Largest block size the tool accepts. */
inline constexpr int maxBlockSize = 65536;

/** The result of parsing: options, or an error text for the user (exit code usage). */
struct ParseResult
{
    RenderOptions options;
    std::string error;

    bool ok() const noexcept { return error.empty(); }
};

/** Parses the arguments after the program name. */
ParseResult parseArguments (std::span<const std::string> args);

/** The usage text printed by --help. */
std::string usageText();

/** Finds a program, ignoring letter case: a whole name first (names may begin with a number: "10 5150"), then an
    index, then the only name that contains the text. On failure returns nothing and fills error (listing the
    programs). */
std::optional<int> findProgram (std::span<const std::string> programNames, std::string_view selector,
                                std::string& error);

/** A program as titles show it: its index once, then its name: "#9 10 5150". */
std::string programTitle (int index, std::string_view programName);

/** A file name for one program's render: "07-7-JCM800.wav"; characters other than letters, digits, '.' and '-'
    become single dashes. */
std::string programFileName (int index, std::string_view programName);

} // namespace kelvo::render
