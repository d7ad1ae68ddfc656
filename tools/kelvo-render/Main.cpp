// kelvo-render: re-amps audio files through the built VST 3 bundle of the plug-in, as a DAW would.

#include "KelvoRender.h"
#include "KelvoRenderPaths.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace
{

std::atomic<bool> cancelled{ false };

extern "C" void onInterrupt (int signalNumber)
{
    // The first Ctrl-C stops the render cleanly (no output file); a second one ends the process.
    cancelled.store (true);
    std::signal (signalNumber, SIG_DFL);
}

/** Where the bundle is looked for when --plugin is not given: beside an installed tool (<prefix>/bin and
    <prefix>/lib/vst3, as the package installs them), the one this build made, the user's and the system's VST 3
    folders. */
std::vector<std::string> defaultBundles()
{
    constexpr const char* bundleName = "Kelvo Amp One Knob.vst3";
    const auto prefix =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getParentDirectory();

    std::vector<std::string> bundles{
        prefix.getChildFile ("lib/vst3").getChildFile (bundleName).getFullPathName().toStdString(),
        kelvoRenderBuiltBundle
    };
    if (const char* home = std::getenv ("HOME"); home != nullptr && *home != '\0')
        bundles.push_back (std::string (home) + "/.vst3/" + bundleName);
    for (const char* folder : { "/usr/local/lib/vst3/", "/usr/lib/vst3/" })
        bundles.push_back (std::string (folder) + bundleName);

    std::vector<std::string> once; // an installed tool's own folder is also one of the system's
    for (auto& bundle : bundles)
        if (std::find (once.begin(), once.end(), bundle) == once.end())
            once.push_back (std::move (bundle));
    return once;
}

} // namespace

int main (int argc, char* argv[])
{
    using namespace kelvo::render;

    const std::vector<std::string> args (argv + 1, argv + argc);
    const auto parsed = parseArguments (args);
    if (!parsed.ok())
    {
        std::cerr << "kelvo-render: " << parsed.error << "\n";
        return static_cast<int> (ExitCode::usage);
    }
    if (parsed.options.mode == Mode::help)
    {
        std::cout << usageText();
        return static_cast<int> (ExitCode::ok);
    }

    // Hosting needs JUCE's message thread: this one.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);

    const RunContext context{ defaultBundles(), std::cout, std::cerr,
                              !parsed.options.quiet && isatty (STDERR_FILENO) == 1, &cancelled };
    return static_cast<int> (runKelvoRender (parsed.options, context));
}
