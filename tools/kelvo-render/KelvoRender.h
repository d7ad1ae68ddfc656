#pragma once

#include "RenderOptions.h"

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo::render
{

/** Where the tool looks for the plug-in and how it talks to the user. */
struct RunContext
{
    std::vector<std::string> defaultBundles;      ///< tried in order when --plugin is not given
    std::ostream& out;                            ///< results: written files and figures
    std::ostream& err;                            ///< errors, warnings and the progress bar
    bool progressBar = false;                     ///< draw a progress bar on err (a terminal, not --quiet)
    const std::atomic<bool>* cancelled = nullptr; ///< set by a signal handler to stop a render
};

/** Runs the tool for parsed options on the calling thread, which must be JUCE's message thread (a JUCE initialiser
    must be alive). Returns the process exit code. */
ExitCode runKelvoRender (const RenderOptions& options, const RunContext& context);

} // namespace kelvo::render
