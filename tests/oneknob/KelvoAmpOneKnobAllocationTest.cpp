#include "oneknob/KelvoAmpOneKnob.h"
#include "oneknob/KelvoAmpOneKnobRunner.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morvane
{
namespace
{

// The front end runs on the audio thread once per block: once the path exists, neither a knob move nor the
// engine's apply it triggers may allocate.
TEST (KelvoAmpOneKnobAllocation, NothingAllocatesOnceThePathExists)
{
    if (!kelvo::test::countsAllocations())
        GTEST_SKIP() << "operator new belongs to the sanitizer in this build";

    KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (48000.0);
    oneKnob.setControls ({});
    (void) kelvoAmpPath();

    const kelvo::test::AllocationCounter allocations;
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
    if (!kelvo::test::countsAllocations())
        GTEST_SKIP() << "operator new belongs to the sanitizer in this build";

    const kelvo::test::AllocationCounter outer;
    ::operator delete (::operator new (16));
    {
        const kelvo::test::AllocationCounter inner;
        ::operator delete (::operator new (16));
        EXPECT_EQ (inner.count(), 1);
    }
    EXPECT_EQ (outer.count(), 2);
}

// What every format calls once per block: the controls, the runs of frames in every channel layout, the reset
// after a NaN. Only construction and the change of rate may allocate.
TEST (KelvoAmpOneKnobAllocation, TheRunnerNeverAllocatesInABlock)
{
    KelvoAmpOneKnobRunner runner;
    runner.prepare (48000.0, {});

    std::vector<float> left (1000, 0.1f), right (1000, -0.2f), out0 (1000), out1 (1000), out2 (1000);
    const float* stereoIn[] = { left.data(), right.data() };
    const float* dualMonoIn[] = { left.data(), left.data() };
    float* outputs[] = { out0.data(), out1.data(), out2.data() };

    const kelvo::test::AllocationCounter allocations;
    for (int block = 0; block < 20; ++block)
    {
        KelvoAmpOneKnobControls controls;
        controls.gain = block * 0.5;
        controls.gate = block % 3;
        left[0] = block == 7 ? std::numeric_limits<float>::quiet_NaN() : 0.1f;
        runner.process (block % 2 == 0 ? stereoIn : dualMonoIn, outputs, 2, 1 + block % 3, 1000, controls);
        if (block == 10)
            runner.startPending = true; // as after prepare(): the next block lands its controls at once
    }
    EXPECT_EQ (allocations.count(), 0);
}

} // namespace
} // namespace morvane
