#pragma once

#include <juce_core/juce_core.h>

#include <type_traits>

namespace kelvo::render
{

/** Writes a file whole or not at all. `write` is handed a hidden temporary file beside `target` to write and returns
    what went wrong, as a value that tests false when nothing did (an empty std::optional). Only then does the
    temporary file replace the target; `replaceFailed` is returned when that replacing fails. The temporary file is
    gone afterwards in every case, so a failed or interrupted write leaves the target as it was. */
template <typename Write, typename Problem = std::invoke_result_t<Write&, const juce::File&>>
Problem writeWholeFile (const juce::File& target, Write&& write, const std::type_identity_t<Problem>& replaceFailed)
{
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    if (Problem problem = write (temporary.getFile()))
        return problem;
    if (!temporary.overwriteTargetFileWithTemporary())
        return replaceFailed;
    return Problem{};
}

} // namespace kelvo::render
