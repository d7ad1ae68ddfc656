// kelvo-render: re-amps audio files through the built VST 3 bundle of the plug-in, as a DAW would.

#include "KelvoRender.h"
#include "KelvoRenderPaths.h"

#include <juce_events/juce_events.h>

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

std::vector<std::string> defaultBundles()
{
    std::vector<std::string> bundles{ kelvoRenderBuiltBundle };
    if (const char* home = std::getenv ("HOME"); home != nullptr && *home != '\0')
        bundles.push_back (std::string (home) + "/.vst3/Kelvo Amp One Knob.vst3");
    return bundles;
}

} // namespace

int main (int argc, char* argv[])
{
    using namespace kelvorender;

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
