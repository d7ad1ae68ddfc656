#include "engine/Decibels.h"
#include "engine/EngineMath.h"
#include "engine/FilterDesigns.h"
#include "engine/KelvoAmp.h"
#include "engine/StageOffsets.h"

#include <algorithm>
#include <cmath>

namespace morvane
{

namespace
{

/** A NaN on either side never compares equal, so it always counts as a change. */
bool differs (double a, double b) noexcept
{
    return !(a == b);
}

/** Time in milliseconds to a one-pole coefficient, with the 0.01 ms floor. */
double msCoeff (double ms, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (std::max (0.01, ms) * 0.001 * fs));
}

/** The stage count split into whole stages and the weight of the partial one, with the stage offsets of a tilt. */
struct StageLayout
{
    double s;             ///< stage count limited to 1..4
    int n;                ///< whole stages, 1..4
    double frac;          ///< weight of the partial stage n, 0 when n is 4
    StageOffsets offsets; ///< where each stage sits about the shared base gain

    StageLayout (double stages, double stageTilt) noexcept
        : s (std::clamp (stages, 1.0, 4.0))
        , n (wholeStages (s))
        , frac (n < 4 ? s - n : 0.0)
        , offsets (stages, stageTilt)
    {
    }

    /** Offset of stage k in dB. */
    double offsetDb (int k) const noexcept { return offsets.offsetDb (k); }
};

/** The level the compressor's makeup and the auto-level simulation refer to, a steady 0.25. */
constexpr double referenceLevel = 0.25;

/** The reference level in decibels, 20 log10 0.25 (about -12.04 dB). */
const double referenceLevelDb = 20.0 * std::log10 (referenceLevel);

template <typename Section, typename Coeffs>
void writeBoth (std::vector<KelvoAmp::Channel>& channels, Section KelvoAmp::Channel::*section, const Coeffs& c,
                std::int32_t ramp) noexcept
{
    for (auto& ch : channels)
        (ch.*section).write (c, ramp);
}

} // namespace

//==============================================================================
double KelvoAmp::stageGainDb (double totalDb, double stages, double tilt) noexcept
{
    const StageLayout layout (stages, tilt);
    const int n = layout.n;
    const double frac = layout.frac;

    double sumWhole = 0.0;
    for (int k = 0; k < n; ++k)
        sumWhole += layout.offsetDb (k);

    if (frac <= 0.0)
        return (totalDb - sumWhole) / n;

    // The partial stage runs as the blend (1 - frac) x + frac y with y at frac (base + off(n)) dB: solve the
    // whole preamp's small-signal gain for the shared base by 60 steps of bisection. Once a step leaves both ends
    // where they were (the two are a last place apart, or equal), every later step would too: it computes the same
    // midpoint and decides the same way. So the steps stop there, usually some fifteen early, with the same result.
    const double partialOffset = layout.offsetDb (n);
    const double d = totalDb - sumWhole;
    double lo = std::min (d / (n + 1), d / n) - 12.0;
    double hi = std::max (d / (n + 1), d / n) + 12.0;
    for (int i = 0; i < 60; ++i)
    {
        const double mid = (lo + hi) / 2.0;
        const double partialGain = dbToGain (frac * (mid + partialOffset));
        const double total = n * mid + sumWhole + 20.0 * std::log10 ((1.0 - frac) + frac * partialGain);
        if (totalDb > total ? lo == mid : hi == mid)
            break;
        if (totalDb > total)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

double KelvoAmp::autoLevelTarget (double stageBaseDb) const noexcept
{
    // Follows a reference level through the stages and the power amp, ignoring filters and dynamics, and
    // returns the gain that brings the result back to that level.
    const StageLayout layout (controls.stages, controls.stageGainTilt);
    const double h = std::clamp (controls.stageHardness, 0.0, 1.0);
    const auto shape = [h] (double v) { return (1.0 - h) * std::tanh (v) + h * std::clamp (v, -1.0, 1.0); };

    double x = referenceLevel * dbToGain (controls.boostDb);
    for (int k = 0; k < layout.n; ++k)
        x = shape (x * dbToGain (stageBaseDb + layout.offsetDb (k)));

    if (layout.n < 4)
    {
        const double frac = layout.s - layout.n;
        const double y = shape (x * dbToGain (frac * (stageBaseDb + layout.offsetDb (layout.n))));
        x = (1.0 - frac) * x + frac * y;
    }

    x = std::tanh (x * dbToGain (controls.powerDriveDb));
    return referenceLevel / std::max (1e-6, x);
}

//==============================================================================
void KelvoAmp::apply (bool snap, const KelvoAmpControls* previous) noexcept KELVO_NONBLOCKING
{
    const KelvoAmpControls& c = controls;
    const double fs = sampleRate;
    const std::int32_t ramp = snap ? 0 : rampSamples;

    inputGain.target = dbToGain (c.inputDb);
    boostGain.target = dbToGain (c.boostDb);
    stages.target = std::clamp (c.stages, 1.0, 4.0);
    stageGainTilt.target = std::clamp (c.stageGainTilt, -1.0, 1.0);
    stageBaseGainDb.target = stageGainDb (c.preampGainDb, c.stages, c.stageGainTilt);
    stageHardness.target = std::clamp (c.stageHardness, 0.0, 1.0);
    stageBias.target = std::clamp (c.stageBias, 0.0, 1.0);
    sag.target = std::max (c.sag, 0.0);
    powerDriveGain.target = dbToGain (c.powerDriveDb);
    powerBias.target = std::clamp (c.powerBias, 0.0, 1.0);
    powerCompression.target = std::clamp (c.powerCompression, 0.0, 1.0);
    outputGain.target = dbToGain (c.outputDb);
    // The level simulation needs the same base gain: the stage count it would pass is the limited one, which
    // lays the stages out the same way, so the bisection's result is reused rather than run twice.
    autoLevelGain.target = c.autoLevel ? autoLevelTarget (stageBaseGainDb.target) : 1.0;

    // The makeup is the reduction a steady signal at the reference level would receive.
    compReleaseCoeff = msCoeff (c.compReleaseMs, fs);
    compMakeupDb = (1.0 - 1.0 / std::max (1.0, c.compRatio)) * std::max (0.0, referenceLevelDb - c.compThresholdDb);
    sagReleaseCoeff = msCoeff (c.sagRecoveryMs, fs);
    compAttackCoeff = msCoeff (c.compAttackMs, fs);

    gateEnabled = c.gateThresholdDb > -100.0;
    if (differs (c.gateThresholdDb, lastGateThresholdDb) || differs (c.gateReleaseMs, lastGateReleaseMs) ||
        differs (c.gateHoldMs, lastGateHoldMs) || differs (c.gateRangeDb, lastGateRangeDb))
    {
        lastGateThresholdDb = c.gateThresholdDb;
        lastGateReleaseMs = c.gateReleaseMs;
        lastGateHoldMs = c.gateHoldMs;
        lastGateRangeDb = c.gateRangeDb;
        computeGateConstants();
    }

    designFilters (ramp, snap ? nullptr : previous);

    if (snap)
        for (auto* s : smoothedValues())
            s->current = s->target;

    controlsApplied = true;
}

void KelvoAmp::designFilters (std::int32_t ramp, const KelvoAmpControls* previous) noexcept
{
    using namespace designs;
    using Ch = KelvoAmp::Channel;
    const KelvoAmpControls& c = controls;
    const KelvoAmpControls* p = previous;
    const double fs = sampleRate;

    // G1 tilt: a shelf and the same pole-zero pair at unity high-frequency gain, together -x/2 dB at DC and
    // +x/2 dB at high frequencies about 1 kHz.
    if (!p || differs (c.tiltDb, p->tiltDb))
    {
        const auto boost = shelf (1000.0, c.tiltDb / 2.0, fs);
        const double g = dbToRootGain (c.tiltDb);
        const FirstOrderSection::Coeffs cut{ boost[0], boost[1] / g, boost[2] / g };
        writeBoth (channels, &Ch::tiltBoost, boost, ramp);
        writeBoth (channels, &Ch::tiltCut, cut, ramp);
    }

    // G2 low cut: two shelves with the pole at lowCutHz sharing lowCutDb by the slope.
    if (!p || differs (c.lowCutHz, p->lowCutHz) || differs (c.lowCutDb, p->lowCutDb) ||
        differs (c.lowCutSlope, p->lowCutSlope))
    {
        const double k = std::clamp ((c.lowCutSlope - 6.0) / 6.0, 0.0, 1.0);
        const double g1 = (1.0 - k / 2.0) * c.lowCutDb;
        const double g2 = (k / 2.0) * c.lowCutDb;
        const double pole = twoPi * clampFrequency (c.lowCutHz, fs);
        const auto section = [&] (double db)
        { return poleZero (1.0, twoPi * clampFrequency (c.lowCutHz * dbToGain (db), fs), pole, fs); };
        writeBoth (channels, &Ch::lowCut1, section (g1), ramp);
        writeBoth (channels, &Ch::lowCut2, section (g2), ramp);
    }

    // G3 pre-stage mid.
    if (!p || differs (c.preMidHz, p->preMidHz) || differs (c.preMidDb, p->preMidDb) ||
        differs (c.preMidOctaves, p->preMidOctaves))
        writeBoth (channels, &Ch::preMid, peak (c.preMidHz, c.preMidDb, std::max (0.05, c.preMidOctaves), fs), ramp);

    // G4 bright cap.
    if (!p || differs (c.brightHz, p->brightHz) || differs (c.brightDb, p->brightDb))
        writeBoth (channels, &Ch::bright, shelf (c.brightHz, c.brightDb, fs), ramp);

    // G5 stage filters: the partial stage's corners scale with its weight.
    if (!p || differs (c.couplingHz, p->couplingHz) || differs (c.stageLowPassHz, p->stageLowPassHz) ||
        differs (c.stages, p->stages))
    {
        const double s = std::clamp (c.stages, 1.0, 4.0);
        const int n = wholeStages (s);
        const double frac = n < 4 ? s - n : 0.0;

        const auto fullCoupling = highPass1 (c.couplingHz, fs);
        const auto fullLowPass = lowPass1 (c.stageLowPassHz, fs);
        const auto partialCoupling = highPass1 (std::max (0.01, c.couplingHz * frac), fs);
        const auto partialLowPass =
            frac > 1e-6 ? lowPass1 (std::clamp (c.stageLowPassHz / frac, 1.0, 0.49 * fs), fs) : identityFirstOrder;

        for (auto& ch : channels)
            for (int k = 0; k < 4; ++k)
            {
                auto& st = ch.stageStates[(size_t) k];
                const bool partial = k == n;
                st.coupling.write (partial ? partialCoupling : fullCoupling, ramp);
                st.lowPass.write (partial ? partialLowPass : fullLowPass, ramp);
            }
    }

    // G6 to G8, the tone stack, split by eqSplit between after the first stage and after the last.
    const double m = std::clamp (c.eqSplit, 0.0, 1.0);
    const bool splitChanged = !p || differs (c.eqSplit, p->eqSplit);

    if (splitChanged || differs (c.bassHz, p->bassHz) || differs (c.bassDb, p->bassDb))
    {
        writeBoth (channels, &Ch::bassEarly, lowShelf (c.bassHz, m * c.bassDb, fs), ramp);
        writeBoth (channels, &Ch::bassLate, lowShelf (c.bassHz, (1.0 - m) * c.bassDb, fs), ramp);
    }

    if (splitChanged || differs (c.midHz, p->midHz) || differs (c.midDb, p->midDb) ||
        differs (c.midOctaves, p->midOctaves))
    {
        const double bw = std::max (0.05, c.midOctaves);
        writeBoth (channels, &Ch::midEarly, peak (c.midHz, m * c.midDb, bw, fs), ramp);
        writeBoth (channels, &Ch::midLate, peak (c.midHz, (1.0 - m) * c.midDb, bw, fs), ramp);
    }

    if (splitChanged || differs (c.trebleHz, p->trebleHz) || differs (c.trebleDb, p->trebleDb))
    {
        writeBoth (channels, &Ch::trebleEarly, highShelf (c.trebleHz, m * c.trebleDb, fs), ramp);
        writeBoth (channels, &Ch::trebleLate, highShelf (c.trebleHz, (1.0 - m) * c.trebleDb, fs), ramp);
    }

    // G9 presence.
    if (!p || differs (c.presenceDb, p->presenceDb))
        writeBoth (channels, &Ch::presence, shelf (3000.0, c.presenceDb, fs), ramp);

    // G10 low bump and high lift after the power amp. The 90 Hz peak skips the 1 Hz floor.
    if (!p || differs (c.lowBump, p->lowBump) || differs (c.highLift, p->highLift))
    {
        const double w0 = twoPi * std::min (90.0, 0.49 * fs) / fs;
        writeBoth (channels, &Ch::lowBump, peakAt (w0, 4.0 * std::clamp (c.lowBump, 0.0, 1.0), 1.0), ramp);
        writeBoth (channels, &Ch::highLift, shelf (2000.0, 4.0 * std::clamp (c.highLift, 0.0, 1.0), fs), ramp);
    }

    // G11 cabinet.
    if (!p || differs (c.cabinetHz, p->cabinetHz) || c.cabinetSlope != p->cabinetSlope)
    {
        FirstOrderSection::Coeffs onePole = identityFirstOrder;
        BiquadSection::Coeffs biquad1 = identityBiquad;
        BiquadSection::Coeffs biquad2 = identityBiquad;

        if (c.cabinetHz >= 20000.0)
        {
        }
        else if (c.cabinetSlope <= 6)
            onePole = lowPass1 (c.cabinetHz, fs);
        else if (c.cabinetSlope <= 11)
        {
        }
        else if (c.cabinetSlope <= 23)
            biquad1 = butterworthLowPass (c.cabinetHz, fs);
        else
            biquad1 = biquad2 = butterworthLowPass (c.cabinetHz, fs);

        writeBoth (channels, &Ch::cabinetOnePole, onePole, ramp);
        writeBoth (channels, &Ch::cabinetBiquad1, biquad1, ramp);
        writeBoth (channels, &Ch::cabinetBiquad2, biquad2, ramp);
    }
}

} // namespace morvane
