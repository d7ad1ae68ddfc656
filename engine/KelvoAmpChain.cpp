#include "engine/EngineMath.h"
#include "engine/FastMath.h"
#include "engine/KelvoAmp.h"

#include <algorithm>
#include <cmath>

namespace morvane
{

namespace
{

using fastmath::Pair;

/** The clipper's antiderivative h Q(v) + (1 - h) ln cosh(v) for both channels at once; lane for lane the same bits
    as clipIntegral(). */
inline Pair clipIntegralPair (Pair v, double h) noexcept
{
    const Pair a = fastmath::abs (v);
    const Pair q =
        fastmath::select (a <= fastmath::splat (1.0), v * v / fastmath::splat (2.0), a - fastmath::splat (0.5));
    return fastmath::splat (h) * q + fastmath::splat (1.0 - h) * fastmath::logCosh (v);
}

/** One clipper's memory: its last input, whether it has run since reset, and the antiderivative at that input. */
template <typename Memo>
struct ClipperRef
{
    double& last;
    bool& primed;
    Memo& memo;
};

/** The anti-aliased clipper of both channels at once, as clipAntiAliased() on each: the first sample after a reset
    and two inputs within 1e-6 of each other are evaluated directly, the rest from the antiderivative. Only the
    antiderivative at the new input is computed; the one at the last input is remembered. */
template <typename Memo>
inline Pair clipPair (Pair u, double h, ClipperRef<Memo> c0, ClipperRef<Memo> c1) noexcept
{
    const Pair last{ c0.last, c1.last };
    const Pair d = u - last;
    const Pair atInput = clipIntegralPair (u, h);
    Pair out = (atInput - Pair{ c0.memo.value, c1.memo.value }) / d;

    const auto remembered = [h] (const ClipperRef<Memo>& c) { return c.memo.input == c.last && c.memo.hardness == h; };
    const bool steady = c0.primed && c1.primed && std::fabs (d[0]) > 1e-6 && std::fabs (d[1]) > 1e-6 &&
                        remembered (c0) && remembered (c1);
    if (!steady)
    {
        const Pair atLast = clipIntegralPair (last, h);
        ClipperRef<Memo> lanes[2] = { c0, c1 };
        for (int i = 0; i < 2; ++i)
        {
            auto& c = lanes[i];
            if (!c.primed)
            {
                c.primed = true;
                out[i] = clipShape (u[i], h);
            }
            else if (std::fabs (d[i]) > 1e-6)
                out[i] = (atInput[i] - (remembered (c) ? c.memo.value : atLast[i])) / d[i];
            else
                out[i] = clipShape ((last[i] + u[i]) / 2.0, h);
        }
    }

    c0.last = u[0];
    c1.last = u[1];
    c0.memo = { u[0], h, atInput[0] };
    c1.memo = { u[1], h, atInput[1] };
    return out;
}

/** The same for one channel, on lane 0. */
template <typename Memo>
inline double clipSingle (double u, double h, ClipperRef<Memo> c) noexcept
{
    double spareLast = c.last;
    bool sparePrimed = c.primed;
    Memo spareMemo = c.memo;
    return clipPair (fastmath::splat (u), h, c, ClipperRef<Memo>{ spareLast, sparePrimed, spareMemo })[0];
}

/** Clips v[0] (and v[1] with two channels) in place on the given memories. */
template <int count, typename Memo>
inline void clipChannels (double (&v)[2], double h, ClipperRef<Memo> c0, ClipperRef<Memo> c1) noexcept
{
    if constexpr (count == 2)
    {
        const Pair y = clipPair (Pair{ v[0], v[1] }, h, c0, c1);
        v[0] = y[0];
        v[1] = y[1];
    }
    else
        v[0] = clipSingle (v[0], h, c0);
}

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

        double stepDb = 0.0;
        double firstDb = 0.0;
        const double s = std::min (4.0, std::max (1.0, stageCount));
        if (s > 1.0001)
        {
            const double t = std::clamp (stageGainTilt.current, -1.0, 1.0);
            stepDb = 24.0 * t / (s - 1.0);
            firstDb = -12.0 * t;
        }

        auto& g = k.stageGains;
        g[0] = std::pow (10.0, (stageBaseGainDb.current + firstDb) / 20.0);
        const double ratio = std::pow (10.0, stepDb / 20.0);
        for (int i = 1; i < 4; ++i)
            g[(size_t) i] = g[0] * std::pow (ratio, i);
        k.partialGain = nFloor < 4 ? std::pow (g[(size_t) n], k.partialWeight) : 1.0;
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
        k.powerRest = std::tanh (powerBias.current);
    }

    if (!(compMakeupDb == k.makeupKey))
    {
        k.makeupKey = compMakeupDb;
        k.makeupGain = std::pow (10.0, (0.0 + compMakeupDb) / 20.0);
    }

    if (!(controls.compThresholdDb == k.thresholdKey))
    {
        // Below this level 20 log10(level) lies clearly under the threshold, so the reduction is exactly zero.
        k.thresholdKey = controls.compThresholdDb;
        k.safeLevel = std::pow (10.0, controls.compThresholdDb / 20.0) * (1.0 - 1e-9);
    }

    if (!(sagGain == k.sagGainKey))
    {
        k.sagGainKey = sagGain;
        k.sagGainRoot = std::sqrt (sagGain);
    }
}

void KelvoAmp::process (double& left, double& right) noexcept KELVO_NONBLOCKING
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
    processFrame<2> (left, right);
}

void KelvoAmp::processMono (double& sample) noexcept KELVO_NONBLOCKING
{
    double unused = sample;
    processFrame<1> (sample, unused);
    rightChannelStale = true;
}

template <int count>
void KelvoAmp::processFrame (double& left, double& right) noexcept
{
    // With one channel the right one would repeat the left exactly, so it is skipped; every detector then sees
    // max(|left|, |left|) = |left|, as it would.
    const auto peak = [] (const double* v)
    { return count == 2 ? std::max (std::fabs (v[0]), std::fabs (v[1])) : std::fabs (v[0]); };
    Channel* ch[2] = { &channels[0], &channels[1] };

    // 1. Smoothed values.
    for (auto* s : smoothedValues())
        s->advance (smoothingCoeff);

    // 2. Input gain.
    double x[2] = { left * inputGain.current, right * inputGain.current };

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

        const double p = peak (w);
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

    // 4. Pre-stage shaping. Each step runs on both channels before the next, so their independent filter chains
    // overlap in the processor.
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->tiltBoost.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->tiltCut.process (x[c]) * boostGain.current;
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->lowCut1.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->lowCut2.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->preMid.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->bright.process (x[c]);

    updateChainCache();
    const auto& k = cache;

    // 5. Compressor, one envelope for both channels.
    {
        const double p = peak (x);
        compEnvelope = (p - compEnvelope) * (p > compEnvelope ? compAttackCoeff : compReleaseCoeff) + compEnvelope;
        double g = k.makeupGain;
        if (!(compEnvelope + 1e-9 <= k.safeLevel))
        {
            const double over = 20.0 * std::log10 (compEnvelope + 1e-9) - controls.compThresholdDb;
            const double reduction = over > 0.0 ? -over * (1.0 - 1.0 / controls.compRatio) : 0.0;
            g = std::pow (10.0, (reduction + compMakeupDb) / 20.0);
        }
        for (int c = 0; c < count; ++c)
            x[c] = x[c] * g * k.sagGainRoot;
    }

    // 6. Preamp: whole stages, the partial stage, the late tone stack and presence.
    const double h = stageHardness.current;
    const double b = stageBias.current;
    const double rest = k.stageRest;

    const auto stageMemory = [this, &ch] (int c, std::size_t i)
    {
        auto& st = ch[c]->stageStates[i];
        return ClipperRef<ClipperIntegral>{ st.lastInput, st.primed, clipperIntegrals[(size_t) c][i] };
    };

    for (int i = 0; i < k.wholeStages; ++i)
    {
        const double g = k.stageGains[(size_t) i];
        double y[2] = { x[0] * g + b, x[1] * g + b };
        clipChannels<count> (y, h, stageMemory (0, (size_t) i), stageMemory (1, (size_t) i));
        for (int c = 0; c < count; ++c)
        {
            auto& st = ch[c]->stageStates[(size_t) i];
            x[c] = st.lowPass.process (st.coupling.process (y[c] - rest));
        }
        if (i == 0)
            for (int c = 0; c < count; ++c)
                x[c] = ch[c]->trebleEarly.process (ch[c]->midEarly.process (ch[c]->bassEarly.process (x[c])));
    }

    // The partial stage fades in with its weight; its dry path is half a sample late like the clipper's.
    if (k.partialIndex < 4)
    {
        const auto n = (size_t) k.partialIndex;
        const double frac = k.partialWeight;
        double y[2] = { x[0] * k.partialGain + b, x[1] * k.partialGain + b };
        clipChannels<count> (y, h, stageMemory (0, n), stageMemory (1, n));
        for (int c = 0; c < count; ++c)
        {
            auto& st = ch[c]->stageStates[n];
            const double m = (st.lastDryInput + x[c]) / 2.0;
            st.lastDryInput = x[c];
            const double o = st.lowPass.process (st.coupling.process (y[c] - rest));
            x[c] = frac * o + (1.0 - frac) * ((1.0 - frac) * x[c] + frac * m);
        }
    }

    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->presence.process (
                   ch[c]->trebleLate.process (ch[c]->midLate.process (ch[c]->bassLate.process (x[c])))) *
               powerDriveGain.current;

    // 7. Sag and power compression follow the level leaving the preamp. Below the sag's knee, or with no depth,
    // the gains are exactly one and their exponentials are skipped.
    {
        const double p = peak (x);
        sagEnvelope = (p - sagEnvelope) * (p > sagEnvelope ? sagAttackCoeff : sagReleaseCoeff) + sagEnvelope;
        if ((sagEnvelope <= 1.0 && std::isfinite (sag.current)) || (sag.current == 0.0 && std::isfinite (sagEnvelope)))
            sagGain = 1.0;
        else
            sagGain = std::pow (10.0, -12.0 * sag.current *
                                          (1.0 - std::exp (-0.25 * std::max (sagEnvelope - 1.0, 0.0))) / 20.0);

        powerCompEnvelope =
            (p - powerCompEnvelope) * (p > powerCompEnvelope ? powerCompAttackCoeff : powerCompReleaseCoeff) +
            powerCompEnvelope;
        if (powerCompression.current == 0.0 && !std::isnan (powerCompEnvelope))
            powerCompGain = 1.0;
        else
            powerCompGain =
                std::pow (10.0, -6.0 * powerCompression.current * (1.0 - std::exp (-powerCompEnvelope)) / 20.0);
    }

    // 8. Power amp, post filters, cabinet and output.
    const double gate = gateEnabled ? gateGain : 1.0;
    {
        double u[2] = { x[0] * sagGain * powerCompGain + powerBias.current,
                        x[1] * sagGain * powerCompGain + powerBias.current };
        clipChannels<count> (
            u, 0.0, ClipperRef<ClipperIntegral>{ ch[0]->powerLastInput, ch[0]->powerPrimed, clipperIntegrals[0][4] },
            ClipperRef<ClipperIntegral>{ ch[1]->powerLastInput, ch[1]->powerPrimed, clipperIntegrals[1][4] });
        for (int c = 0; c < count; ++c)
            x[c] = u[c] - k.powerRest;
    }
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->dcBlocker.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->lowBump.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->highLift.process (x[c]) * autoLevelGain.current;
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetOnePole.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetBiquad1.process (x[c]);
    for (int c = 0; c < count; ++c)
        x[c] = ch[c]->cabinetBiquad2.process (x[c]) * outputGain.current * gate;

    left = x[0];
    right = x[count - 1];
}

} // namespace morvane
