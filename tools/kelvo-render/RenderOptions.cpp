/*
 * Turns the tool's argument words into RenderOptions and a Mode, and holds the helpers that parse
 * and print parameter values, automation breakpoints and program choices. readArguments gives
 * CLI11 one callback per option; each callback checks its value as the option is met and throws
 * BadCommandLine at the first bad one. The same callbacks copy each render option into
 * renderArguments, so a batch can replay them for every file. parseArguments then picks the mode
 * from the files and folders named and refuses options that do not go together. Values pass
 * through parseValue (a number, then an optional unit) and a range check; automation becomes
 * ordered Breakpoints that automationValueAt reads back.
 */
#include "RenderOptions.h"

#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace kelvo::render
{

namespace
{

std::string parameterList()
{
    std::string text;
    for (const auto& info : kelvoParameters())
    {
        // The separator goes only between ids, so the list has no trailing comma; with no
        // parameters the text stays empty.
        if (!text.empty())
            text += ", ";
        text += info.id;
    }
    return text;
}

std::string toLower (std::string_view text)
{
    std::string lower (text);
    // std::tolower is undefined for negative char values, so each byte goes through unsigned char
    // first.
    std::transform (lower.begin(), lower.end(), lower.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return lower;
}

bool endsWithIgnoringCase (std::string_view text, std::string_view suffix)
{
    // The size check comes first so that substr never starts before the text; then only the tail
    // is compared, without case. For example "OUT.WAV" ends with ".wav".
    return text.size() >= suffix.size() && toLower (text.substr (text.size() - suffix.size())) == toLower (suffix);
}

/** Splits "ID=REST" and finds the parameter; on failure fills error. */
const ParameterInfo* splitParameter (std::string_view text, std::string_view what, std::string_view& rest,
                                     std::string& error)
{
    const auto equals = text.find ('=');
    // equals == 0 refuses "=5", which has no id. The example in the message follows the option:
    // --automate shows a breakpoint list, anything else a single VALUE.
    if (equals == std::string_view::npos || equals == 0)
    {
        error = std::string (what) + " wants ID=" + (what == "--automate" ? "T:V,T:V,..." : "VALUE") + ", not '" +
                std::string (text) + "'";
        return nullptr;
    }

    const auto id = text.substr (0, equals);
    // rest is filled before the lookup, so it is set even when the id is unknown and nullptr is
    // returned.
    rest = text.substr (equals + 1);
    const auto* info = findParameter (id);
    if (info == nullptr)
        error = "unknown parameter '" + std::string (id) + "'; the parameters are " + parameterList();
    return info;
}

std::optional<int> parseWholeNumber (std::string_view text)
{
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, value);
    // Fails on empty text, on trailing characters ("12x"), on a leading '+' or space (from_chars
    // takes neither) and on numbers beyond int.
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

} // namespace

std::span<const ParameterInfo> kelvoParameters() noexcept
{
    return morvane::kelvoAmpParameters();
}

const ParameterInfo* findParameter (std::string_view id) noexcept
{
    return morvane::findKelvoAmpParameter (id);
}

double toNormalised (const ParameterInfo& info, double plainValue) noexcept
{
    // A linear map of the plain range onto 0..1, clamped. For a minimum of 0 and a maximum of 10,
    // a plain 7.5 gives 0.75 and a plain 12 gives 1.
    return std::clamp ((plainValue - info.minimum) / (info.maximum - info.minimum), 0.0, 1.0);
}

std::string formatNumber (double value)
{
    char text[32];
    // Six significant digits: 0.1 prints "0.1", 1234567 prints "1.23457e+06". -0.0 compares equal
    // to 0.0, so it is printed as 0.0.
    std::snprintf (text, sizeof (text), "%.6g", value == 0.0 ? 0.0 : value); // no "-0"
    return text;
}

std::string rangeError (const ParameterInfo& info, double value)
{
    // The unit is added only when the parameter has one. For an id gain from 0 to 10 with no unit,
    // 12 gives "gain=12 is out of range: gain goes from 0 to 10".
    return std::string (info.id) + "=" + formatNumber (value) + " is out of range: " + info.id + " goes from " +
           formatNumber (info.minimum) + " to " + formatNumber (info.maximum) +
           (*info.unit != '\0' ? std::string (" ") + info.unit : std::string());
}

std::optional<double> parseNumber (std::string_view text) noexcept
{
    // from_chars takes no leading '+'; allow one for "+3" dB.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix (1);
    if (text.empty())
        return std::nullopt;

    double value = 0.0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, value);
    // from_chars reads "inf" and "nan", which isfinite refuses; a value too large for a double
    // ("1e999") fails through ec. A lone "+" is empty after the prefix is removed and fails
    // earlier.
    if (ec != std::errc() || ptr != end || !std::isfinite (value))
        return std::nullopt;
    return value;
}

std::optional<double> parseValue (const ParameterInfo& info, std::string_view text, std::string& error)
{
    // The number ends at its last digit or point; what follows, after at most one space, is its unit.
    const auto numberEnd = text.find_last_of ("0123456789.");
    if (numberEnd == std::string_view::npos)
    {
        error = "'" + std::string (text) + "' is not a number";
        return std::nullopt;
    }
    auto unit = text.substr (numberEnd + 1);
    if (!unit.empty() && unit.front() == ' ')
        unit.remove_prefix (1);
    const auto value = parseNumber (text.substr (0, numberEnd + 1));
    if (!value)
    {
        error = "'" + std::string (text) + "' is not a number";
        return std::nullopt;
    }
    // A bare number is taken for any parameter. A given unit must equal the parameter's own,
    // without case, so "3db" passes where the unit is "dB".
    if (unit.empty() || toLower (unit) == toLower (info.unit))
        return value;

    // Two messages: a parameter with no unit is told to take a plain number, one with a unit names
    // the unit it wants.
    if (*info.unit == '\0')
        error = "'" + std::string (text) + "': " + info.id + " has no unit; give a plain number from " +
                formatNumber (info.minimum) + " to " + formatNumber (info.maximum);
    else
        error = "'" + std::string (text) + "': " + info.id + " is in " + info.unit + ", not " + std::string (unit);
    return std::nullopt;
}

std::optional<ParameterSetting> parseSetting (std::string_view text, std::string& error)
{
    std::string_view valueText;
    // splitParameter writes its own message. Errors from parseValue get the "--set ID: " prefix
    // here, and range errors get rangeError's own wording.
    const auto* info = splitParameter (text, "--set", valueText, error);
    if (info == nullptr)
        return std::nullopt;

    const auto value = parseValue (*info, valueText, error);
    if (!value)
    {
        error = "--set " + std::string (info->id) + ": " + error;
        return std::nullopt;
    }
    // Both ends of the range are allowed.
    if (*value < info->minimum || *value > info->maximum)
    {
        error = rangeError (*info, *value);
        return std::nullopt;
    }
    return ParameterSetting{ info, *value };
}

std::optional<ParameterAutomation> parseAutomation (std::string_view text, std::string& error)
{
    std::string_view listText;
    const auto* info = splitParameter (text, "--automate", listText, error);
    if (info == nullptr)
        return std::nullopt;

    // The points are added one by one in the order given. The loop stops at the first bad point
    // with that point's message, so nothing partial is returned.
    ParameterAutomation automation{ info, {} };
    const std::string context = "--automate " + std::string (info->id) + ": ";

    while (true)
    {
        // With no comma left, substr (0, npos) takes the rest, which is the last point. A trailing
        // comma leaves an empty point with no colon, which is refused.
        const auto comma = listText.find (',');
        const auto pointText = listText.substr (0, comma);
        const auto colon = pointText.find (':');
        if (colon == std::string_view::npos)
        {
            error = context + "'" + std::string (pointText) + "' is not SECONDS:VALUE";
            return std::nullopt;
        }

        // The point is split at its first colon. Trace "0:0dB,2:-6dB": the first pass reads time 0
        // and value 0, the second reads time 2 and value -6 and ends, with no comma after it.
        const auto time = parseNumber (pointText.substr (0, colon));
        if (!time)
        {
            error = context + "'" + std::string (pointText) + "' is not SECONDS:VALUE";
            return std::nullopt;
        }
        const auto value = parseValue (*info, pointText.substr (colon + 1), error);
        if (!value)
        {
            error = context + "'" + std::string (pointText) + "' is not SECONDS:VALUE: " + error;
            return std::nullopt;
        }
        if (*time < 0.0)
        {
            error = context + "time " + formatNumber (*time) + " is negative";
            return std::nullopt;
        }
        // Only a time earlier than the last one is refused. Two points at the same time are
        // allowed and make a step; automationValueAt takes the later value from that time on.
        if (!automation.points.empty() && *time < automation.points.back().timeSeconds)
        {
            error = context + "times must not go back (" + formatNumber (automation.points.back().timeSeconds) +
                    " then " + formatNumber (*time) + ")";
            return std::nullopt;
        }
        if (*value < info->minimum || *value > info->maximum)
        {
            error = context + rangeError (*info, *value);
            return std::nullopt;
        }

        automation.points.push_back ({ *time, *value });
        if (comma == std::string_view::npos)
            break;
        listText.remove_prefix (comma + 1);
    }

    return automation;
}

// Before the first point the first value is held, and after the last point the last value is held.
// With no points the result is 0.0.
double automationValueAt (std::span<const Breakpoint> points, double timeSeconds) noexcept
{
    if (points.empty())
        return 0.0;

    // The first point after the time; everything before it is at or before the time.
    const auto next = std::upper_bound (points.begin(), points.end(), timeSeconds,
                                        [] (double t, const Breakpoint& point) { return t < point.timeSeconds; });
    // No point is after the time, but there are points, so the time is before every point.
    if (next == points.begin())
        return points.front().value;
    // Every point is at or before the time, so the last value holds. For points at the same time
    // this is the later one of them.
    if (next == points.end())
        return points.back().value;

    const auto& before = *(next - 1);
    const auto& after = *next;
    // next is the first point strictly after the time and before is at or before it, so the
    // divisor is always positive, even at a step. Example: (0, 0) and (2, -6) at t = 0.5 give a
    // fraction of 0.25 and a value of -1.5.
    const double fraction = (timeSeconds - before.timeSeconds) / (after.timeSeconds - before.timeSeconds);
    return before.value + fraction * (after.value - before.value);
}

std::string usageText()
{
    std::string parameters;
    std::string line = "Parameters:";
    // Each item is " id min..max unit," and is appended to a line that starts with "Parameters:".
    for (const auto& info : kelvoParameters())
    {
        auto item = std::string (" ") + info.id + " " + formatNumber (info.minimum) + ".." +
                    formatNumber (info.maximum) + (*info.unit != '\0' ? std::string (" ") + info.unit : std::string()) +
                    ",";
        // An item that would take the line past 92 characters starts a new line instead. Its
        // leading space is dropped, so continuation lines start at the margin.
        if (line.size() + item.size() > 92)
        {
            parameters += line + "\n";
            line.clear();
            item.erase (0, 1);
        }
        line += item;
    }
    // The last line loses its trailing comma and ends the list with a period.
    parameters += line.substr (0, line.size() - 1) + ".\n";

    const auto programCount = morvane::kelvoAmpOneKnobPrograms().size();
    auto text = std::string (R"(kelvo-render: re-amp audio through the Kelvo Amp One Knob VST 3 plug-in.

Usage:
  kelvo-render [options] INPUT OUTPUT.wav        render one file
  kelvo-render [options] [-j N] -o OUTDIR INPUT...
                                                 render each INPUT (a file, or every WAV, AIFF and
                                                 FLAC file of a folder) to OUTDIR/NAME.wav
  kelvo-render [options] --all-programs DIR INPUT
                                                 render INPUT through every program into DIR
  kelvo-render [options] --state-out FILE        save the settings as a state file, no audio
  kelvo-render --make-riff OUTPUT.wav [--seconds S] [--rate HZ]
                                                 write the built-in guitar DI test riff (mono, 24-bit)
  kelvo-render --list [--plugin PATH]            list the programs and parameters

INPUT is a WAV, AIFF or FLAC file; the output is a WAV file at the same sample rate.

Options:
  --plugin PATH        the VST 3 bundle (default: the first of: the one installed
                       beside this tool (../lib/vst3), the one built with it,
                       ~/.vst3, /usr/local/lib/vst3, /usr/lib/vst3)
  --program P          a program by name or index (0-LAST), e.g. --program "7 JCM800";
                       a whole name wins over an index (--program 5150 and
                       --program "10 5150" are the same), then an index, then a
                       unique part of a name (--program plexi; a number only as a
                       whole word of a name)
  --set ID=VALUE       set a parameter in its own units, e.g. --set gain=7.5 --set focus=-40;
                       the unit --list shows may follow: --set input=3dB --set focus=-40%
  --automate ID=T:V,.. move a parameter along breakpoints (seconds:value, straight lines
                       between them, held outside), read at the start of every block;
                       values may carry the unit: --automate volume=0:0dB,2:-6dB
  --state-in FILE      start from a saved state (a .vstpreset file)
  --state-out FILE     save the state the render starts with as a .vstpreset file
  --block N            block size in samples, 1 to 65536 (default 512)
  --tail SECONDS       render this long after the input ends, so what rings on dies
                       away (default TAIL s; 0 stops with the input)
  --oversample 1|2|4|8 run the plug-in at this multiple of the input's rate, the input
                       resampled up and the output back down (libsoxr, very high
                       quality; the resamplers' delay is taken out, so the output
                       lines up with the input); fewer aliases at high gain, slower
                       (default 1)
  --layout mono|stereo output of a mono input (default: like the input)
  --bits 24|32         24-bit integer (default) or 32-bit float WAV
  --plot FILE.png      draw the input and output spectra and levels; with
                       --all-programs, one sheet comparing the programs
  -o, --output-dir DIR a batch: render every INPUT into DIR (made if missing); one
                       input that fails does not stop the others
  -j, --jobs N         renders of a batch at once, each in a process of its own,
                       1 to 64 (default 1)
  --quiet              no progress bar (there is none when stderr is not a terminal)
  --help               this text

Settings are applied in this order: state, program, --set, then automation.
PARAMETERS
Exit codes: 0 done, 1 render or write failed, 2 bad command line (option, parameter, value,
automation, program), 3 input or state file missing or unreadable, 4 the plug-in does not load.
A batch exits 0 when every input was rendered, else with the code of the first input that failed.
)");
    // Three placeholder words in the text are filled in: the wrapped parameter list (11 is the
    // length of "PARAMETERS\n"), the highest program index and the default tail. Each word appears
    // once in the text.
    text.replace (text.find ("PARAMETERS\n"), 11, parameters + "\n");
    text.replace (text.find ("LAST"), 4, std::to_string (programCount - 1));
    text.replace (text.find ("TAIL"), 4, formatNumber (defaultTailSeconds));
    return text;
}

namespace
{

/** A bad command line, in the words the user is shown. */
class BadCommandLine : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** What the command line names besides the render's own options; the mode is told from these once every argument
    has been read. */
struct CommandLine
{
    std::vector<std::string> files; ///< the arguments that are no option, and all after "--"
    // The -o value. A non-empty one selects batch mode in parseArguments.
    std::string batchDir;
    std::string allProgramsDir;
    std::string riffPath;
    // Set by -j or --jobs even before the value is checked. parseArguments uses it to refuse -j
    // without -o.
    bool jobsGiven = false;
    bool help = false;
    bool list = false;
    // Set by --seconds or --rate; these make sense only with --make-riff.
    bool riffOptions = false;
};

/** The name users read in messages and a batch's renders are given: the long one of "-o,--output-dir". */
std::string longName (const std::string& names)
{
    // rfind gives npos when there is no comma, and npos + 1 wraps to 0, so a single name comes
    // back whole. "-o,--output-dir" gives "--output-dir".
    return names.substr (names.rfind (',') + 1);
}

/** An option as given, a long one without its "=VALUE". */
std::string optionName (const std::string& argument)
{
    // "--plugin=/x" gives "--plugin". A short option such as "-j4" is returned whole.
    return argument.starts_with ("--") ? argument.substr (0, argument.find ('=')) : argument;
}

/** The first argument CLI11 took for no option of the tool, or nothing. CLI11 puts these aside and reads on; it puts
    a "--" there too, which is no option. */
std::optional<std::string> firstUnknownOption (const CLI::App& app)
{
    for (const auto& extra : app.remaining())
        if (extra != "--")
            return optionName (extra);
    return std::nullopt;
}

/** The arguments as CLI11 takes them, last first. CLI11 reads "--plugin=" as "--plugin" and would take the next
    argument for its value; the tool reads an empty value there, as a script's --plugin="$BUNDLE" means when the
    variable is empty. */
std::vector<std::string> wordsForCli11 (const CLI::App& app, std::span<const std::string> args)
{
    std::vector<std::string> words;
    const auto filesOnly = std::find (args.begin(), args.end(), "--");
    for (auto arg = args.begin(); arg != args.end(); ++arg)
    {
        // Only a long option followed directly by '=' qualifies, and only before a "--". The size
        // check needs at least one letter of name ("--=" is left alone).
        const bool emptyValue = arg < filesOnly && arg->size() > 3 && arg->starts_with ("--") && arg->ends_with ('=');
        const auto name = emptyValue ? arg->substr (0, arg->size() - 1) : std::string();
        const auto* option = emptyValue ? app.get_option_no_throw (name) : nullptr;
        // Only an option that takes a value is split into its name and an empty word. A flag given
        // as "--quiet=" stays as it is, so the flag's callback refuses it.
        if (option != nullptr && option->get_expected_max() > 0)
            words.insert (words.end(), { name, "" });
        else
            words.push_back (*arg);
    }
    // CLI11's parse of a vector reads the words from its back, so they are handed over reversed.
    std::reverse (words.begin(), words.end());
    return words;
}

/** Reads the arguments with CLI11. Each option's callback runs as CLI11 meets the option, in the order given, and
    throws BadCommandLine at the first bad value, so that is the one reported. */
void readArguments (std::span<const std::string> args, RenderOptions& options, CommandLine& given)
{
    CLI::App app;
    // Called with no names, this leaves CLI11 with no help flag of its own, so "-h,--help" below
    // can be registered as a plain flag.
    app.set_help_flag(); // --help is an option like the others: usageText() is the help
    // Every word that is not an option, and each word after "--", is collected here in order.
    app.add_option ("INPUT", given.files);

    // Each file of a batch is rendered with the options as they were given, not the batch's own (-o, -j).
    auto forEachRender = [&options] (std::initializer_list<std::string> arguments)
    { options.renderArguments.insert (options.renderArguments.end(), arguments); };

    auto batchOption = [&] (const std::string& names, std::function<void (const std::string&)> take)
    { app.add_option_function<std::string> (names, std::move (take))->trigger_on_parse(); };
    // Wraps take so that the option is also copied into renderArguments under its long name, after
    // its value has passed. Options added with batchOption alone (-o, -j) are not copied, so the
    // renders of a batch never see them.
    auto option = [&] (const std::string& names, std::function<void (const std::string&)> take)
    {
        batchOption (names,
                     [=] (const std::string& value)
                     {
                         take (value);
                         forEachRender ({ longName (names), value });
                     });
    };
    // A flag: CLI11 hands its callback "true", or the VALUE of "--flag=VALUE", which the tool refuses.
    auto flag = [&] (const std::string& names, std::function<void()> set)
    {
        // expected (0) makes this a flag. The results are checked by hand, because CLI11 hands
        // over the VALUE of "--flag=VALUE".
        app.add_option (names,
                        [=] (const CLI::results_t& results)
                        {
                            if (results.empty() || results.front() != "true")
                                throw BadCommandLine (longName (names) + " takes no value");
                            set();
                            forEachRender ({ longName (names) });
                            return true;
                        })
            ->expected (0)
            ->trigger_on_parse();
    };
    // fail never returns, so each callback can use the parsed value right after its check; for
    // example setting->info is read only when parseSetting succeeded.
    auto fail = [] (std::string message) { throw BadCommandLine (std::move (message)); };

    flag ("-h,--help", [&] { given.help = true; });
    flag ("--list", [&] { given.list = true; });
    flag ("--quiet", [&] { options.quiet = true; });
    option ("--plugin", [&] (const std::string& value) { options.pluginPath = value; });
    option ("--program", [&] (const std::string& value) { options.program = value; });
    option ("--set",
            [&] (const std::string& value)
            {
                std::string error;
                const auto setting = parseSetting (value, error);
                if (!setting)
                    fail (error);
                // The last --set of a parameter wins.
                std::erase_if (options.settings, [&] (const auto& s) { return s.info == setting->info; });
                options.settings.push_back (*setting);
            });
    option ("--automate",
            [&] (const std::string& value)
            {
                std::string error;
                auto automation = parseAutomation (value, error);
                if (!automation)
                    fail (error);
                // Unlike --set, a second --automate of the same parameter is an error and not an
                // override.
                for (const auto& other : options.automations)
                    if (other.info == automation->info)
                        fail (std::string ("--automate ") + other.info->id + " is given twice");
                options.automations.push_back (std::move (*automation));
            });
    option ("--state-in", [&] (const std::string& value) { options.stateInPath = value; });
    option ("--state-out", [&] (const std::string& value) { options.stateOutPath = value; });
    option ("--plot", [&] (const std::string& value) { options.plotPath = value; });
    option ("--all-programs", [&] (const std::string& value) { given.allProgramsDir = value; });
    option ("--make-riff", [&] (const std::string& value) { given.riffPath = value; });
    option ("--block",
            [&] (const std::string& value)
            {
                const auto block = parseWholeNumber (value);
                // parseWholeNumber has refused signs, fractions and trailing text, so only a whole
                // number within 1..maxBlockSize gets through.
                if (!block || *block < 1 || *block > maxBlockSize)
                    fail ("--block " + value + " is out of range: the block size goes from 1 to " +
                          std::to_string (maxBlockSize) + " samples");
                options.blockSize = *block;
            });
    batchOption ("-o,--output-dir", [&] (const std::string& value) { given.batchDir = value; });
    // -j and --jobs apart, so that the message names the one given.
    for (const std::string name : { "-j", "--jobs" })
        batchOption (name,
                     [&, name] (const std::string& value)
                     {
                         given.jobsGiven = true;
                         const auto jobs = parseWholeNumber (value);
                         if (!jobs || *jobs < 1 || *jobs > maxJobs)
                             fail (name + " wants a number of jobs from 1 to " + std::to_string (maxJobs) + ", not '" +
                                   value + "'");
                         options.jobs = *jobs;
                     });
    option ("--tail",
            [&] (const std::string& value)
            {
                const auto seconds = parseNumber (value);
                // A tail of 0 is allowed; parseNumber also takes a leading '+' here.
                if (!seconds || *seconds < 0.0 || *seconds > maxTailSeconds)
                    fail ("--tail " + value + " is out of range: 0 to " + formatNumber (maxTailSeconds) + " seconds");
                options.tailSeconds = *seconds;
            });
    option ("--oversample",
            [&] (const std::string& value)
            {
                const auto factor = parseWholeNumber (value);
                // The factor must be one of the oversampleFactors entries, so a whole number that
                // is not among them is refused like text that is not a number.
                if (!factor || std::find (std::begin (oversampleFactors), std::end (oversampleFactors), *factor) ==
                                   std::end (oversampleFactors))
                    fail ("--oversample wants 1, 2, 4 or 8, not '" + value + "'");
                options.oversample = *factor;
            });
    option ("--layout",
            [&] (const std::string& value)
            {
                // The comparison is exact, so "Mono" is refused.
                if (value == "mono")
                    options.layout = OutputLayout::mono;
                else if (value == "stereo")
                    options.layout = OutputLayout::stereo;
                else
                    fail ("--layout wants mono or stereo, not '" + value + "'");
            });
    option ("--bits",
            [&] (const std::string& value)
            {
                if (value == "24")
                    options.format = SampleFormat::int24;
                else if (value == "32")
                    options.format = SampleFormat::float32;
                else
                    fail ("--bits wants 24 (integer) or 32 (float), not '" + value + "'");
            });
    option ("--seconds",
            [&] (const std::string& value)
            {
                given.riffOptions = true;
                const auto seconds = parseNumber (value);
                // The riff length must be between 0.5 and 600 seconds, both ends included.
                if (!seconds || *seconds < 0.5 || *seconds > 600.0)
                    fail ("--seconds " + value + " is out of range: 0.5 to 600");
                options.riffSeconds = *seconds;
            });
    option ("--rate",
            [&] (const std::string& value)
            {
                given.riffOptions = true;
                const auto rate = parseNumber (value);
                // The rate must be between 8000 and 384000 Hz, both ends included.
                if (!rate || *rate < 8000.0 || *rate > 384000.0)
                    fail ("--rate " + value + " is out of range: 8000 to 384000 Hz");
                options.riffSampleRateHz = *rate;
            });

    // An unknown option is put aside while CLI11 reads on: when a later argument fails, the unknown one came first.
    auto unknownFirst = [&]
    {
        // CLI11 puts unknown options aside as it reads them. When an error is thrown, only options
        // given earlier are there, so one that is found came before the failure and is reported
        // first.
        if (const auto unknown = firstUnknownOption (app))
            throw BadCommandLine ("unknown option '" + *unknown + "' (see --help)");
    };
    try
    {
        app.parse (wordsForCli11 (app, args));
    }
    catch (const BadCommandLine&)
    {
        unknownFirst();
        throw;
    }
    catch (const CLI::ExtrasError&)
    {
        unknownFirst();
        throw;
    }
    catch (const CLI::ArgumentMismatch&)
    {
        // An option that wants a value came last, with nothing after it.
        unknownFirst();
        // For example "kelvo-render in.wav --block" gives "--block needs a value". A long option
        // is named without its "=VALUE".
        throw BadCommandLine (optionName (args.back()) + " needs a value (see --help)");
    }
}

} // namespace

ParseResult parseArguments (std::span<const std::string> args)
{
    // The result is filled in place. On an early return, error already holds the message, and
    // options hold what was read up to that point.
    ParseResult result;
    auto& options = result.options;
    auto& error = result.error;

    CommandLine given;
    try
    {
        readArguments (args, options, given);
    }
    catch (const BadCommandLine& bad)
    {
        error = bad.what();
        return result;
    }
    catch (const CLI::Error& other) // none the options above lead to; CLI11's own words, should one come
    {
        error = other.what();
        return result;
    }
    const auto& positional = given.files;

    // A parameter may be set or automated, not both. This check comes before --help, so a help
    // request that also names a parameter both ways is still refused.
    for (const auto& automation : options.automations)
        for (const auto& setting : options.settings)
            if (setting.info == automation.info)
            {
                error = std::string (setting.info->id) + " is both set and automated; use one";
                return result;
            }

    // The modes are chosen in a fixed order: help, make-riff, list, batch, all-programs,
    // save-state, then a single render. The first one whose option was given decides the mode.
    if (given.help)
    {
        options.mode = Mode::help;
        return result;
    }

    // Checked before the make-riff branch, so --seconds or --rate without --make-riff is an error
    // whatever else was given.
    if (given.riffOptions && given.riffPath.empty())
    {
        error = "--seconds and --rate go with --make-riff";
        return result;
    }

    if (!given.riffPath.empty())
    {
        options.mode = Mode::makeRiff;
        options.outputPath = given.riffPath;
        if (!positional.empty() || given.list || !given.allProgramsDir.empty())
            error = "--make-riff takes no other files";
        else if (!endsWithIgnoringCase (given.riffPath, ".wav"))
            error = "the riff is written as WAV: name it .wav, not '" + given.riffPath + "'";
        // The mode and the path are set even when error is filled. main reads ok() before it reads
        // the mode.
        return result;
    }

    if (given.list)
    {
        options.mode = Mode::list;
        if (!positional.empty() || !given.allProgramsDir.empty())
            error = "--list takes no files";
        return result;
    }

    // Checked before the batch and all-programs branches, so it holds for every mode that renders.
    if (!options.program.empty() && !options.stateInPath.empty())
    {
        error = "--program and --state-in both set every parameter; use one";
        return result;
    }

    if (given.jobsGiven && given.batchDir.empty())
    {
        error = "-j runs the renders of a batch at once; it goes with -o OUTDIR";
        return result;
    }
    if (!given.batchDir.empty())
    {
        options.mode = Mode::batch;
        options.outputPath = given.batchDir;
        // Only the first problem found is reported, in the order of the checks below.
        options.inputPaths = positional;
        if (positional.empty())
            error = "-o OUTDIR wants at least one INPUT file or folder";
        else if (!given.allProgramsDir.empty())
            error = "-o renders each INPUT once; --all-programs renders one INPUT through every program";
        else if (!options.stateOutPath.empty())
            error = "--state-out saves one state; it does not go with -o";
        else if (!options.plotPath.empty())
            error = "--plot draws one render; it does not go with -o";
        return result;
    }

    if (!given.allProgramsDir.empty())
    {
        options.mode = Mode::allPrograms;
        options.outputPath = given.allProgramsDir;
        // inputPath is set only when every check passes.
        if (positional.size() != 1)
            error = "--all-programs DIR wants exactly one INPUT file";
        else if (!options.program.empty())
            error = "--all-programs renders every program; leave out --program";
        else if (!options.stateInPath.empty())
            error = "--all-programs sets every parameter from each program; leave out --state-in";
        else if (!options.stateOutPath.empty())
            error = "--state-out saves one state; it does not go with --all-programs";
        else
            options.inputPath = positional[0];
    }
    else if (positional.empty() && !options.stateOutPath.empty())
    {
        options.mode = Mode::saveState;
        if (!options.plotPath.empty())
            error = "--plot needs an INPUT to render";
    }
    else if (positional.size() == 2)
    {
        options.mode = Mode::render;
        options.inputPath = positional[0];
        options.outputPath = positional[1];
        if (!endsWithIgnoringCase (options.outputPath, ".wav"))
            error = "the output is written as WAV: name it .wav, not '" + options.outputPath + "'";
    }
    else if (positional.empty())
    {
        error = "missing INPUT and OUTPUT (see --help)";
    }
    else if (positional.size() == 1)
    {
        error = "missing OUTPUT after '" + positional[0] + "' (see --help)";
    }
    else
    {
        error = "too many files: '" + positional[2] + "' (see --help)";
    }

    // Runs only while there is no error yet, so an earlier message is never replaced; this covers
    // render and --all-programs, which both take --plot.
    if (error.empty() && !options.plotPath.empty() && !endsWithIgnoringCase (options.plotPath, ".png"))
        error = "the plot is written as PNG: name it .png, not '" + options.plotPath + "'";

    return result;
}

std::optional<int> findProgram (std::span<const std::string> programNames, std::string_view selector,
                                std::string& error)
{
    const int count = static_cast<int> (programNames.size());

    // One-digit numbers get an extra space so the names line up in a column, for example "   7
    // Name" above "  10  Name".
    auto line = [&] (int i) {
        return std::string (i < 10 ? "\n   " : "\n  ") + std::to_string (i) + "  " +
               programNames[static_cast<size_t> (i)];
    };
    auto listPrograms = [&]
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += line (i);
        return text;
    };

    // An exact name first: the names of the gain path's programs begin with their Gain position ("10 5150"), so a
    // number can be a whole name as well as an index.
    const auto wanted = toLower (selector);
    // Names are compared without case.
    for (int i = 0; i < count; ++i)
        if (toLower (programNames[static_cast<size_t> (i)]) == wanted)
            return i;

    const auto index = parseWholeNumber (selector);
    // A whole number in range is taken as an index only when no name matched it exactly. index
    // keeps a number out of range as well, and the word rule below uses that.
    if (index && *index >= 0 && *index < count)
        return *index;

    // A number that is no index names a program only as a whole word of its name ("5150" in "10 5150"), never as a
    // piece of one ("12" in "1 JC-120"): --program 12 is a program number out of range.
    auto contains = [&] (const std::string& name)
    {
        if (!index)
            return name.find (wanted) != std::string::npos;
        auto isWordChar = [] (char c) { return std::isalnum (static_cast<unsigned char> (c)) != 0; };
        for (auto at = name.find (wanted); at != std::string::npos; at = name.find (wanted, at + 1))
        {
            // For a number, a match counts only when the characters on both sides of it are not
            // letters or digits, or the match is at an end of the name. In "1 ab-120" the search
            // for "12" finds it followed by '0' and refuses it.
            const auto end = at + wanted.size();
            if ((at == 0 || !isWordChar (name[at - 1])) && (end == name.size() || !isWordChar (name[end])))
                return true;
        }
        return false;
    };
    std::vector<int> matches;
    // An empty selector matches nothing, so it reports an unknown program together with the list.
    if (!wanted.empty())
        for (int i = 0; i < count; ++i)
            if (contains (toLower (programNames[static_cast<size_t> (i)])))
                matches.push_back (i);

    // Only a single match chooses a program; several matches are listed so the user can narrow the
    // choice.
    if (matches.size() == 1)
        return matches.front();

    if (matches.empty() && index)
    {
        error = "program " + std::string (selector) + " is out of range: the programs go from 0 to " +
                std::to_string (count - 1) + ", or name one:" + listPrograms();
    }
    else if (matches.empty())
    {
        error = "unknown program '" + std::string (selector) + "'; the programs are:" + listPrograms();
    }
    else
    {
        error = "program '" + std::string (selector) + "' could be any of:";
        for (int i : matches)
            error += line (i);
    }
    return std::nullopt;
}

std::string programTitle (int index, std::string_view programName)
{
    // For example (3, "Clean Room") gives "#3 Clean Room".
    std::string title = "#";
    title += std::to_string (index);
    title += ' ';
    title += programName;
    return title;
}

std::string programFileName (int index, std::string_view programName)
{
    char prefix[16];
    // At least two digits, so indexes below 100 sort in order as file names.
    std::snprintf (prefix, sizeof (prefix), "%02d", index);

    std::string name = prefix;
    bool dash = true; // after the prefix a dash comes anyway
    for (char c : programName)
    {
        // Letters, digits and points are kept. Each run of any other character becomes one dash
        // before the next kept character, and a run at the end is dropped. (4, "Big Lead / v2")
        // gives "04-Big-Lead-v2.wav".
        const bool keep = std::isalnum (static_cast<unsigned char> (c)) != 0 || c == '.';
        if (keep)
        {
            if (dash)
                name += '-';
            name += c;
            dash = false;
        }
        else
        {
            dash = true;
        }
    }
    return name + ".wav";
}

} // namespace kelvo::render
