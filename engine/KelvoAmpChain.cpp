#include "engine/Decibels.h"
#include "engine/EngineMath.h"
#include "engine/KelvoAmp.h"
#include "engine/StageOffsets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace morvane
{

// The compiled forms of the chain (ChainKernel.h), one per instruction set.
extern const KelvoAmp::ChainKernels baselineChainKernels;
#if KELVO_ENGINE_HAS_X86_64_V3
extern const KelvoAmp::ChainKernels x86_64_v3ChainKernels;
#endif

bool KelvoAmp::supports (CodePath path) noexcept
{
    switch (path)
    {
        case CodePath::baseline:
            return true;
        case CodePath::x86_64_v3:
#if KELVO_ENGINE_HAS_X86_64_V3
            // Safe to ask from any constructor, even one that runs before the runtime's own have.
            __builtin_cpu_init();
#if defined(__clang__) || __GNUC__ < 12
            // Compilers without the level's name: the features this code can use.
            return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") && __builtin_cpu_supports ("bmi2");
#else
            return __builtin_cpu_supports ("x86-64-v3");
#endif
#else
            return false;
#endif
    }
    return false;
}

KelvoAmp::CodePath KelvoAmp::defaultCodePath() noexcept
{
    static const CodePath path = []
    {
        const char* forced = std::getenv ("KELVO_ENGINE_CODE_PATH");
        if (forced != nullptr && std::strcmp (forced, "baseline") == 0)
            return CodePath::baseline;
        return supports (CodePath::x86_64_v3) ? CodePath::x86_64_v3 : CodePath::baseline;
    }();
    return path;
}

bool KelvoAmp::setCodePath (CodePath path) noexcept
{
    if (!supports (path))
        return false;
    activePath = path;
#if KELVO_ENGINE_HAS_X86_64_V3
    kernels = path == CodePath::x86_64_v3 ? &x86_64_v3ChainKernels : &baselineChainKernels;
#else
    kernels = &baselineChainKernels;
#endif
    return true;
}

void KelvoAmp::updateChainCache() noexcept
{
    auto& k = cache;
    const double stageCount = stages.current;
    if (!(stageCount == k.stagesKey && stageBaseGainDb.current == k.baseGainKey && stageGainTilt.current == k.tiltKey))
    {
        k.stagesKey = stageCount;
        k.baseGainKey = stageBaseGainDb.current;
        k.tiltKey = stageGainTilt.current;

        const int nFloor = wholeStages (stageCount);
        const int n = std::min (nFloor, 4);
        k.wholeStages = n;
        k.partialIndex = nFloor < 4 ? n : 4;
        k.partialWeight = stageCount - n;

        const StageOffsets offsets (stageCount, stageGainTilt.current);
        const double firstDb = offsets.firstDb();
        const double stepDb = offsets.stepDb();

        auto& g = k.stageGains;
        g[0] = fastDbToGain (stageBaseGainDb.current + firstDb);
        const double ratio = fastDbToGain (stepDb);
        for (int i = 1; i < 4; ++i)
            g[(size_t) i] = g[0] * wholePower (ratio, i);
        // The partial stage's gain G[n]^w, as the gain of w times stage n's decibels.
        k.partialGain =
            nFloor < 4 ? powerOfGain (stageBaseGainDb.current + firstDb + n * stepDb, k.partialWeight) : 1.0;
    }

    if (!(stageHardness.current == k.hardnessKey && stageBias.current == k.biasKey))
    {
        k.hardnessKey = stageHardness.current;
        k.biasKey = stageBias.current;
        k.stageRest = clipShape (stageBias.current, stageHardness.current);
    }

    if (!(powerBias.current == k.powerBiasKey))
    {
        k.powerBiasKey = powerBias.current;
        k.powerRest = hyperbolicTangent (powerBias.current);
    }

    if (!(compMakeupDb == k.makeupKey))
    {
        k.makeupKey = compMakeupDb;
        k.makeupGain = fastDbToGain (0.0 + compMakeupDb);
    }

    if (!(controls.compThresholdDb == k.thresholdKey))
    {
        // Below this level 20 log10(level) lies clearly under the threshold, so the reduction is exactly zero.
        k.thresholdKey = controls.compThresholdDb;
        k.safeLevel = dbToGain (controls.compThresholdDb) * (1.0 - 1e-9);
    }
}

void KelvoAmp::catchUpRightChannel() noexcept
{
    if (rightChannelStale)
    {
        // After mono frames the right channel's memories lag behind; they equal the left ones by construction.
        channels[1] = channels[0];
        gateHighPassState[1] = gateHighPassState[0];
        gateLowPassState[1] = gateLowPassState[0];
        clipperIntegrals[1] = clipperIntegrals[0];
        rightChannelStale = false;
    }
}

void KelvoAmp::process (double& left, double& right) noexcept KELVO_NONBLOCKING
{
    catchUpRightChannel();
    double l = left, r = right;
    processFrames<2> (&l, &r, 1);
    left = l;
    right = r;
}

void KelvoAmp::processMono (double& sample) noexcept KELVO_NONBLOCKING
{
    processFrames<1> (&sample, nullptr, 1);
    rightChannelStale = true;
}

void KelvoAmp::processBlock (double* left, double* right, int frames) noexcept KELVO_NONBLOCKING
{
    if (frames <= 0)
        return;
    catchUpRightChannel();
    processFrames<2> (left, right, frames);
}

void KelvoAmp::processMonoBlock (double* samples, int frames) noexcept KELVO_NONBLOCKING
{
    if (frames <= 0)
        return;
    processFrames<1> (samples, nullptr, frames);
    rightChannelStale = true;
}

void KelvoAmp::processSagLoopOnly (double* samples, int frames) noexcept
{
    if (frames <= 0)
        return;
    const FrameValues atRest = stepFrameValues();
    kernels->loopOnly (*this, samples, frames, &atRest, 0);
    rightChannelStale = true;
}

bool KelvoAmp::smoothingAtRest() noexcept
{
    for (auto* s : smoothedValues())
        if (!((s->target - s->current) * smoothingCoeff + s->current == s->current))
            return false;
    return true;
}

KelvoAmp::FrameValues KelvoAmp::stepFrameValues() noexcept
{
    // 1. Smoothed values.
    for (auto* s : smoothedValues())
        s->advance (smoothingCoeff);
    updateChainCache();

    const auto& k = cache;
    FrameValues v;
    v.inputGain = inputGain.current;
    v.boostGain = boostGain.current;
    v.wholeStages = k.wholeStages;
    v.partialIndex = k.partialIndex;
    v.partialWeight = k.partialWeight;
    v.partialGain = k.partialGain;
    v.stageGains = k.stageGains;
    v.hardness = stageHardness.current;
    v.bias = stageBias.current;
    v.stageRest = k.stageRest;
    v.powerDriveGain = powerDriveGain.current;
    v.sag = sag.current;
    v.powerCompression = powerCompression.current;
    v.powerBias = powerBias.current;
    v.powerRest = k.powerRest;
    v.autoLevelGain = autoLevelGain.current;
    v.outputGain = outputGain.current;
    return v;
}

template <int count>
void KelvoAmp::processFrames (double* left, double* right, int frames) noexcept
{
    // A frame's front (input to compressor), its sample-to-sample core and its back (power amp to output) each touch
    // only their own memories, so the fronts and backs of other frames can run in between without changing a bit of
    // the result, as long as each part reads its own frame's values.
    const auto run = [this, left, right] (int start, int n, const FrameValues* values, int stride)
    {
        if constexpr (count == 1)
            kernels->mono (*this, left + start, n, values, stride);
        else
            kernels->stereo (*this, left + start, right + start, n, values, stride);
    };

    for (int start = 0; start < frames; start += glideRun)
    {
        if (smoothingAtRest())
        {
            // A step of each value would leave it as it is, and nothing else moves them inside a block: every frame
            // left reads the same values.
            const FrameValues atRest = stepFrameValues();
            run (start, frames - start, &atRest, 0);
            return;
        }

        // The values glide: each frame of the run takes its own step of them first.
        const int n = std::min (glideRun, frames - start);
        for (int i = 0; i < n; ++i)
            glideValues[(size_t) i] = stepFrameValues();
        run (start, n, glideValues.data(), 1);
    }
}

} // namespace morvane
