// libFuzzer target: setStateInformation on any bytes at all. Every input goes through StateRestoreCheck; a failed
// check, a crash, a leak or a hang is a finding. Build with clang -fsanitize=fuzzer (plus address,undefined);
// tools/fuzz-state.sh runs it from the seeds of makeStateSeeds.

#include "StateFuzzCheck.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

namespace
{

juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;
kelvo::fuzz::StateRestoreCheck* check = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Both live until the process ends and are never destroyed: the framework's own statics, made while the
    // processor is built, would otherwise be gone before its shutdown runs.
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    check = new kelvo::fuzz::StateRestoreCheck();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (const auto problem = check->check (data, size); !problem.empty())
    {
        std::fprintf (stderr, "kelvo_state_fuzzer: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
