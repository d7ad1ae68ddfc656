// The engine's signal chain in its plainest form, kept as the yardstick for the engine's optimised process().

#include "tests/reference/KelvoAmpReference.h"

#include "engine/Decibels.h"
#include "engine/EngineMath.h"
#include "engine/StageOffsets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morvane::reference
{

namespace
{

/** The engine's own elementary functions, as its optimised chain uses them. */
struct EngineFunctions
{
    // Each call goes to the engine's own routine. Each form ignores some of its arguments, so
    // processWith can call either struct in the same way.
    static double gainOf (double db) noexcept { return fastDbToGain (db); }
    static double exp (double x) noexcept { return exponential (x); }
    static double power (double x, int k) noexcept { return wholePower (x, k); }
    // The root comes from half the decibels, not from the gain. With sag 1 and fall 0.5, the gain
    // is that of -6 dB, about 0.501, and its root is that of -3 dB, about 0.708.
    static double rootOfGain (double /*gain*/, double halfDb) noexcept { return fastDbToGain (halfDb); }
    // This form works from the stage's decibels and the weight, where the library form raises the
    // linear gain to the power w.
    static double powerOfStageGain (double /*gain*/, double db, double w) noexcept { return powerOfGain (db, w); }
    static double shape (double v, double h) noexcept { return clipShape (v, h); }
    static double tanh (double v) noexcept { return hyperbolicTangent (v); }
    static double clip (double u, double h, double& last, bool& primed) noexcept
    {
        return clipAntiAliased (u, h, last, primed);
    }
};

/** The standard library's functions, where the engine has its own: pow(10, db / 20), exp, pow(x, k), tanh, the sag's
    root as the square root of its gain, the partial stage's gain as pow(G[n], w), the log-cosh as |v| + log1p(exp(-2
   |v|)) - ln 2, and the clippers' quotient as a division. */
struct LibraryFunctions
{
    static double gainOf (double db) noexcept { return dbToGain (db); }
    static double exp (double x) noexcept { return std::exp (x); }
    static double power (double x, int k) noexcept { return std::pow (x, k); }
    static double rootOfGain (double gain, double /*halfDb*/) noexcept { return std::sqrt (gain); }
    static double powerOfStageGain (double gain, double /*db*/, double w) noexcept { return std::pow (gain, w); }
    static double shape (double v, double h) noexcept
    {
        // Blends a hard clip at ±1 with tanh, h being the hard clip's share: at v = 2 and h = 0.5
        // this gives 0.5 + 0.5 tanh 2, about 0.982.
        return h * std::clamp (v, -1.0, 1.0) + (1.0 - h) * std::tanh (v);
    }
    static double tanh (double v) noexcept { return std::tanh (v); }

    // This is the antiderivative of shape with the same weight h. The log-cosh is written through
    // |v| so that exp only sees a non-positive argument and cannot overflow.
    static double integral (double v, double h) noexcept
    {
        const double a = std::fabs (v);
        const double logCosh = a + std::log1p (std::exp (-2.0 * a)) - std::numbers::ln2;
        return h * hardClipIntegral (v) + (1.0 - h) * logCosh;
    }

    static double clip (double u, double h, double& last, bool& primed) noexcept
    {
        // The first sample has no earlier input to difference against, so it passes through the
        // plain shape and stores u.
        if (!primed)
        {
            last = u;
            primed = true;
            return shape (u, h);
        }
        // The quotient is the mean of shape between the last input and this one: for h = 0, last =
        // 0 and u = 2 it is ln cosh 2 / 2, about 0.663.
        const double d = u - last;
        // A step of 1e-6 or less would divide a cancelled difference by almost nothing, so the
        // shape at the midpoint is used instead. Either way the output trails the input by half a
        // sample.
        const double out =
            std::fabs (d) > 1e-6 ? (integral (u, h) - integral (last, h)) / d : shape ((last + u) / 2.0, h);
        last = u;
        return out;
    }
};

// Runs one stereo sample through the whole chain, reading and advancing the engine's state members
// in place. Functions picks the engine's or the standard library's elementary functions.
template <typename Functions>
void processWith (KelvoAmp& amp, double& left, double& right) noexcept
{
    // Local aliases keep the formulas below in the engine's own names, and every write goes back
    // into amp.
    auto& smoothingCoeff = amp.smoothingCoeff;
    auto& inputGain = amp.inputGain;
    auto& gateHighPassState = amp.gateHighPassState;
    auto& gateHighPass = amp.gateHighPass;
    auto& gateLowPassState = amp.gateLowPassState;
    auto& gateLowPass = amp.gateLowPass;
    auto& gateEnvelope = amp.gateEnvelope;
    auto& gateDetectorAttackCoeff = amp.gateDetectorAttackCoeff;
    auto& gateDetectorReleaseCoeff = amp.gateDetectorReleaseCoeff;
    auto& gateOpenLevel = amp.gateOpenLevel;
    auto& gateFloorGain = amp.gateFloorGain;
    auto& gateState = amp.gateState;
    auto& gateCloseLevel = amp.gateCloseLevel;
    auto& gateHoldCounter = amp.gateHoldCounter;
    auto& gateHoldSamples = amp.gateHoldSamples;
    auto& gateGain = amp.gateGain;
    auto& gateAttackCoeff = amp.gateAttackCoeff;
    auto& gateReleaseCoeff = amp.gateReleaseCoeff;
    auto& channels = amp.channels;
    auto& boostGain = amp.boostGain;
    auto& compEnvelope = amp.compEnvelope;
    auto& compAttackCoeff = amp.compAttackCoeff;
    auto& compReleaseCoeff = amp.compReleaseCoeff;
    auto& controls = amp.controls;
    auto& compMakeupDb = amp.compMakeupDb;
    auto& stages = amp.stages;
    auto& stageGainTilt = amp.stageGainTilt;
    auto& stageBaseGainDb = amp.stageBaseGainDb;
    auto& stageHardness = amp.stageHardness;
    auto& stageBias = amp.stageBias;
    auto& sagGain = amp.sagGain;
    auto& powerDriveGain = amp.powerDriveGain;
    auto& sagEnvelope = amp.sagEnvelope;
    auto& sagAttackCoeff = amp.sagAttackCoeff;
    auto& sagReleaseCoeff = amp.sagReleaseCoeff;
    auto& sag = amp.sag;
    auto& powerCompEnvelope = amp.powerCompEnvelope;
    auto& powerCompAttackCoeff = amp.powerCompAttackCoeff;
    auto& powerCompReleaseCoeff = amp.powerCompReleaseCoeff;
    auto& powerCompGain = amp.powerCompGain;
    auto& powerCompression = amp.powerCompression;
    auto& powerBias = amp.powerBias;
    auto& gateEnabled = amp.gateEnabled;
    auto& autoLevelGain = amp.autoLevelGain;
    auto& outputGain = amp.outputGain;

    // 1. Smoothed values.
    for (auto* s : { &inputGain, &amp.boostGain, &amp.stages, &amp.stageBaseGainDb, &amp.stageGainTilt,
                     &amp.stageHardness, &amp.stageBias, &amp.sag, &amp.powerDriveGain, &amp.powerBias,
                     &amp.powerCompression, &amp.autoLevelGain, &amp.outputGain })
        s->advance (smoothingCoeff);

    // 2. Input gain.
    double x[2] = { left * inputGain.current, right * inputGain.current };

    // 3. Gate side chain: band-limited, peak of both channels, then the closed / open / holding state machine.
    {
        double w[2];
        for (int c = 0; c < 2; ++c)
        {
            const double s = x[c];
            auto& hp = gateHighPassState[(size_t) c];
            // This is a biquad in transposed direct form II: indices 2 to 4 hold the feed-forward
            // coefficients, 0 and 1 the feedback ones, and hp the two delay states.
            const double y = gateHighPass[2] * s + hp[0];
            hp[0] = gateHighPass[3] * s - gateHighPass[0] * y + hp[1];
            hp[1] = gateHighPass[4] * s - gateHighPass[1] * y;

            double& z = gateLowPassState[(size_t) c];
            // A one-pole filter in the same form, with index 0 as its feedback coefficient and z
            // as its single delay state.
            w[c] = gateLowPass[1] * y + z;
            z = gateLowPass[2] * y - gateLowPass[0] * w[c];
        }

        const double p = std::max (std::fabs (w[0]), std::fabs (w[1]));
        // One peak follower serves both channels: the level moves toward p by the attack
        // coefficient when rising and by the release coefficient when falling.
        gateEnvelope =
            (p - gateEnvelope) * (p > gateEnvelope ? gateDetectorAttackCoeff : gateDetectorReleaseCoeff) + gateEnvelope;
        const double e = gateEnvelope;

        // Below the open level the closed gate expands downwards, 3 dB of gain per dB of level, to its floor.
        const auto closedGain = [&, e]
        {
            // r cubed gives 3 dB of gain per dB of level. An envelope at half the open level (-6
            // dB) gives 0.125 (-18 dB), unless the floor is higher.
            const double r = e / gateOpenLevel;
            return std::max (gateFloorGain, r * r * r);
        };

        double t = 1.0;
        // State 0 is closed, 1 is open and 2 is holding. Opening at gateOpenLevel but closing only
        // below gateCloseLevel gives the gate hysteresis, and t stays 1 except while the gate is
        // closed.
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
                    // Falling below the close level loads the counter, and each later sample below
                    // it takes one off. The gate closes on the sample that reads 1, so a hold of 3
                    // keeps it open for the 3 samples after the fall.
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

        // The applied gain glides toward t instead of jumping, rising by the attack coefficient
        // and falling by the release coefficient.
        gateGain = (t - gateGain) * (t > gateGain ? gateAttackCoeff : gateReleaseCoeff) + gateGain;
    }

    // 4. Pre-stage shaping.
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = channels[(size_t) c];
        double v = ch.tiltBoost.process (x[c]);
        v = ch.tiltCut.process (v);
        v = v * boostGain.current;
        v = ch.lowCut1.process (v);
        v = ch.lowCut2.process (v);
        v = ch.preMid.process (v);
        x[c] = ch.bright.process (v);
    }

    // 5. Compressor, one envelope for both channels.
    {
        const double p = std::max (std::fabs (x[0]), std::fabs (x[1]));
        compEnvelope = (p - compEnvelope) * (p > compEnvelope ? compAttackCoeff : compReleaseCoeff) + compEnvelope;
        // The 1e-9 keeps the logarithm finite at silence, where the level reads about -180 dB.
        const double over = 20.0 * std::log10 (compEnvelope + 1e-9) - controls.compThresholdDb;
        // Only the level above the threshold is reduced: 12 dB over at ratio 4 loses 9 dB.
        const double reduction = over > 0.0 ? -over * (1.0 - 1.0 / controls.compRatio) : 0.0;
        const double g = Functions::gainOf (reduction + compMakeupDb);
        // One gain for both channels leaves the balance between them unchanged.
        x[0] = x[0] * g;
        x[1] = x[1] * g;
    }

    // 6a. Stage quantities shared by both channels.
    const double stageCount = stages.current;
    const int nFloor = wholeStages (stageCount);
    // n counts the stages run in full and is capped at the four gains below. frac is what the
    // stage count has beyond n, and it weights the partial stage.
    const int n = std::min (nFloor, 4);
    const double frac = stageCount - n;

    const StageOffsets offsets (stageCount, stageGainTilt.current);
    const double stepDb = offsets.stepDb();
    const double firstDb = offsets.firstDb();

    double gains[4];
    // Stage gains rise in equal decibel steps, stage k sitting at base + first + k times step dB:
    // base 20, first -3 and step 2 give 17, 19, 21 and 23 dB.
    gains[0] = Functions::gainOf (stageBaseGainDb.current + firstDb);
    const double ratio = Functions::gainOf (stepDb);
    for (int k = 1; k < 4; ++k)
        gains[k] = gains[0] * Functions::power (ratio, k);

    const double h = stageHardness.current;
    const double b = stageBias.current;
    // This is the clipper's output for the bias alone. A steady input returns shape of that input,
    // so subtracting it makes a silent input come out as zero.
    const double rest = Functions::shape (b, h);
    // This is the root that step 7 stored on the previous sample, so the preamp follows the sag
    // one sample late.
    const double q = amp.sagGainRoot;

    // 6b. Preamp of each channel.
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = channels[(size_t) c];
        // The preamp takes the root of the sag gain here, and the power amp takes the full sag
        // gain in step 8.
        double v = x[c] * q;

        for (int k = 0; k < n; ++k)
        {
            auto& st = ch.stageStates[(size_t) k];
            v = v * gains[k];
            // Each stage of each channel keeps its own clipper history, so no two share a previous
            // input.
            const double y = Functions::clip (v + b, h, st.lastInput, st.primed) - rest;
            v = st.lowPass.process (st.coupling.process (y));
            // The early bass, mid and treble filters run only after the first stage.
            if (k == 0)
                v = ch.trebleEarly.process (ch.midEarly.process (ch.bassEarly.process (v)));
        }

        // The partial stage fades in with its weight; its dry path is half a sample late like the clipper's.
        if (nFloor < 4)
        {
            auto& st = ch.stageStates[(size_t) n];
            // m is the dry signal averaged with the previous one, the same half-sample lag that
            // the clipper's midpoint gives.
            const double m = (st.lastDryInput + v) / 2.0;
            st.lastDryInput = v;
            // The gain is the stage's full gain raised to frac, so it is 1 at frac 0 and the full
            // gain at frac 1. The decibels passed are those of gains[n].
            const double g =
                Functions::powerOfStageGain (gains[n], stageBaseGainDb.current + firstDb + n * stepDb, frac);
            const double y = Functions::clip (v * g + b, h, st.lastInput, st.primed) - rest;
            const double o = st.lowPass.process (st.coupling.process (y));
            // At frac 0 the output is the dry v, and at frac 1 it is the stage's output. At frac
            // 0.5 it is half the stage's output plus a quarter each of v and m.
            v = frac * o + (1.0 - frac) * ((1.0 - frac) * v + frac * m);
        }

        v = ch.presence.process (ch.trebleLate.process (ch.midLate.process (ch.bassLate.process (v))));
        x[c] = v * powerDriveGain.current;
    }

    // 7. Sag and power compression follow the level leaving the preamp.
    {
        const double p = std::max (std::fabs (x[0]), std::fabs (x[1]));
        sagEnvelope = (p - sagEnvelope) * (p > sagEnvelope ? sagAttackCoeff : sagReleaseCoeff) + sagEnvelope;
        // fall stays 0 until the envelope passes 1, then climbs toward 1. At an envelope of 5 it
        // is 1 - e^-1, about 0.632, which with sag 1 pulls the gain down about 7.6 dB.
        const double fall = 1.0 - Functions::exp (-0.25 * std::max (sagEnvelope - 1.0, 0.0));
        sagGain = Functions::gainOf (-12.0 * sag.current * fall);
        // Stored for the next sample's preamp; half the decibels make it the square root of
        // sagGain.
        amp.sagGainRoot = Functions::rootOfGain (sagGain, -6.0 * sag.current * fall);
        powerCompEnvelope =
            (p - powerCompEnvelope) * (p > powerCompEnvelope ? powerCompAttackCoeff : powerCompReleaseCoeff) +
            powerCompEnvelope;
        // Power compression takes at most 6 dB per unit of compression: an envelope of 1 with
        // compression 1 gives -6 times 0.632, about -3.8 dB.
        powerCompGain =
            Functions::gainOf (-6.0 * powerCompression.current * (1.0 - Functions::exp (-powerCompEnvelope)));
    }

    // The power clipper runs with h = 0, where the shape is tanh, so tanh of the bias is its
    // output at rest.
    const double powerRest = Functions::tanh (powerBias.current);
    // The gate's state is tracked whether or not it is enabled, and its gain is applied only at
    // the output.
    const double gate = gateEnabled ? gateGain : 1.0;

    // 8. Power amp, post filters, cabinet and output.
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = channels[(size_t) c];
        const double u = x[c] * sagGain * powerCompGain + powerBias.current;
        double y = Functions::clip (u, 0.0, ch.powerLastInput, ch.powerPrimed) - powerRest;
        y = ch.dcBlocker.process (y);
        y = ch.lowBump.process (y);
        y = ch.highLift.process (y);
        y = y * autoLevelGain.current;
        y = ch.cabinetOnePole.process (y);
        y = ch.cabinetBiquad1.process (y);
        y = ch.cabinetBiquad2.process (y);
        x[c] = y * outputGain.current * gate;
    }

    // Results go back through the references, replacing the input sample.
    left = x[0];
    right = x[1];
}

} // namespace

// Both entry points run the same chain and differ only in the elementary functions.
void process (KelvoAmp& amp, double& left, double& right) noexcept
{
    processWith<EngineFunctions> (amp, left, right);
}

void processWithLibraryFunctions (KelvoAmp& amp, double& left, double& right) noexcept
{
    processWith<LibraryFunctions> (amp, left, right);
}

} // namespace morvane::reference
