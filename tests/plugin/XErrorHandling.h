#pragma once

namespace kelvo::test
{

/** Makes X protocol errors non-fatal for this process, as JUCE does for its own applications. Without this, Xlib's
    default handler ends a test binary on the first error a window raises (Xvfb has no window manager, and some of
    JUCE's window properties are refused there). */
void ignoreXErrors();

} // namespace kelvo::test
