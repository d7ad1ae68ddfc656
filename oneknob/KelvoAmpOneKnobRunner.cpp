#include "oneknob/KelvoAmpOneKnobRunner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace morvane
{
namespace
{

/** Flush-to-zero and denormals-are-zero for the calling thread while alive; the previous mode comes back on every
    exit. Tiny values decaying in the filters' memories would otherwise cost many times a normal sample. */
class ScopedFlushToZero
{
public:
    ScopedFlushToZero() noexcept
    {
#if defined(__SSE__)
        savedMode = _mm_getcsr();
        _mm_setcsr (savedMode | 0x8040u); // FTZ (bit 15) and DAZ (bit 6)
#elif defined(__aarch64__)
        asm volatile("mrs %0, fpcr" : "=r"(savedMode));
        asm volatile("msr fpcr, %0" : : "r"(savedMode | (1u << 24))); // FZ
#endif
    }

    ~ScopedFlushToZero()
    {
#if defined(__SSE__)
        _mm_setcsr (static_cast<unsigned int> (savedMode));
#elif defined(__aarch64__)
        asm volatile("msr fpcr, %0" : : "r"(savedMode));
#endif
    }

    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

private:
#if defined(__aarch64__)
    unsigned long savedMode = 0;
#else
    unsigned int savedMode = 0;
#endif
};

} // namespace

KelvoAmpOneKnobRunner::KelvoAmpOneKnobRunner()
{
    oneKnob.amp.setSampleRate (initialSampleRateHz);
    oneKnob.setControls (oneKnob.controls);
}

void KelvoAmpOneKnobRunner::prepare (double sampleRate, const KelvoAmpOneKnobControls& controls)
{
    // The controls go in first; designing the engine for the rate then writes every coefficient and smoothed value
    // straight to them and clears its memories. A host must not be able to break the engine with a nonsense rate:
    // the one in force stays.
    oneKnob.setControls (controls);
    oneKnob.amp.setSampleRate (std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : oneKnob.amp.sampleRate);
    channelsInStep = true;
    startPending = true;
}

void KelvoAmpOneKnobRunner::process (const float* const* inputs, float* const* outputs, int numInputs, int numOutputs,
                                     int frames, const KelvoAmpOneKnobControls& controls) noexcept KELVO_NONBLOCKING
{
    const ScopedFlushToZero flushToZero;

    oneKnob.setControls (controls);
    if (startPending)
    {
        oneKnob.amp.apply (true, nullptr); // nothing heard since prepare: no glide to what a restore brought
        startPending = false;
    }

    if (numOutputs <= 0)
        return;

    const int numSamples = std::max (frames, 0);
    float* const left = outputs[0];
    float* const right = numOutputs >= 2 ? outputs[1] : nullptr;
    const float* const inLeft = numInputs >= 1 ? inputs[0] : nullptr;
    const float* const inRight = numInputs >= 2 ? inputs[1] : nullptr;
    const bool stereoIn = right != nullptr && inRight != nullptr;

    // A mono source on a stereo track arrives as two equal channels. While the engine's channels are in step, equal
    // inputs give equal outputs bit for bit, so the engine runs one channel and the result goes to both.
    const bool dualMono = stereoIn && channelsInStep &&
                          std::memcmp (inLeft, inRight, sizeof (float) * static_cast<size_t> (numSamples)) == 0;

    // The engine works in double precision, a run of frames at a time. Each run reads all its input before it
    // writes, so outputs may be the inputs' buffers.
    double l[runFrames];
    double r[runFrames];
    if (stereoIn && !dualMono)
    {
        channelsInStep = false;
        for (int start = 0; start < numSamples; start += runFrames)
        {
            const int n = std::min (runFrames, numSamples - start);
            for (int i = 0; i < n; ++i)
            {
                l[i] = inLeft[start + i];
                r[i] = inRight[start + i];
            }
            oneKnob.amp.processBlock (l, r, n);
            for (int i = 0; i < n; ++i)
            {
                left[start + i] = static_cast<float> (l[i]);
                right[start + i] = static_cast<float> (r[i]);
            }
        }
    }
    else
    {
        // A mono input feeds both engine channels the same sample, so both results are the left one: the engine
        // runs that channel alone (and catches the other one up should two different channels follow).
        for (int start = 0; start < numSamples; start += runFrames)
        {
            const int n = std::min (runFrames, numSamples - start);
            for (int i = 0; i < n; ++i)
                l[i] = inLeft != nullptr ? inLeft[start + i] : 0.0;
            oneKnob.amp.processMonoBlock (l, n);
            for (int i = 0; i < n; ++i)
            {
                left[start + i] = static_cast<float> (l[i]);
                if (right != nullptr)
                    right[start + i] = static_cast<float> (l[i]);
            }
        }
    }

    for (int channel = 2; channel < numOutputs; ++channel)
        std::fill (outputs[channel], outputs[channel] + numSamples, 0.0f);

    // A NaN or infinite input sample goes through the chain like any other, and leaves the filters and envelopes it
    // passed non-finite: left alone, they would keep the output NaN until the host prepares again. An absurd finite
    // sample leaves the gate's or the compressor's detector so high that its release would mute the amp for seconds.
    // Once per block, off the per-sample path, the engine is asked and, if need be, starts the next block from
    // cleared memories.
    if (!oneKnob.amp.hasSaneState())
    {
        oneKnob.amp.reset();
        channelsInStep = true;
    }
}

} // namespace morvane
