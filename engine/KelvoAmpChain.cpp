#include "engine/Decibels.h"
#include "engine/EngineMath.h"
#include "engine/KelvoAmp.h"
#include "engine/StageOffsets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace morvane
{

namespace
{

/** The anti-aliased clipper with the antiderivative at its last input remembered: bit for bit what
    clipAntiAliased() gives, with one antiderivative per sample instead of two while the hardness holds. */
template <typename Memo>
inline double clipRemembering (double u, double h, double& last, bool& primed, Memo& memo) noexcept
{
    if (!primed)
    {
        last = u;
        primed = true;
        return clipShape (u, h);
    }

    const double d = u - last;
    double out;
    if (std::fabs (d) > 1e-6)
    {
        const auto atLast = memo.input == last ? ClipIntegralParts<>{ memo.hard, memo.soft } : clipIntegralParts (last);
        const auto atInput = clipIntegralParts (u);
        out = clipQuotient (atInput, h, atLast.at (h), d);
        memo.input = u;
        memo.hard = atInput.hard;
        memo.soft = atInput.soft;
    }
    else
        out = clipShape ((last + u) / 2.0, h);

    last = u;
    return out;
}

/** True for +0.0 (not -0.0). */
inline bool isPositiveZero (double v) noexcept
{
    return std::bit_cast<std::uint64_t> (v) == 0;
}

/** A tone section at 0 dB has its numerator equal to its denominator. With no ramp running and its memories at +0 it
    gives 1 x + 0 for every x below 1e300, and its memories stay +0 (a x - a x = +0): that is x itself, or +0 for a
    zero of either sign. Such a section is passed by, which takes a multiply and an add off the sample-to-sample
    path; anything else, a non-finite or enormous sample included, runs the section. */
inline double passOrProcess (BiquadSection& s, double x) noexcept
{
    if (s.unity && isPositiveZero (s.z1) && isPositiveZero (s.z2) && std::fabs (x) < 1e300)
        return x == 0.0 ? 0.0 : x;
    return s.process (x);
}

inline double passOrProcess (FirstOrderSection& s, double x) noexcept
{
    if (s.unity && isPositiveZero (s.z) && std::fabs (x) < 1e300)
        return x == 0.0 ? 0.0 : x;
    return s.process (x);
}

#if defined(__GNUC__)
/** Two doubles side by side, the left and right channel, with element-wise arithmetic: each lane rounds exactly as
    the scalar operation does. */
using Pair = double __attribute__ ((vector_size (16)));
using PairBits = std::int64_t __attribute__ ((vector_size (16)));

inline PairBits bitsOf (Pair v) noexcept
{
    return reinterpret_cast<PairBits> (v);
}

inline Pair fromBits (PairBits b) noexcept
{
    return reinterpret_cast<Pair> (b);
}

inline Pair magnitude (Pair v) noexcept
{
    return fromBits (bitsOf (v) & PairBits{ INT64_MAX, INT64_MAX });
}

/** Where mask is all ones, a; elsewhere b. */
inline Pair select (PairBits mask, Pair a, Pair b) noexcept
{
    return fromBits ((mask & bitsOf (a)) | (~mask & bitsOf (b)));
}

/** FirstOrderSection::process() on both channels' sections, which share their coefficients and run no ramp. */
inline Pair processPair (FirstOrderSection& l, FirstOrderSection& r, Pair x) noexcept
{
    const auto& c = l.coeffs;
    const Pair y = c[1] * x + Pair{ l.z, r.z };
    const Pair z = c[2] * x - c[0] * y;
    l.z = z[0];
    r.z = z[1];
    return y;
}

inline Pair processPair (BiquadSection& l, BiquadSection& r, Pair x) noexcept
{
    const auto& c = l.coeffs;
    const Pair y = c[2] * x + Pair{ l.z1, r.z1 };
    const Pair z1 = c[3] * x - c[0] * y + Pair{ l.z2, r.z2 };
    const Pair z2 = c[4] * x - c[1] * y;
    l.z1 = z1[0];
    r.z1 = z1[1];
    l.z2 = z2[0];
    r.z2 = z2[1];
    return y;
}

/** passOrProcess() on both channels: passed by only when both would be. A section at unity with its memories at +0
    gives, when it runs, exactly what passing it by gives, so running it for both is the same for the one that
    could have been passed by. */
inline Pair passOrProcessPair (BiquadSection& l, BiquadSection& r, Pair x) noexcept
{
    if (l.unity && isPositiveZero (l.z1) && isPositiveZero (l.z2) && isPositiveZero (r.z1) && isPositiveZero (r.z2) &&
        std::fabs (x[0]) < 1e300 && std::fabs (x[1]) < 1e300)
        return x + 0.0;
    return processPair (l, r, x);
}

inline Pair passOrProcessPair (FirstOrderSection& l, FirstOrderSection& r, Pair x) noexcept
{
    if (l.unity && isPositiveZero (l.z) && isPositiveZero (r.z) && std::fabs (x[0]) < 1e300 && std::fabs (x[1]) < 1e300)
        return x + 0.0;
    return processPair (l, r, x);
}

/** clipRemembering() on both channels. While both are primed, remember their last antiderivative, step by more than
    1e-6 and stay below 18 (the log-cosh table's range), the two run side by side through the same operations as
    logCoshOfMagnitude(), clipIntegralParts() and clipQuotient(); otherwise each runs clipRemembering() itself. */
template <typename Memo>
inline Pair clipRememberingPair (Pair u, double h, double& lastL, double& lastR, bool& primedL, bool& primedR, Memo& ml,
                                 Memo& mr) noexcept
{
    const Pair d = u - Pair{ lastL, lastR };
    const Pair a = magnitude (u);
    if (!(primedL && primedR && ml.input == lastL && mr.input == lastR && std::fabs (d[0]) > 1e-6 &&
          std::fabs (d[1]) > 1e-6 && a[0] < 18.0 && a[1] < 18.0))
        return Pair{ clipRemembering (u[0], h, lastL, primedL, ml), clipRemembering (u[1], h, lastR, primedR, mr) };

    const Pair shifted = a + logCoshRoundingShift;
    const double* rowL = logCoshRowOf (shifted[0]);
    const double* rowR = logCoshRowOf (shifted[1]);
    const ClipIntegralParts<Pair> atInput{ select (a <= 1.0, u * u / 2.0, a - 0.5),
                                           rowPolynomial (
                                               [rowL, rowR] (int j) {
                                                   return Pair{ rowL[j], rowR[j] };
                                               },
                                               a - (shifted - logCoshRoundingShift)) };
    const ClipIntegralParts<Pair> atLast{ Pair{ ml.hard, mr.hard }, Pair{ ml.soft, mr.soft } };
    const Pair out = clipQuotient (atInput, h, atLast.at (h), d);
    ml.input = u[0];
    mr.input = u[1];
    ml.hard = atInput.hard[0];
    mr.hard = atInput.hard[1];
    ml.soft = atInput.soft[0];
    mr.soft = atInput.soft[1];
    lastL = u[0];
    lastR = u[1];
    return out;
}

template <typename Section>
inline bool sameAndSteady (const Section& l, const Section& r) noexcept
{
    return l.remaining == 0 && r.remaining == 0 && l.coeffs == r.coeffs && l.unity == r.unity;
}
#endif
} // namespace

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
    processFrame<2> (left, right);
}

void KelvoAmp::processMono (double& sample) noexcept KELVO_NONBLOCKING
{
    double unused = sample;
    processFrame<1> (sample, unused);
    rightChannelStale = true;
}

namespace
{

/** The louder of a frame's channels. With one channel the right one would repeat the left exactly, so it is skipped;
    every detector then sees max(|left|, |left|) = |left|, as it would. */
template <int count>
inline double peakOf (const double* v) noexcept
{
    return count == 2 ? std::max (std::fabs (v[0]), std::fabs (v[1])) : std::fabs (v[0]);
}

} // namespace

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
            processMonoFramesInterleaved (left + start, n, values, stride);
        else
            processStereoFramesInPasses (left + start, right + start, n, values, stride);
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

void KelvoAmp::processMonoFramesInterleaved (double* samples, int frames, const FrameValues* values,
                                             int stride) noexcept
{
    // One channel's core is a single chain from each sample's sag to the next sample's first stage, too long for the
    // processor to look past. So the back of the frame before and the front of the frame after are written into the
    // middle of each core, where the processor runs them while the chain waits on its own results.
    double root = sagGainRoot;
    double next[2] = { samples[0], 0.0 };
    double nextGate = processFront<1> (next, values[0]);
    double done[2] = { 0.0, 0.0 };
    double doneGate = 1.0;
    for (int i = 0; i < frames; ++i)
    {
        const FrameValues& v = values[i * stride];
        const int split = std::min (2, v.wholeStages);
        double x[2] = { next[0] * root, 0.0 };
        const double gate = nextGate;
        processStages<1> (x, 0, split, v);
        if (i > 0)
        {
            processBack<1> (done, doneGate, values[(i - 1) * stride]);
            samples[i - 1] = done[0];
        }
        processStages<1> (x, split, v.wholeStages, v);
        if (i + 1 < frames)
        {
            next[0] = samples[i + 1];
            nextGate = processFront<1> (next, values[(i + 1) * stride]);
        }
        root = processCoreTail<1> (x, v);
        done[0] = x[0];
        doneGate = gate;
    }
    processBack<1> (done, doneGate, values[(frames - 1) * stride]);
    samples[frames - 1] = done[0];
}

void KelvoAmp::processStereoFramesInPasses (double* left, double* right, int frames, const FrameValues* values,
                                            int stride) noexcept
{
    // With two channels the core's two chains keep the processor busy, and whole passes of up to `chunk` frames do
    // best: the front of each frame, then the core of each, then the back of each, every pass in frame order. Once
    // the two channels' sections agree and run no ramp, the passes take both side by side in vector lanes.
    constexpr int chunk = 64;
    double x[chunk][2];
    double gate[chunk];
    for (int start = 0; start < frames; start += chunk)
    {
        const int n = std::min (chunk, frames - start);
        const FrameValues* v = values + start * stride;
        int wholeStages = v[0].wholeStages;
        for (int i = 1; i < n * stride; ++i)
            wholeStages = std::max (wholeStages, v[i].wholeStages);
        const bool pairs = pairsReady (wholeStages);
        for (int i = 0; i < n; ++i)
        {
            x[i][0] = left[start + i];
            x[i][1] = right[start + i];
            gate[i] = pairs ? processFrontPair (x[i], v[i * stride]) : processFront<2> (x[i], v[i * stride]);
        }
        double root = sagGainRoot;
        for (int i = 0; i < n; ++i)
            root = pairs ? processCorePair (x[i], root, v[i * stride]) : processCore<2> (x[i], root, v[i * stride]);
        for (int i = 0; i < n; ++i)
        {
            if (pairs)
                processBackPair (x[i], gate[i], v[i * stride]);
            else
                processBack<2> (x[i], gate[i], v[i * stride]);
            left[start + i] = x[i][0];
            right[start + i] = x[i][1];
        }
    }
}

#if defined(__GNUC__)
bool KelvoAmp::pairsReady (int wholeStages) const noexcept
{
    const auto& l = channels[0];
    const auto& r = channels[1];
    // The whole stages run in pairs; the partial stage runs each channel on its own. A stage that does not run keeps
    // any ramp it was given, which must not hold the others back.
    for (std::size_t i = 0; i < (std::size_t) wholeStages; ++i)
        if (!sameAndSteady (l.stageStates[i].coupling, r.stageStates[i].coupling) ||
            !sameAndSteady (l.stageStates[i].lowPass, r.stageStates[i].lowPass))
            return false;
    return sameAndSteady (l.tiltBoost, r.tiltBoost) && sameAndSteady (l.tiltCut, r.tiltCut) &&
           sameAndSteady (l.lowCut1, r.lowCut1) && sameAndSteady (l.lowCut2, r.lowCut2) &&
           sameAndSteady (l.preMid, r.preMid) && sameAndSteady (l.bright, r.bright) &&
           sameAndSteady (l.bassEarly, r.bassEarly) && sameAndSteady (l.midEarly, r.midEarly) &&
           sameAndSteady (l.trebleEarly, r.trebleEarly) && sameAndSteady (l.bassLate, r.bassLate) &&
           sameAndSteady (l.midLate, r.midLate) && sameAndSteady (l.trebleLate, r.trebleLate) &&
           sameAndSteady (l.presence, r.presence) && sameAndSteady (l.dcBlocker, r.dcBlocker) &&
           sameAndSteady (l.lowBump, r.lowBump) && sameAndSteady (l.highLift, r.highLift) &&
           sameAndSteady (l.cabinetOnePole, r.cabinetOnePole) && sameAndSteady (l.cabinetBiquad1, r.cabinetBiquad1) &&
           sameAndSteady (l.cabinetBiquad2, r.cabinetBiquad2);
}

double KelvoAmp::processCorePair (double* io, double sagRoot, const FrameValues& v) noexcept
{
    auto& l = channels[0];
    auto& r = channels[1];
    const double h = v.hardness;
    const double b = v.bias;
    const double rest = v.stageRest;

    Pair x = Pair{ io[0], io[1] } * sagRoot;
    for (int i = 0; i < v.wholeStages; ++i)
    {
        auto& sl = l.stageStates[(size_t) i];
        auto& sr = r.stageStates[(size_t) i];
        const Pair y =
            clipRememberingPair (x * v.stageGains[(size_t) i] + b, h, sl.lastInput, sr.lastInput, sl.primed, sr.primed,
                                 clipperIntegrals[0][(size_t) i], clipperIntegrals[1][(size_t) i]) -
            rest;
        x = processPair (sl.lowPass, sr.lowPass, processPair (sl.coupling, sr.coupling, y));
        if (i == 0)
            x = passOrProcessPair (
                l.trebleEarly, r.trebleEarly,
                passOrProcessPair (l.midEarly, r.midEarly, passOrProcessPair (l.bassEarly, r.bassEarly, x)));
    }

    double xs[2] = { x[0], x[1] };
    processPartialStage<2> (xs, v);
    x = Pair{ xs[0], xs[1] };
    x = passOrProcessPair (l.presence, r.presence,
                           passOrProcessPair (l.trebleLate, r.trebleLate,
                                              passOrProcessPair (l.midLate, r.midLate,
                                                                 passOrProcessPair (l.bassLate, r.bassLate, x)))) *
        v.powerDriveGain;
    xs[0] = x[0];
    xs[1] = x[1];
    const double nextRoot = processDynamics<2> (xs, v);
    io[0] = xs[0];
    io[1] = xs[1];
    return nextRoot;
}

double KelvoAmp::processFrontPair (double* io, const FrameValues& v) noexcept
{
    auto& l = channels[0];
    auto& r = channels[1];
    Pair x = Pair{ io[0], io[1] } * v.inputGain;

    // The gate's side chain, as in processFront().
    {
        auto& hl = gateHighPassState[0];
        auto& hr = gateHighPassState[1];
        const Pair y = gateHighPass[2] * x + Pair{ hl[0], hr[0] };
        const Pair h0 = gateHighPass[3] * x - gateHighPass[0] * y + Pair{ hl[1], hr[1] };
        const Pair h1 = gateHighPass[4] * x - gateHighPass[1] * y;
        hl[0] = h0[0];
        hr[0] = h0[1];
        hl[1] = h1[0];
        hr[1] = h1[1];
        const Pair w = gateLowPass[1] * y + Pair{ gateLowPassState[0], gateLowPassState[1] };
        const Pair z = gateLowPass[2] * y - gateLowPass[0] * w;
        gateLowPassState[0] = z[0];
        gateLowPassState[1] = z[1];
        gateFollow (std::max (std::fabs (w[0]), std::fabs (w[1])));
    }

    x = passOrProcessPair (l.tiltCut, r.tiltCut, passOrProcessPair (l.tiltBoost, r.tiltBoost, x)) * v.boostGain;
    x = processPair (l.lowCut2, r.lowCut2, processPair (l.lowCut1, r.lowCut1, x));
    x = passOrProcessPair (l.bright, r.bright, passOrProcessPair (l.preMid, r.preMid, x));
    x = x * compressorGain (std::max (std::fabs (x[0]), std::fabs (x[1])));
    io[0] = x[0];
    io[1] = x[1];
    return gateEnabled ? gateGain : 1.0;
}

void KelvoAmp::processBackPair (double* io, double gate, const FrameValues& v) noexcept
{
    auto& l = channels[0];
    auto& r = channels[1];
    Pair x = clipRememberingPair (Pair{ io[0], io[1] }, 0.0, l.powerLastInput, r.powerLastInput, l.powerPrimed,
                                  r.powerPrimed, clipperIntegrals[0][4], clipperIntegrals[1][4]) -
             v.powerRest;
    x = processPair (l.dcBlocker, r.dcBlocker, x);
    x = passOrProcessPair (l.lowBump, r.lowBump, x);
    x = passOrProcessPair (l.highLift, r.highLift, x) * v.autoLevelGain;
    x = processPair (l.cabinetOnePole, r.cabinetOnePole, x);
    x = processPair (l.cabinetBiquad1, r.cabinetBiquad1, x);
    x = processPair (l.cabinetBiquad2, r.cabinetBiquad2, x) * v.outputGain * gate;
    io[0] = x[0];
    io[1] = x[1];
}
#else
// Without the compiler's vector extensions the channels run one after the other.
bool KelvoAmp::pairsReady (int) const noexcept
{
    return false;
}

double KelvoAmp::processCorePair (double* io, double sagRoot, const FrameValues& v) noexcept
{
    return processCore<2> (io, sagRoot, v);
}

double KelvoAmp::processFrontPair (double* io, const FrameValues& v) noexcept
{
    return processFront<2> (io, v);
}

void KelvoAmp::processBackPair (double* io, double gate, const FrameValues& v) noexcept
{
    processBack<2> (io, gate, v);
}
#endif

template <int count>
void KelvoAmp::processFrame (double& left, double& right) noexcept
{
    const FrameValues v = stepFrameValues();
    double x[2] = { left, right };
    const double gate = processFront<count> (x, v);
    processCore<count> (x, sagGainRoot, v);
    processBack<count> (x, gate, v);
    left = x[0];
    right = x[count - 1];
}

inline void KelvoAmp::gateFollow (double p) noexcept
{
    gateEnvelope =
        (p - gateEnvelope) * (p > gateEnvelope ? gateDetectorAttackCoeff : gateDetectorReleaseCoeff) + gateEnvelope;
    const double e = gateEnvelope;

    // Below the open level the closed gate expands downwards, 3 dB of gain per dB of level, to its floor.
    const auto closedGain = [this, e]
    {
        const double r = e / gateOpenLevel;
        return std::max (gateFloorGain, r * r * r);
    };

    double t = 1.0;
    switch (gateState)
    {
        case 0:
            if (e >= gateOpenLevel)
                gateState = 1;
            else
                t = closedGain();
            break;
        case 1:
            if (e < gateCloseLevel)
            {
                gateState = 2;
                gateHoldCounter = gateHoldSamples;
            }
            break;
        case 2:
            if (e >= gateCloseLevel)
                gateState = 1;
            else
            {
                const std::int32_t holdCount = gateHoldCounter;
                gateHoldCounter = holdCount - 1;
                if (holdCount <= 1)
                {
                    gateState = 0;
                    t = closedGain();
                }
            }
            break;
        default:
            break;
    }

    gateGain = (t - gateGain) * (t > gateGain ? gateAttackCoeff : gateReleaseCoeff) + gateGain;
}

inline double KelvoAmp::compressorGain (double p) noexcept
{
    const auto& k = cache;
    compEnvelope = (p - compEnvelope) * (p > compEnvelope ? compAttackCoeff : compReleaseCoeff) + compEnvelope;
    if (compEnvelope + 1e-9 <= k.safeLevel)
        return k.makeupGain;
    const double over = 20.0 * std::log10 (compEnvelope + 1e-9) - controls.compThresholdDb;
    const double reduction = over > 0.0 ? -over * (1.0 - 1.0 / controls.compRatio) : 0.0;
    return fastDbToGain (reduction + compMakeupDb);
}

template <int count>
double KelvoAmp::processFront (double* io, const FrameValues& v) noexcept
{
    // A local copy of the frame, which the compiler can keep in registers: stores to the engine's memories cannot
    // alias it.
    double x[2] = { io[0], count == 2 ? io[1] : 0.0 };
    const auto peak = peakOf<count>;
    Channel* ch[2] = { &channels[0], &channels[1] };

    // 2. Input gain.
    for (int c = 0; c < count; ++c)
        x[c] = x[c] * v.inputGain;

    // 3. Gate side chain: band-limited, peak of both channels, then the closed / open / holding state machine.
    {
        double w[2];
        for (int c = 0; c < count; ++c)
        {
            const double s = x[c];
            auto& hp = gateHighPassState[(size_t) c];
            const double y = gateHighPass[2] * s + hp[0];
            hp[0] = gateHighPass[3] * s - gateHighPass[0] * y + hp[1];
            hp[1] = gateHighPass[4] * s - gateHighPass[1] * y;

            double& z = gateLowPassState[(size_t) c];
            w[c] = gateLowPass[1] * y + z;
            z = gateLowPass[2] * y - gateLowPass[0] * w[c];
        }

        gateFollow (peak (w));
    }

    // 4. Pre-stage shaping. Each step runs on both channels before the next, so their independent filter chains
    // overlap in the processor.
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->tiltBoost, x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->tiltCut, x[c]) * v.boostGain;
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->lowCut1.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->lowCut2.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->preMid, x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->bright, x[c]);

    // 5. Compressor, one envelope for both channels. The sag's share of the gain follows in processCore().
    const double g = compressorGain (peak (x));
    for (int c = 0; c < count; ++c)
        x[c] = x[c] * g;

    io[0] = x[0];
    if constexpr (count == 2)
        io[1] = x[1];
    return gateEnabled ? gateGain : 1.0;
}

template <int count>
double KelvoAmp::processCore (double* io, double sagRoot, const FrameValues& v) noexcept
{
    double x[2] = { io[0], count == 2 ? io[1] : 0.0 }; // a local copy, kept in registers (see processFront)
    for (int c = 0; c < count; ++c)
        x[c] = x[c] * sagRoot;
    processStages<count> (x, 0, v.wholeStages, v);
    const double nextRoot = processCoreTail<count> (x, v);
    io[0] = x[0];
    if constexpr (count == 2)
        io[1] = x[1];
    // The next frame's share of the sag, handed straight back so that it need not make a round trip through memory.
    return nextRoot;
}

template <int count>
inline void KelvoAmp::processStages (double (&x)[2], int from, int to, const FrameValues& v) noexcept
{
    // 6. Preamp: whole stages from..to - 1; the early tone stack follows the first.
    Channel* ch[2] = { &channels[0], &channels[1] };
    const double h = v.hardness;
    const double b = v.bias;
    const double rest = v.stageRest;

    for (int i = from; i < to; ++i)
    {
        const double g = v.stageGains[(size_t) i];
        for (int c = 0; c < count; ++c)
        {
            auto& st = ch[c]->stageStates[(size_t) i];
            const double y =
                clipRemembering (x[c] * g + b, h, st.lastInput, st.primed, clipperIntegrals[(size_t) c][(size_t) i]) -
                rest;
            x[c] = st.lowPass.process (st.coupling.process (y));
        }
        if (i == 0)
            for (int c = 0; c < count; ++c)
                x[c] = passOrProcess (ch[c]->trebleEarly,
                                      passOrProcess (ch[c]->midEarly, passOrProcess (ch[c]->bassEarly, x[c])));
    }
}

template <int count>
inline double KelvoAmp::processCoreTail (double (&x)[2], const FrameValues& v) noexcept
{
    processPartialStage<count> (x, v);
    Channel* ch[2] = { &channels[0], &channels[1] };
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->presence,
                              passOrProcess (ch[c]->trebleLate,
                                             passOrProcess (ch[c]->midLate, passOrProcess (ch[c]->bassLate, x[c])))) *
               v.powerDriveGain;
    return processDynamics<count> (x, v);
}

template <int count>
inline void KelvoAmp::processPartialStage (double (&x)[2], const FrameValues& v) noexcept
{
    Channel* ch[2] = { &channels[0], &channels[1] };

    // The partial stage fades in with its weight; its dry path is half a sample late like the clipper's.
    if (v.partialIndex < 4)
    {
        const double h = v.hardness;
        const double b = v.bias;
        const double rest = v.stageRest;
        const auto n = (size_t) v.partialIndex;
        const double frac = v.partialWeight;
        for (int c = 0; c < count; ++c)
        {
            auto& st = ch[c]->stageStates[n];
            const double m = (st.lastDryInput + x[c]) / 2.0;
            st.lastDryInput = x[c];
            const double y = clipRemembering (x[c] * v.partialGain + b, h, st.lastInput, st.primed,
                                              clipperIntegrals[(size_t) c][n]) -
                             rest;
            const double o = st.lowPass.process (st.coupling.process (y));
            x[c] = frac * o + (1.0 - frac) * ((1.0 - frac) * x[c] + frac * m);
        }
    }
}

template <int count>
inline double KelvoAmp::processDynamics (double (&x)[2], const FrameValues& v) noexcept
{
    const auto peak = peakOf<count>;

    // 7. Sag and power compression follow the level leaving the preamp. Below the sag's knee, or with no depth,
    // the gains are exactly one and their exponentials are skipped.
    double nextRoot;
    {
        const double p = peak (x);
        sagEnvelope = (p - sagEnvelope) * (p > sagEnvelope ? sagAttackCoeff : sagReleaseCoeff) + sagEnvelope;
        if ((sagEnvelope <= 1.0 && std::isfinite (v.sag)) || (v.sag == 0.0 && std::isfinite (sagEnvelope)))
        {
            sagGain = 1.0;
            nextRoot = 1.0;
        }
        else
        {
            // The root is the gain of half the decibels: the same number as the square root of the gain, without a
            // square root on the sample-to-sample path.
            const double fall = 1.0 - exponential (-0.25 * std::max (sagEnvelope - 1.0, 0.0));
            sagGain = fastDbToGain (-12.0 * v.sag * fall);
            nextRoot = fastDbToGain (-6.0 * v.sag * fall);
        }
        sagGainRoot = nextRoot;

        powerCompEnvelope =
            (p - powerCompEnvelope) * (p > powerCompEnvelope ? powerCompAttackCoeff : powerCompReleaseCoeff) +
            powerCompEnvelope;
        if (v.powerCompression == 0.0 && !std::isnan (powerCompEnvelope))
            powerCompGain = 1.0;
        else
            powerCompGain = fastDbToGain (-6.0 * v.powerCompression * (1.0 - exponential (-powerCompEnvelope)));
    }

    // 8. The power amp's input; the power amp, post filters, cabinet and output follow in processBack().
    for (int c = 0; c < count; ++c)
        x[c] = x[c] * sagGain * powerCompGain + v.powerBias;

    return nextRoot;
}

template <int count>
void KelvoAmp::processBack (double* io, double gate, const FrameValues& v) noexcept
{
    double x[2] = { io[0], count == 2 ? io[1] : 0.0 }; // a local copy, kept in registers (see processFront)
    Channel* ch[2] = { &channels[0], &channels[1] };

    for (int c = 0; c < count; ++c)
        x[c] = clipRemembering (x[c], 0.0, ch[c]->powerLastInput, ch[c]->powerPrimed, clipperIntegrals[(size_t) c][4]) -
               v.powerRest;
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->dcBlocker.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->lowBump, x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = passOrProcess (ch[c]->highLift, x[c]) * v.autoLevelGain;
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetOnePole.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetBiquad1.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetBiquad2.process (x[c]) * v.outputGain * gate;
    io[0] = x[0];
    if constexpr (count == 2)
        io[1] = x[1];
}

} // namespace morvane
