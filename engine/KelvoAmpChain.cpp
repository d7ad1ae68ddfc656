#include "engine/EngineMath.h"
#include "engine/KelvoAmp.h"

#include <algorithm>
#include <cmath>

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
        const double atLast = memo.input == last && memo.hardness == h ? memo.value : clipIntegral (last, h);
        const double atInput = clipIntegral (u, h);
        out = (atInput - atLast) / d;
        memo.input = u;
        memo.hardness = h;
        memo.value = atInput;
    }
    else
        out = clipShape ((last + u) / 2.0, h);

    last = u;
    return out;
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
    // 1. Smoothed values.
    for (auto* s : smoothedValues())
        s->advance (smoothingCoeff);

    // 2. Input gain.
    double x0 = left * inputGain.current;
    double x1 = right * inputGain.current;

    // 3. Gate side chain: band-limited, peak of both channels, then the closed / open / holding state machine.
    {
        double w[2];
        const double in[2] = { x0, x1 };
        for (int c = 0; c < 2; ++c)
        {
            const double s = in[c];
            auto& hp = gateHighPassState[(size_t) c];
            const double y = gateHighPass[2] * s + hp[0];
            hp[0] = gateHighPass[3] * s - gateHighPass[0] * y + hp[1];
            hp[1] = gateHighPass[4] * s - gateHighPass[1] * y;

            double& z = gateLowPassState[(size_t) c];
            w[c] = gateLowPass[1] * y + z;
            z = gateLowPass[2] * y - gateLowPass[0] * w[c];
        }

        const double p = std::max (std::fabs (w[0]), std::fabs (w[1]));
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
                    const std::int32_t count = gateHoldCounter;
                    gateHoldCounter = count - 1;
                    if (count <= 1)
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

    auto& c0 = channels[0];
    auto& c1 = channels[1];

    // 4. Pre-stage shaping; the two channels are interleaved so their independent filter chains overlap.
    x0 = c0.tiltBoost.process (x0);
    x1 = c1.tiltBoost.process (x1);
    x0 = c0.tiltCut.process (x0) * boostGain.current;
    x1 = c1.tiltCut.process (x1) * boostGain.current;
    x0 = c0.lowCut1.process (x0);
    x1 = c1.lowCut1.process (x1);
    x0 = c0.lowCut2.process (x0);
    x1 = c1.lowCut2.process (x1);
    x0 = c0.preMid.process (x0);
    x1 = c1.preMid.process (x1);
    x0 = c0.bright.process (x0);
    x1 = c1.bright.process (x1);

    updateChainCache();
    const auto& k = cache;

    // 5. Compressor, one envelope for both channels.
    {
        const double p = std::max (std::fabs (x0), std::fabs (x1));
        compEnvelope = (p - compEnvelope) * (p > compEnvelope ? compAttackCoeff : compReleaseCoeff) + compEnvelope;
        double g = k.makeupGain;
        if (!(compEnvelope + 1e-9 <= k.safeLevel))
        {
            const double over = 20.0 * std::log10 (compEnvelope + 1e-9) - controls.compThresholdDb;
            const double reduction = over > 0.0 ? -over * (1.0 - 1.0 / controls.compRatio) : 0.0;
            g = std::pow (10.0, (reduction + compMakeupDb) / 20.0);
        }
        x0 = x0 * g;
        x1 = x1 * g;
    }

    // 6. Preamp: whole stages, the partial stage, the late tone stack and presence.
    const double h = stageHardness.current;
    const double b = stageBias.current;
    const double rest = k.stageRest;
    auto& memo0 = clipperIntegrals[0];
    auto& memo1 = clipperIntegrals[1];

    x0 = x0 * k.sagGainRoot;
    x1 = x1 * k.sagGainRoot;

    for (int i = 0; i < k.wholeStages; ++i)
    {
        auto& s0 = c0.stageStates[(size_t) i];
        auto& s1 = c1.stageStates[(size_t) i];
        const double g = k.stageGains[(size_t) i];
        const double y0 = clipRemembering (x0 * g + b, h, s0.lastInput, s0.primed, memo0[(size_t) i]) - rest;
        const double y1 = clipRemembering (x1 * g + b, h, s1.lastInput, s1.primed, memo1[(size_t) i]) - rest;
        x0 = s0.lowPass.process (s0.coupling.process (y0));
        x1 = s1.lowPass.process (s1.coupling.process (y1));
        if (i == 0)
        {
            x0 = c0.trebleEarly.process (c0.midEarly.process (c0.bassEarly.process (x0)));
            x1 = c1.trebleEarly.process (c1.midEarly.process (c1.bassEarly.process (x1)));
        }
    }

    // The partial stage fades in with its weight; its dry path is half a sample late like the clipper's.
    if (k.partialIndex < 4)
    {
        const auto n = (size_t) k.partialIndex;
        const double frac = k.partialWeight;
        auto& s0 = c0.stageStates[n];
        auto& s1 = c1.stageStates[n];
        const double m0 = (s0.lastDryInput + x0) / 2.0;
        const double m1 = (s1.lastDryInput + x1) / 2.0;
        s0.lastDryInput = x0;
        s1.lastDryInput = x1;
        const double y0 = clipRemembering (x0 * k.partialGain + b, h, s0.lastInput, s0.primed, memo0[n]) - rest;
        const double y1 = clipRemembering (x1 * k.partialGain + b, h, s1.lastInput, s1.primed, memo1[n]) - rest;
        const double o0 = s0.lowPass.process (s0.coupling.process (y0));
        const double o1 = s1.lowPass.process (s1.coupling.process (y1));
        x0 = frac * o0 + (1.0 - frac) * ((1.0 - frac) * x0 + frac * m0);
        x1 = frac * o1 + (1.0 - frac) * ((1.0 - frac) * x1 + frac * m1);
    }

    x0 = c0.presence.process (c0.trebleLate.process (c0.midLate.process (c0.bassLate.process (x0))));
    x1 = c1.presence.process (c1.trebleLate.process (c1.midLate.process (c1.bassLate.process (x1))));
    x0 = x0 * powerDriveGain.current;
    x1 = x1 * powerDriveGain.current;

    // 7. Sag and power compression follow the level leaving the preamp. Below the sag's knee, or with no depth,
    // the gains are exactly one and their exponentials are skipped.
    {
        const double p = std::max (std::fabs (x0), std::fabs (x1));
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

    const double gate = gateEnabled ? gateGain : 1.0;
    const double powerRest = k.powerRest;

    // 8. Power amp, post filters, cabinet and output.
    {
        const double dynamics = sagGain;
        const double u0 = x0 * dynamics * powerCompGain + powerBias.current;
        const double u1 = x1 * dynamics * powerCompGain + powerBias.current;
        double y0 = clipRemembering (u0, 0.0, c0.powerLastInput, c0.powerPrimed, memo0[4]) - powerRest;
        double y1 = clipRemembering (u1, 0.0, c1.powerLastInput, c1.powerPrimed, memo1[4]) - powerRest;
        y0 = c0.dcBlocker.process (y0);
        y1 = c1.dcBlocker.process (y1);
        y0 = c0.lowBump.process (y0);
        y1 = c1.lowBump.process (y1);
        y0 = c0.highLift.process (y0) * autoLevelGain.current;
        y1 = c1.highLift.process (y1) * autoLevelGain.current;
        y0 = c0.cabinetOnePole.process (y0);
        y1 = c1.cabinetOnePole.process (y1);
        y0 = c0.cabinetBiquad1.process (y0);
        y1 = c1.cabinetBiquad1.process (y1);
        y0 = c0.cabinetBiquad2.process (y0);
        y1 = c1.cabinetBiquad2.process (y1);
        left = y0 * outputGain.current * gate;
        right = y1 * outputGain.current * gate;
    }
}

} // namespace morvane
