#pragma once

#include "engine/Realtime.h"
#include "oneknob/KelvoAmpOneKnob.h"

namespace morvane
{

/** What a plug-in format does with the front end each block, in one place for every format: the controls go in at
    the start of the block, then the engine runs the block's frames in double precision, with flush-to-zero and
    denormals-are-zero on for the block.

    Channel 0 of the output takes the engine's left result, channel 1 its right; output channels beyond the second
    are cleared. A mono input (or none: silence) feeds both engine channels the same sample. Two equal input
    channels, while the engine's channels are in step, run one engine channel, with the same bits as two. A block
    that leaves the engine's memories non-finite (a NaN or infinite input sample passes through), or its detectors
    past any real signal's level (an absurd finite sample), is followed by a reset, so the next clean block is clean
    again.

    Holds the front end and the in-step flag by value and allocates nothing after construction. */
class KelvoAmpOneKnobRunner
{
public:
    /** Frames the engine runs at a time: the size of the double-precision buffers on the stack. */
    static constexpr int runFrames = 256;

    /** The engine's rate until the first prepare(). */
    static constexpr double initialSampleRateHz = 44100.0;

    /** Starts the engine at 44100 Hz with the front end's neutral controls applied (builds the gain path on the
        first construction in the process). */
    KelvoAmpOneKnobRunner();

    /** Prepares for playing at sampleRate, as a host prepares a plug-in: the engine starts on `controls` from
        cleared memories with nothing gliding, since nothing has been heard since it last ran. The first block then
        lands the controls it brings at once too: a host may restore a state between preparing and playing. A rate
        that is not finite and positive keeps the one in force. Not for the audio thread. */
    void prepare (double sampleRate, const KelvoAmpOneKnobControls& controls);

    /** Applies `controls` (at once in the first block after prepare(), gliding otherwise), then runs `frames` frames
       from `inputs` (numInputs channels) into `outputs` (numOutputs channels). Output buffers may be input buffers, of
       any channel (hosts that work in place hand them over so), but must not overlap them in part. With no output
       channel only the controls are applied. Never blocks: no allocation, lock or system call. */
    void process (const float* const* inputs, float* const* outputs, int numInputs, int numOutputs, int frames,
                  const KelvoAmpOneKnobControls& controls) noexcept KELVO_NONBLOCKING;

    /** The front end and its engine. */
    KelvoAmpOneKnob oneKnob;

    /** True while the engine's two channels hold the same memories: since it last started from cleared memories,
        every stereo block had two equal channels (a mono source on a stereo track). */
    bool channelsInStep = true;

    /** From prepare() to the first block: nothing has been heard since the engine started, so that block's controls
        land at once. False from construction: before any prepare, the first controls glide in from the neutral
        ones. */
    bool startPending = false;
};

} // namespace morvane
