/*
 * Holds the clipping law shared by the preamp stages and the power amp, and its
 * antiderivative-based anti-aliasing, along with the engine's setup, rate change, reset and state
 * checks. The constructor designs the gate from the last-gate copies at 48 kHz and picks the
 * default code path. setSampleRate derives every rate-dependent coefficient and redesigns the
 * gate, then snaps all derived values through apply(true, nullptr), then calls reset() to clear
 * every memory. An owner can watch hasFiniteState and hasSaneState and call reset() when either
 * turns false.
 */
#include "engine/KelvoAmp.h"

#include "engine/Decibels.h"
#include "engine/EngineMath.h"
#include "engine/FilterDesigns.h"

#include <cmath>

namespace morvane
{

//==============================================================================
double clipShape (double v, double hardness) noexcept
{
    // Hardness blends a hard clamp with tanh; for example v = 2 and h = 0.3 give 0.3 * 1 + 0.7 *
    // tanh(2), about 0.975.
    return hardness * std::clamp (v, -1.0, 1.0) + (1.0 - hardness) * hyperbolicTangent (v);
}

double logCosh (double v) noexcept
{
    return logCoshOfMagnitude (std::fabs (v));
}

double hardClipIntegral (double v) noexcept
{
    return clipIntegralParts (v).hard;
}

double clipIntegral (double v, double hardness) noexcept
{
    return clipIntegralParts (v).at (hardness);
}

double clipAntiAliased (double u, double hardness, double& last, bool& primed) noexcept
{
    // Right after a reset there is no previous input to take a difference quotient against, so the
    // shape is evaluated directly and the input is stored.
    if (!primed)
    {
        last = u;
        primed = true;
        return clipShape (u, hardness);
    }

    const double d = u - last;
    // When the two inputs nearly coincide, the quotient of antiderivative differences loses
    // precision to cancellation, so the shape at their midpoint is used instead, which is the
    // quotient's limit.
    const double out = std::fabs (d) > 1e-6
                           ? clipQuotient (clipIntegralParts (u), hardness, clipIntegral (last, hardness), d)
                           : clipShape ((last + u) / 2.0, hardness);
    // The next call takes its difference against this input.
    last = u;
    return out;
}

//==============================================================================
KelvoAmp::Channel::Channel()
    : stageStates (4)
{
}

KelvoAmp::KelvoAmp()
    : channels (2)
{
    // The gate's fixed filters and constants start at their 48 kHz values, from the last-gate copies.
    computeGateFilters();
    computeGateConstants();
    setCodePath (defaultCodePath());
}

void KelvoAmp::computeGateFilters() noexcept
{
    using designs::pi;
    // Reads gateSampleRate rather than sampleRate, so the constructor can design the gate before
    // any rate is set.
    const double fs = gateSampleRate;

    // Side-chain band limits: a Butterworth high-pass at 80 Hz and a one-pole low-pass at 5 kHz.
    {
        // The clamp keeps the corner below Nyquist even at very low rates.
        const double fc = std::min (0.49 * fs, 80.0);
        const double w0 = 2.0 * pi * fc / fs;
        const double alpha = std::sin (w0) / std::sqrt (2.0);
        const double a0 = 1.0 + alpha;
        const double c = std::cos (w0);
        const double b0 = (1.0 + c) / (2.0 * a0);
        // Stored in BiquadSection order (a1, a2, b0, b1, b2), with b1 = -2 b0 and b2 = b0 for a
        // high-pass with Q = 1/sqrt(2).
        gateHighPass = { -2.0 * c / a0, (1.0 - alpha) / a0, b0, -(1.0 + c) / a0, b0 };
    }
    {
        const double fc = std::min (0.49 * fs, 5000.0);
        const double g = std::tan (pi * fc / fs);
        const double b = g / (1.0 + g);
        // A bilinear one-pole low-pass stored as (a1, b0, b1), with equal numerator taps.
        gateLowPass = { (g - 1.0) / (g + 1.0), b, b };
    }

    gateDetectorAttackCoeff = onePoleCoeff (0.0002, fs);
    gateDetectorReleaseCoeff = onePoleCoeff (0.025, fs);
    gateAttackCoeff = onePoleCoeff (0.0002, fs);
}

void KelvoAmp::computeGateConstants() noexcept
{
    const double fs = gateSampleRate;
    const double thr = lastGateThresholdDb;
    const double rel = lastGateReleaseMs;

    gateOpenLevel = dbToGain (thr);
    // Closing 5 dB under the open level gives hysteresis: a threshold of -60 dB opens at 0.001 and
    // closes below about 0.00056.
    gateCloseLevel = dbToGain (thr - 5.0);
    // A release of 50 ms at 48 kHz gives 1 - exp(-1/2400), about 4.2e-4; a release of zero or less
    // gives a coefficient of 1, so the gain falls at once.
    gateReleaseCoeff = rel > 0.0 ? 1.0 - std::exp (-1.0 / (rel * 0.001 * fs)) : 1.0;
    // A hold of 20 ms at 48 kHz is 960 samples; a negative hold counts as zero.
    gateHoldSamples = truncateToInt32 (std::max (0.0, lastGateHoldMs) * 0.001 * fs);
    // A range of 80 dB leaves a floor gain of 1e-4.
    gateFloorGain = lastGateRangeDb < 0.0 ? 1.0 : dbToGain (-lastGateRangeDb);
}

void KelvoAmp::setSampleRate (double newSampleRate)
{
    // A rate the engine cannot run at leaves it as it was, still working at its previous rate.
    if (!(newSampleRate > 0.0) || !std::isfinite (newSampleRate))
        return;

    const double fs = newSampleRate;
    sampleRate = fs;
    smoothingCoeff = onePoleCoeff (0.010, fs);
    sagAttackCoeff = onePoleCoeff (0.005, fs);
    powerCompAttackCoeff = onePoleCoeff (0.050, fs);
    powerCompReleaseCoeff = onePoleCoeff (0.300, fs);

    // 5 Hz DC blocker after the power amp; fixed, never ramped.
    {
        const double fc = std::min (0.49 * fs, 5.0);
        const double g = std::tan (designs::pi * fc / fs);
        for (auto& ch : channels)
        {
            // Written straight into coeffs, with remaining set to 0 to cancel any ramp, so the
            // blocker takes the new rate at once.
            ch.dcBlocker.coeffs = { (g - 1.0) / (g + 1.0), 1.0 / (1.0 + g), -1.0 / (1.0 + g) };
            ch.dcBlocker.remaining = 0;
        }
    }

    gateSampleRate = fs;
    computeGateFilters();
    computeGateConstants();
    gateHighPassState = {};
    gateLowPassState = {};
    gateEnvelope = 0.0;
    gateGain = 0.0;
    gateHoldCounter = 0;
    gateState = 0;

    // 5 ms of ramp, which is 240 samples at 48 kHz.
    rampSamples = truncateToInt32 (0.005 * fs);
    controlsApplied = false;
    // With controlsApplied false, a snapping apply with no previous controls recomputes everything
    // for the new rate instead of ramping from designs made for the old one.
    apply (true, nullptr);
    // This runs after apply so that the smoothed values snap to the targets apply has just set.
    reset();
}

void KelvoAmp::reset() noexcept
{
    for (auto& ch : channels)
    {
        for (auto* s : { &ch.tiltCut, &ch.tiltBoost, &ch.lowCut1, &ch.lowCut2, &ch.bright, &ch.presence, &ch.dcBlocker,
                         &ch.highLift, &ch.cabinetOnePole })
            s->z = 0.0;
        for (auto* s : { &ch.preMid, &ch.bassEarly, &ch.midEarly, &ch.trebleEarly, &ch.bassLate, &ch.midLate,
                         &ch.trebleLate, &ch.lowBump, &ch.cabinetBiquad1, &ch.cabinetBiquad2 })
            s->z1 = s->z2 = 0.0;
        for (auto& st : ch.stageStates)
        {
            st.primed = false;
            st.coupling.z = 0.0;
            st.lowPass.z = 0.0;
            st.lastDryInput = 0.0;
        }
        ch.powerPrimed = false;
    }
    // Every cached input goes back to NaN, which never matches, so no antiderivative from before
    // the reset is reused.
    clipperIntegrals = {};

    gateHighPassState = {};
    gateLowPassState = {};
    gateEnvelope = 0.0;
    gateGain = 0.0;
    gateHoldCounter = 0;
    gateState = 0;

    compEnvelope = 0.0;
    sagEnvelope = 0.0;
    sagGain = 1.0;
    sagGainRoot = 1.0;
    powerCompEnvelope = 0.0;
    powerCompGain = 1.0;

    for (auto* s : smoothedValues())
        s->current = s->target;
}

bool KelvoAmp::hasFiniteState() const noexcept
{
    // Summing keeps this branch-free; any NaN or infinity makes the sum non-finite.
    double sum = gateEnvelope + gateGain + compEnvelope + sagEnvelope + sagGain + sagGainRoot + powerCompEnvelope +
                 powerCompGain;
    for (int c = 0; c < 2; ++c)
        sum += gateHighPassState[(size_t) c][0] + gateHighPassState[(size_t) c][1] + gateLowPassState[(size_t) c];

    for (const auto& ch : channels)
    {
        for (const auto* s : { &ch.tiltCut, &ch.tiltBoost, &ch.lowCut1, &ch.lowCut2, &ch.bright, &ch.presence,
                               &ch.dcBlocker, &ch.highLift, &ch.cabinetOnePole })
            sum += s->z;
        for (const auto* s : { &ch.preMid, &ch.bassEarly, &ch.midEarly, &ch.trebleEarly, &ch.bassLate, &ch.midLate,
                               &ch.trebleLate, &ch.lowBump, &ch.cabinetBiquad1, &ch.cabinetBiquad2 })
            sum += s->z1 + s->z2;
        for (const auto& st : ch.stageStates)
            sum += st.coupling.z + st.lowPass.z + st.lastDryInput + (st.primed ? st.lastInput : 0.0);
        sum += ch.powerPrimed ? ch.powerLastInput : 0.0;
    }
    return std::isfinite (sum);
}

bool KelvoAmp::hasSaneState() const noexcept
{
    // Only the detectors in front of the stages can be driven so far: the stages clip whatever they are given, so the
    // sag and power-compression detectors after them follow a few units at most, and the auto-level gain follows
    // the controls alone. The comparisons are false for a NaN as well.
    return gateEnvelope <= saneGateLevel && compEnvelope <= saneCompressorLevel && hasFiniteState();
}

} // namespace morvane
