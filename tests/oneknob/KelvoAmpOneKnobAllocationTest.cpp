#include "oneknob/KelvoAmpOneKnob.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

namespace morvane
{
namespace
{

// The front end runs on the audio thread once per block: once the path exists, neither a knob move nor the
// engine's apply it triggers may allocate.
TEST (KelvoAmpOneKnobAllocation, NothingAllocatesOnceThePathExists)
{
    if (!kelvotest::countsAllocations())
        GTEST_SKIP() << "operator new belongs to the sanitizer in this build";

    KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (48000.0);
    oneKnob.setControls ({});
    (void) kelvoAmpPath();

    const kelvotest::AllocationCounter allocations;
    for (int step = 0; step <= 200; ++step)
    {
        const double knob = step * 0.05;
        oneKnob.setControls ({ .gain = knob,
                               .character = knob - 5.0,
                               .focus = knob / 10.0,
                               .boost = knob,
                               .feel = knob / 10.0,
                               .bass = knob,
                               .mid = 10.0 - knob,
                               .treble = knob,
                               .gate = knob });
        (void) KelvoAmpOneKnob::pathAt (knob * 2.0 - 3.0, true);
        (void) KelvoAmpOneKnob::usefulRange (step % 3, knob);
    }
    EXPECT_EQ (allocations.count(), 0);
}

// The test above proves nothing unless this program's operator new is the counting one.
TEST (AllocationCounter, CountsTheAllocationsOfItsThreadWhileItLives)
{
    if (!kelvotest::countsAllocations())
        GTEST_SKIP() << "operator new belongs to the sanitizer in this build";

    const kelvotest::AllocationCounter outer;
    ::operator delete (::operator new (16));
    {
        const kelvotest::AllocationCounter inner;
        ::operator delete (::operator new (16));
        EXPECT_EQ (inner.count(), 1);
    }
    EXPECT_EQ (outer.count(), 2);
}

} // namespace
} // namespace morvane
