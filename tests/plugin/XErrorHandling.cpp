// Kept apart from JUCE: Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names.
#include "XErrorHandling.h"

#include <X11/Xlib.h>

namespace kelvo::test
{

namespace
{

int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

void ignoreXErrors()
{
    XSetErrorHandler (ignoreError);
}

} // namespace kelvo::test
