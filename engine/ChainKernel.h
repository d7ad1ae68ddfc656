#pragma once

// The per-sample chain, written once over the lane type: one double runs one channel, Pair runs two side by side.
// Included by one source file per instruction set (ChainKernelBaseline.cpp, ChainKernelX86v3.cpp), each of which
// hands its instantiations to KelvoAmp as a ChainKernels record. Everything here has internal linkage, and the
// engine's math sits in a namespace per instruction set (Lanes.h), so each compiled form keeps its own instructions.
//
// Where the time goes: one channel's chain is a single dependency from each sample's sag, through the next sample's
// stages, back to its sag; the processor cannot start a sample before the one before it has come round. Two things
// keep that loop short:
//  - Between one clipper and the next, everything is linear: the stage's coupling and low-pass, the tone sections
//    after it, the next stage's gain and bias. Their memories and coefficients are known before the clipper's output
//    is, so the whole run folds into out * G + C, with G and C worked out beside the loop (Fold): one multiply-add
//    on the loop per run instead of one or two per section. The sections' memories are brought up to date from
//    the same output, also beside the loop.
//  - The front of the next frame and the back of the frame before run inside the loop (runFrames), where the
//    processor has room while the loop waits on its own results.

#include "engine/EngineMath.h"
#include "engine/KelvoAmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>

namespace morvane
{
inline namespace KELVO_ENGINE_ISA
{
namespace
{

using Channel = KelvoAmp::Channel;
using FrameValues = KelvoAmp::FrameValues;
using ClipperIntegral = KelvoAmp::ClipperIntegral;

/** One section of each channel that a lane type runs. */
template <typename L, typename Section>
using Lanes = std::array<Section*, (std::size_t) laneCount<L>>;

[[gnu::always_inline]] inline bool isPositiveZero (double v) noexcept
{
    return std::bit_cast<std::uint64_t> (v) == 0;
}

template <std::size_t n>
[[gnu::always_inline]] inline bool numeratorIsDenominator (const std::array<double, n>& c) noexcept
{
    if constexpr (n == 3)
        return c[1] == 1.0 && c[2] == c[0];
    else
        return c[2] == 1.0 && c[3] == c[0] && c[4] == c[1];
}

/** One step of a running coefficient ramp; its last step lands exactly on the target. */
template <typename Section>
[[gnu::always_inline]] inline void stepRamp (Section& s) noexcept
{
    if (s.remaining > 0)
    {
        for (std::size_t i = 0; i < s.coeffs.size(); ++i)
            s.coeffs[i] += s.step[i];
        if (--s.remaining == 0)
        {
            s.coeffs = s.target;
            s.unity = numeratorIsDenominator (s.target);
        }
    }
}

template <typename L>
[[gnu::always_inline]] inline bool memoriesAtZero (const Lanes<L, FirstOrderSection>& s) noexcept
{
    for (auto* p : s)
        if (!isPositiveZero (p->z))
            return false;
    return true;
}

template <typename L>
[[gnu::always_inline]] inline bool memoriesAtZero (const Lanes<L, BiquadSection>& s) noexcept
{
    for (auto* p : s)
        if (!isPositiveZero (p->z1) || !isPositiveZero (p->z2))
            return false;
    return true;
}

/** A section at 0 dB (numerator equal to denominator) with no ramp running and its memories at +0 gives 1 x + 0
    and keeps its memories at +0: it is passed by. For any finite x below 1e300 that is exactly what running it gives
    (x, with a zero made +0, and memories a1 x - a1 x = +0), so a run of frames may decide it once. Both channels'
    sections share their coefficients and ramps; the first one's are read for all lanes. */
template <typename L, typename Section>
[[gnu::always_inline]] inline bool passesBy (const Lanes<L, Section>& s) noexcept
{
    return s[0]->unity && s[0]->remaining == 0 && memoriesAtZero<L> (s);
}

/** y = b0 x + z; z = b1 x - a1 y (coefficients a1, b0, b1), with the coefficients as they stand. */
template <typename L>
[[gnu::always_inline]] inline L filter (const Lanes<L, FirstOrderSection>& s, L x) noexcept
{
    const auto& c = s[0]->coeffs;
    const L y = mulAdd (splat<L> (c[1]), x, gather<L> ([&s] (int i) { return s[(std::size_t) i]->z; }));
    scatter (mulAdd (splat<L> (-c[0]), y, c[2] * x), [&s] (int i, double z) { s[(std::size_t) i]->z = z; });
    return y;
}

/** y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y (coefficients a1, a2, b0, b1, b2). */
template <typename L>
[[gnu::always_inline]] inline L filter (const Lanes<L, BiquadSection>& s, L x) noexcept
{
    const auto& c = s[0]->coeffs;
    const L z1 = gather<L> ([&s] (int i) { return s[(std::size_t) i]->z1; });
    const L z2 = gather<L> ([&s] (int i) { return s[(std::size_t) i]->z2; });
    const L y = mulAdd (splat<L> (c[2]), x, z1);
    scatter (mulAdd (splat<L> (-c[0]), y, mulAdd (splat<L> (c[3]), x, z2)),
             [&s] (int i, double z) { s[(std::size_t) i]->z1 = z; });
    scatter (mulAdd (splat<L> (-c[1]), y, c[4] * x), [&s] (int i, double z) { s[(std::size_t) i]->z2 = z; });
    return y;
}

/** The numerator's leading coefficient b0 and the first memory, which together give a section's output from its
    input: y = b0 x + z. */
[[gnu::always_inline]] inline double leading (const FirstOrderSection& s) noexcept
{
    return s.coeffs[1];
}

[[gnu::always_inline]] inline double leading (const BiquadSection& s) noexcept
{
    return s.coeffs[2];
}

template <typename L>
[[gnu::always_inline]] inline L firstMemory (const Lanes<L, FirstOrderSection>& s) noexcept
{
    return gather<L> ([&s] (int i) { return s[(std::size_t) i]->z; });
}

template <typename L>
[[gnu::always_inline]] inline L firstMemory (const Lanes<L, BiquadSection>& s) noexcept
{
    return gather<L> ([&s] (int i) { return s[(std::size_t) i]->z1; });
}

/** The tone and shaping sections that pass by at their neutral settings. */
enum Optional
{
    tiltBoostSection,
    tiltCutSection,
    preMidSection,
    brightSection,
    bassEarlySection,
    midEarlySection,
    trebleEarlySection,
    bassLateSection,
    midLateSection,
    trebleLateSection,
    presenceSection,
    lowBumpSection,
    highLiftSection,
    optionalSections
};

inline constexpr FirstOrderSection Channel::*optionalFirstOrder[] = { &Channel::tiltBoost, &Channel::tiltCut,
                                                                      &Channel::bright, &Channel::presence,
                                                                      &Channel::highLift };
inline constexpr Optional optionalFirstOrderIds[] = { tiltBoostSection, tiltCutSection, brightSection, presenceSection,
                                                      highLiftSection };
inline constexpr BiquadSection Channel::*optionalBiquads[] = { &Channel::preMid,     &Channel::bassEarly,
                                                               &Channel::midEarly,   &Channel::trebleEarly,
                                                               &Channel::bassLate,   &Channel::midLate,
                                                               &Channel::trebleLate, &Channel::lowBump };
inline constexpr Optional optionalBiquadIds[] = { preMidSection,      bassEarlySection, midEarlySection,
                                                  trebleEarlySection, bassLateSection,  midLateSection,
                                                  trebleLateSection,  lowBumpSection };

/** A clipper's output as tail scale + offset, where only the tail waits on the clipper's input: the multiply-add
    that completes it is left to the run of sections after the clipper (Fold), which has one of its own. */
template <typename L>
struct Deferred
{
    L tail, scale, offset;

    [[gnu::always_inline]] L value() const noexcept { return mulAdd (tail, scale, offset); }
};

//==============================================================================
/** A run of linear sections after a clipper, folded into value = out g + c for the clipper's output `out`: g and c
    come from the sections' coefficients and first memories, known before `out` is, so only the value waits on it.
    The same run is then taken once more by a Settle, from out, to bring the sections' memories up to date. */
template <typename L>
struct Fold
{
    double g = 1.0;
    L c;

    template <typename Section>
    [[gnu::always_inline]] void section (const Lanes<L, Section>& s) noexcept
    {
        const double b0 = leading (*s[0]);
        g = b0 * g;
        c = mulAdd (splat<L> (b0), c, firstMemory<L> (s));
    }

    [[gnu::always_inline]] void scale (double k) noexcept
    {
        g = g * k;
        c = c * k;
    }

    [[gnu::always_inline]] void offset (L d) noexcept { c = c + d; }

    /** g (tail scale + offset) + c, with one multiply-add after the tail. */
    [[gnu::always_inline]] L value (const Deferred<L>& out) const noexcept
    {
        return mulAdd (out.tail, g * out.scale, mulAdd (splat<L> (g), out.offset, c));
    }
};

/** The run of a Fold taken section by section on an actual value, as the chain reads. */
template <typename L>
struct Settle
{
    L x;

    template <typename Section>
    [[gnu::always_inline]] void section (const Lanes<L, Section>& s) noexcept
    {
        x = filter<L> (s, x);
    }

    [[gnu::always_inline]] void scale (double k) noexcept { x = x * k; }
    [[gnu::always_inline]] void offset (L d) noexcept { x = x + d; }
};

//==============================================================================
/** The frame's chain on lane type L, for one engine. With `ramps` false no section's coefficients move during the
    run, so which sections pass by is decided once, when the chain is made. */
template <typename L, bool ramps>
class Chain
{
public:
    explicit Chain (KelvoAmp& engine) noexcept
        : amp (engine)
        , ch{ &engine.channels[0], &engine.channels[1] }
    {
        if constexpr (!ramps)
        {
            for (std::size_t i = 0; i < std::size (optionalFirstOrder); ++i)
                mark (optionalFirstOrderIds[i], !passesBy<L> (lanes (optionalFirstOrder[i])));
            for (std::size_t i = 0; i < std::size (optionalBiquads); ++i)
                mark (optionalBiquadIds[i], !passesBy<L> (lanes (optionalBiquads[i])));
        }
    }

    /** Input gain, gate, pre-stage shaping and compressor, in place; returns the gate's gain for the frame's output. */
    double front (L& io, const FrameValues& v) noexcept
    {
        L x = io * v.inputGain;

        // The gate's side chain: band-limited, the peak of the channels, then the closed / open / holding machine.
        {
            const auto& hp = amp.gateHighPass;
            auto& hs = amp.gateHighPassState;
            const L y = mulAdd (splat<L> (hp[2]), x, gather<L> ([&hs] (int i) { return hs[(std::size_t) i][0]; }));
            const L h0 =
                mulAdd (splat<L> (-hp[0]), y,
                        mulAdd (splat<L> (hp[3]), x, gather<L> ([&hs] (int i) { return hs[(std::size_t) i][1]; })));
            const L h1 = mulAdd (splat<L> (-hp[1]), y, hp[4] * x);
            scatter (h0, [&hs] (int i, double z) { hs[(std::size_t) i][0] = z; });
            scatter (h1, [&hs] (int i, double z) { hs[(std::size_t) i][1] = z; });

            const auto& lp = amp.gateLowPass;
            auto& ls = amp.gateLowPassState;
            const L w = mulAdd (splat<L> (lp[1]), y, gather<L> ([&ls] (int i) { return ls[(std::size_t) i]; }));
            scatter (mulAdd (splat<L> (-lp[0]), w, lp[2] * y), [&ls] (int i, double z) { ls[(std::size_t) i] = z; });
            gateFollow (peak (w));
        }

        x = optional (lanes (&Channel::tiltBoost), tiltBoostSection, x);
        x = optional (lanes (&Channel::tiltCut), tiltCutSection, x) * v.boostGain;
        x = always (lanes (&Channel::lowCut1), x);
        x = always (lanes (&Channel::lowCut2), x);
        x = optional (lanes (&Channel::preMid), preMidSection, x);
        x = optional (lanes (&Channel::bright), brightSection, x);

        // The compressor, one envelope for all channels. The sag's share of the gain follows in the core.
        io = x * compressorGain (peak (x));
        return amp.gateEnabled ? amp.gateGain : 1.0;
    }

    /** The first stage's input for a frame from front(), before the sag's share of the gain. */
    static L coreInput (L fromFront, const FrameValues& v) noexcept { return fromFront * v.stageGains[0]; }

    /** Whole stages from..to - 1 of a frame with `whole` whole stages and, with `partial`, a partial one after them.
        `carried` is the input of stage `from`, already scaled by its gain, and for from == 0 not yet by the sag's
        share (root). Returns the input of stage `to` when to < whole, else the power amp's drive signal: the end of
        the preamp, the partial stage and the late tone sections folded in. The layout is fixed at compile time, so
        each frame runs straight through with nothing to look up. */
    template <int from, int to, int whole, bool partial>
    [[gnu::always_inline]] L stages (L carried, double root, const FrameValues& v) noexcept
    {
        if constexpr (from == to)
            return carried;
        else
        {
            const L u = from == 0 ? mulAdd (carried, splat<L> (root), splat<L> (v.bias)) : carried;
            return stages<from + 1, to, whole, partial> (stage<from, whole, partial> (u, v), root, v);
        }
    }

    /** Sag and power compression, following the level leaving the preamp; `drive` becomes the power amp's input in
        place. Returns the next frame's share of the sag (sagGainRoot). */
    [[gnu::always_inline]] double dynamics (L& drive, const FrameValues& v) noexcept
    {
        const double p = peak (drive);
        // The envelope rising and falling are both worked out from what is known before p, p a + env (1 - a), and
        // the comparison picks one: one multiply-add after p instead of a subtraction and a multiply-add.
        double& env = amp.sagEnvelope;
        const double rising = mulAdd (p, amp.sagAttackCoeff, env * (1.0 - amp.sagAttackCoeff));
        const double falling = mulAdd (p, amp.sagReleaseCoeff, env * (1.0 - amp.sagReleaseCoeff));
        env = p > env ? rising : falling;

        // Below the sag's knee, or with no depth, the gains are exactly one and their exponentials are skipped.
        double root;
        if ((env <= 1.0 && std::isfinite (v.sag)) || (v.sag == 0.0 && std::isfinite (env)))
        {
            amp.sagGain = 1.0;
            root = 1.0;
        }
        else
        {
            // The root is the gain of half the sag's decibels, -6 sag (1 - e^(-(env - 1) / 4)) dB; the gain its
            // square.
            // Both exponentials take their step counts straight from what their exponents are made of (env, then
            // stay), a multiply-add sooner than from the exponents themselves: they sit on the loop.
            constexpr double perUnit = expStepsPerUnit;
            const double k = -6.0 * v.sag * (std::numbers::ln10 / 20.0);
            const double fallExponent = std::min (mulAdd (env, -0.25, 0.25), 0.0);
            const double stay = // e^(-(env - 1) / 4), at most 1
                std::fabs (fallExponent) < 704.0
                    ? exponentialStepped (
                          fallExponent,
                          std::min (mulAdd (env, -0.25 * perUnit, 0.25 * perUnit + expRoundingShift), expRoundingShift))
                    : std::exp (fallExponent);
            const double rootExponent = mulAdd (-k, stay, k);
            root = std::fabs (rootExponent) < 704.0
                       ? exponentialStepped (rootExponent,
                                             mulAdd (stay, -k * perUnit, mulAdd (k, perUnit, expRoundingShift)))
                       : std::exp (rootExponent);
            amp.sagGain = root * root;
        }
        amp.sagGainRoot = root;

        double& pc = amp.powerCompEnvelope;
        pc = mulAdd (p - pc, p > pc ? amp.powerCompAttackCoeff : amp.powerCompReleaseCoeff, pc);
        if (v.powerCompression == 0.0 && !std::isnan (pc))
            amp.powerCompGain = 1.0;
        else
            amp.powerCompGain = fastDbToGain (-6.0 * v.powerCompression * (1.0 - exponential (-pc)));

        drive = mulAdd (drive, splat<L> (amp.sagGain * amp.powerCompGain), splat<L> (v.powerBias));
        return root;
    }

    /** Power amp, post filters, cabinet and output, in place. */
    void back (L& io, double gate, const FrameValues& v) noexcept
    {
        L x = clip (io, 0.0, 4, v.powerRest).value();
        x = always (lanes (&Channel::dcBlocker), x);
        x = optional (lanes (&Channel::lowBump), lowBumpSection, x);
        x = optional (lanes (&Channel::highLift), highLiftSection, x) * v.autoLevelGain;
        x = always (lanes (&Channel::cabinetOnePole), x);
        x = always (lanes (&Channel::cabinetBiquad1), x);
        io = always (lanes (&Channel::cabinetBiquad2), x) * (v.outputGain * gate);
    }

private:
    KelvoAmp& amp;
    std::array<Channel*, 2> ch;
    /** Which optional sections run: fixed for the run without ramps, decided frame by frame with them. */
    std::uint32_t activeSections = 0; ///< bit i: optional section i runs

    [[gnu::always_inline]] bool isActive (int id) const noexcept { return ((activeSections >> id) & 1u) != 0; }

    [[gnu::always_inline]] void mark (int id, bool runs) noexcept
    {
        activeSections = (activeSections & ~(1u << id)) | (std::uint32_t (runs) << id);
    }

    template <typename Section>
    [[gnu::always_inline]] Lanes<L, Section> lanes (Section Channel::*member) const noexcept
    {
        Lanes<L, Section> s;
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = &(ch[i]->*member);
        return s;
    }

    [[gnu::always_inline]] Lanes<L, FirstOrderSection> stageLanes (int stage,
                                                                   FirstOrderSection StageState::*member) const noexcept
    {
        Lanes<L, FirstOrderSection> s;
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = &(ch[i]->stageStates[(std::size_t) stage].*member);
        return s;
    }

    template <typename Section>
    [[gnu::always_inline]] static void stepRamps (const Lanes<L, Section>& s) noexcept
    {
        for (auto* p : s)
            stepRamp (*p);
    }

    /** A section that always runs. */
    template <typename Section>
    [[gnu::always_inline]] L always (const Lanes<L, Section>& s, L x) noexcept
    {
        if constexpr (ramps)
            stepRamps (s);
        return filter<L> (s, x);
    }

    /** A section that passes by at its neutral setting; with ramps, a sample too large or not finite runs it. */
    template <typename Section>
    [[gnu::always_inline]] L optional (const Lanes<L, Section>& s, Optional id, L x) noexcept
    {
        if constexpr (ramps)
        {
            if (passesBy<L> (s) && peak (x) < 1e300)
                return x + 0.0;
            stepRamps (s);
        }
        else if (!isActive (id))
            return x + 0.0;
        return filter<L> (s, x);
    }

    /** Marks for one frame what a run of sections does (with ramps: which optional sections run, and a step of each
        running section's ramp), then hands each running section to the visitors. */
    struct Decide
    {
        Chain& chain;
        template <typename Section>
        [[gnu::always_inline]] void section (const Lanes<L, Section>& s, int id) noexcept
        {
            if (id >= 0)
                chain.mark (id, !passesBy<L> (s));
            if (id < 0 || chain.isActive (id))
                stepRamps (s);
        }
        void scale (double) noexcept {}
        void offset (L) noexcept {}
    };

    template <typename Op, typename Section>
    [[gnu::always_inline]] void visit (Op& op, const Lanes<L, Section>& s, int id) noexcept
    {
        if constexpr (std::is_same_v<Op, Decide>)
            op.section (s, id);
        else if (id < 0 || isActive (id))
            op.section (s);
    }

    /** `run` folded, to give its value for `out` (Fold::value()); the run's sections are brought up to date. */
    template <typename Run>
    [[gnu::always_inline]] Fold<L> fold (const Run& run, const Deferred<L>& out) noexcept
    {
        if constexpr (ramps)
        {
            Decide decide{ *this };
            run (decide);
        }
        Fold<L> f{ 1.0, L{} };
        run (f);
        Settle<L> settle{ out.value() };
        run (settle);
        return f;
    }

    template <typename Op>
    [[gnu::always_inline]] void lateRun (Op& op, const FrameValues& v) noexcept
    {
        visit (op, lanes (&Channel::bassLate), bassLateSection);
        visit (op, lanes (&Channel::midLate), midLateSection);
        visit (op, lanes (&Channel::trebleLate), trebleLateSection);
        visit (op, lanes (&Channel::presence), presenceSection);
        op.scale (v.powerDriveGain);
    }

    /** Whole stage i on its input u: the clipper, the stage's coupling and low-pass, the early tone stack after the
        first stage, then the next stage's gain and bias, or after the last whole stage the partial one or (without)
        the late tone stack and the drive. */
    template <int i, int whole, bool partial>
    [[gnu::always_inline]] L stage (L u, const FrameValues& v) noexcept
    {
        constexpr bool last = i + 1 == whole;
        const Deferred<L> out = clip (u, v.hardness, i, v.stageRest);
        const auto run = [this, &v] (auto& op)
        {
            visit (op, stageLanes (i, &StageState::coupling), -1);
            visit (op, stageLanes (i, &StageState::lowPass), -1);
            if constexpr (i == 0)
            {
                visit (op, lanes (&Channel::bassEarly), bassEarlySection);
                visit (op, lanes (&Channel::midEarly), midEarlySection);
                visit (op, lanes (&Channel::trebleEarly), trebleEarlySection);
            }
            if constexpr (!last)
            {
                op.scale (v.stageGains[(std::size_t) i + 1]);
                op.offset (splat<L> (v.bias));
            }
            else if constexpr (!partial)
                lateRun (op, v);
        };
        Fold<L> f = fold (run, out);
        if constexpr (last && partial)
        {
            // The partial stage's input is taken from the fold as well, rather than from its output x.
            const L x = f.value (out);
            f.scale (v.partialGain);
            f.offset (splat<L> (v.bias));
            return partialStage<whole> (x, f.value (out), v);
        }
        else
            return f.value (out);
    }

    /** The partial stage on the output x of the whole ones, which fades in with its weight (its dry path half a
        sample late like the clipper's), then the late tone stack and the drive. */
    template <int n>
    [[gnu::always_inline]] L partialStage (L x, L input, const FrameValues& v) noexcept
    {
        const double frac = v.partialWeight;
        auto& st0 = ch[0]->stageStates[(std::size_t) n];
        auto& st1 = ch[laneCount<L> - 1]->stageStates[(std::size_t) n];
        const L last = gather<L> ([&st0, &st1] (int i) { return i == 0 ? st0.lastDryInput : st1.lastDryInput; });
        const L m = (last + x) / 2.0;
        scatter (x, [&st0, &st1] (int i, double d) { (i == 0 ? st0 : st1).lastDryInput = d; });
        const Deferred<L> out = clip (input, v.hardness, n, v.stageRest);
        const L dry = (1.0 - frac) * ((1.0 - frac) * x + frac * m);
        const auto run = [this, frac, dry, &v] (auto& op)
        {
            visit (op, stageLanes (n, &StageState::coupling), -1);
            visit (op, stageLanes (n, &StageState::lowPass), -1);
            op.scale (frac);
            op.offset (dry);
            lateRun (op, v);
        };
        return fold (run, out).value (out);
    }

    /** The first-order antiderivative anti-aliased clipper of stage `index` (4: the power amp) with the
        antiderivative at its last input remembered, so that a sample evaluates one instead of two while the hardness
        holds. The first sample after a reset is evaluated directly; steps of 1e-6 or less take the shape at the
        midpoint. Lanes that all take the quotient run side by side; otherwise each lane runs as one channel would.
        Returns the output less `rest`, the output at rest, taken away beside the loop where the quotient is taken
        and exactly otherwise, so that a silent input gives exactly zero. */
    [[gnu::always_inline]] Deferred<L> clip (L u, double h, int index, double rest) noexcept
    {
        const L last = gather<L> ([this, index] (int i) { return lastInput (i, index); });
        const L d = u - last;
        const L a = magnitude (u);
        // All lanes take the quotient when each remembers the antiderivative at its last input (which also means the
        // clipper is primed: reset forgets it), steps by more than 1e-6 and stays in the log-cosh table's range:
        // one test for all the conditions and lanes.
        const L remembered = gather<L> ([this, index] (int i) { return memo (i, index).input; });
        bool quotient;
        if constexpr (laneCount<L> == 1)
            quotient = (remembered == last) & (magnitude (d) > 1e-6) & (a < 18.0);
        else
        {
            const PairBits lanesOk = (remembered == last) & (magnitude (d) > 1e-6) & (a < 18.0);
            quotient = (lanesOk[0] & lanesOk[1]) != 0;
        }
        if (!quotient)
        {
            const L out =
                gather<L> ([this, u, h, index, rest] (int i) { return clipLane (lane (u, i), h, i, index, rest); });
            return { out, splat<L> (1.0), L{} };
        }

        // The log-cosh from its table row (logCoshOfMagnitude()), the antiderivative's parts (clipIntegralParts()) and
        // the quotient (clipQuotient()), with the row's centre value taken into the quotient's offset.
        const L shifted = a + logCoshRoundingShift;
        std::array<const double*, laneCount<L>> rows;
        for (int i = 0; i < laneCount<L>; ++i)
            rows[(std::size_t) i] = logCoshRowOf (lane (shifted, i));
        const auto c = [&rows] (int j) { return gather<L> ([&rows, j] (int i) { return rows[(std::size_t) i][j]; }); };
        const L centre = c (0);
        const L tail = rowPolynomialTail (c, a - (shifted - logCoshRoundingShift));
        const ClipIntegralParts<L> atInput{ select (a <= 1.0, u * u / 2.0, a - 0.5), centre + tail };
        const ClipIntegralParts<L> atLast{ gather<L> ([this, index] (int i) { return memo (i, index).hard; }),
                                           gather<L> ([this, index] (int i) { return memo (i, index).soft; }) };
        const L reciprocal = 1.0 / d;
        const L scale = (1.0 - h) * reciprocal;
        const L offset = mulAdd (mulAdd (splat<L> (h), atInput.hard, -atLast.at (h)), reciprocal, splat<L> (-rest));
        for (int i = 0; i < laneCount<L>; ++i)
        {
            auto& m = memo (i, index);
            m.input = lane (u, i);
            m.hard = lane (atInput.hard, i);
            m.soft = lane (atInput.soft, i);
            lastInput (i, index) = lane (u, i);
        }
        return { tail, scale, mulAdd (centre, scale, offset) };
    }

    /** clip() on one lane, taking every case: the first sample, the small step, the quotient with or without the
        antiderivative remembered, a large input. */
    double clipLane (double u, double h, int channel, int index, double rest) noexcept
    {
        double& last = lastInput (channel, index);
        if (!primed (channel, index))
        {
            last = u;
            primed (channel, index) = true;
            return clipShape (u, h) - rest;
        }

        const double d = u - last;
        double out;
        if (std::fabs (d) > 1e-6)
        {
            auto& m = memo (channel, index);
            const auto atLast = m.input == last ? ClipIntegralParts<>{ m.hard, m.soft } : clipIntegralParts (last);
            const auto atInput = clipIntegralParts (u);
            out = clipQuotient (atInput, h, atLast.at (h), d, rest);
            m.input = u;
            m.hard = atInput.hard;
            m.soft = atInput.soft;
        }
        else
            out = clipShape ((last + u) / 2.0, h) - rest;

        last = u;
        return out;
    }

    [[gnu::always_inline]] double& lastInput (int channel, int index) noexcept
    {
        auto& c = *ch[(std::size_t) channel];
        return index < 4 ? c.stageStates[(std::size_t) index].lastInput : c.powerLastInput;
    }

    [[gnu::always_inline]] bool& primed (int channel, int index) noexcept
    {
        auto& c = *ch[(std::size_t) channel];
        return index < 4 ? c.stageStates[(std::size_t) index].primed : c.powerPrimed;
    }

    [[gnu::always_inline]] ClipperIntegral& memo (int channel, int index) noexcept
    {
        return amp.clipperIntegrals[(std::size_t) channel][(std::size_t) index];
    }

    /** The gate's detector, state machine and gain, following the side chain's peak p. */
    [[gnu::always_inline]] void gateFollow (double p) noexcept
    {
        auto& a = amp;
        a.gateEnvelope =
            (p - a.gateEnvelope) * (p > a.gateEnvelope ? a.gateDetectorAttackCoeff : a.gateDetectorReleaseCoeff) +
            a.gateEnvelope;
        const double e = a.gateEnvelope;

        // Below the open level the closed gate expands downwards, 3 dB of gain per dB of level, to its floor.
        const auto closedGain = [&a, e]
        {
            const double r = e / a.gateOpenLevel;
            return std::max (a.gateFloorGain, r * r * r);
        };

        double t = 1.0;
        switch (a.gateState)
        {
            case 0:
                if (e >= a.gateOpenLevel)
                    a.gateState = 1;
                else
                    t = closedGain();
                break;
            case 1:
                if (e < a.gateCloseLevel)
                {
                    a.gateState = 2;
                    a.gateHoldCounter = a.gateHoldSamples;
                }
                break;
            case 2:
                if (e >= a.gateCloseLevel)
                    a.gateState = 1;
                else
                {
                    const std::int32_t holdCount = a.gateHoldCounter;
                    a.gateHoldCounter = holdCount - 1;
                    if (holdCount <= 1)
                    {
                        a.gateState = 0;
                        t = closedGain();
                    }
                }
                break;
            default:
                break;
        }

        a.gateGain = (t - a.gateGain) * (t > a.gateGain ? a.gateAttackCoeff : a.gateReleaseCoeff) + a.gateGain;
    }

    /** The compressor's envelope, following the peak p, and its gain. */
    [[gnu::always_inline]] double compressorGain (double p) noexcept
    {
        auto& a = amp;
        const auto& k = a.cache;
        a.compEnvelope =
            (p - a.compEnvelope) * (p > a.compEnvelope ? a.compAttackCoeff : a.compReleaseCoeff) + a.compEnvelope;
        if (a.compEnvelope + 1e-9 <= k.safeLevel)
            return k.makeupGain;
        const double over = 20.0 * std::log10 (a.compEnvelope + 1e-9) - a.controls.compThresholdDb;
        const double reduction = over > 0.0 ? -over * (1.0 - 1.0 / a.controls.compRatio) : 0.0;
        return fastDbToGain (reduction + a.compMakeupDb);
    }
};

/** frame.template operator()<whole, partial>() for the frame's stage layout: its whole stages and whether a partial
    stage follows them, as compile-time values. */
template <typename Frame>
[[gnu::always_inline]] inline void withStageLayout (const FrameValues& v, const Frame& frame) noexcept
{
    switch (v.wholeStages * 2 + (v.partialIndex < 4 ? 1 : 0))
    {
        case 2:
            frame.template operator()<1, false>();
            break;
        case 3:
            frame.template operator()<1, true>();
            break;
        case 4:
            frame.template operator()<2, false>();
            break;
        case 5:
            frame.template operator()<2, true>();
            break;
        case 6:
            frame.template operator()<3, false>();
            break;
        case 7:
            frame.template operator()<3, true>();
            break;
        default:
            frame.template operator()<4, false>();
            break;
    }
}

//==============================================================================
/** A run of frames on lane type L, each reading values[i * stride]: stride 0 once the values rest, 1 while they
    glide. The back of the frame before and the front of the frame after are written into the middle of each frame's
    core, where the processor runs them while the core waits on its own results; a frame's front, core and back
    each touch only their own memories, so the order changes no bit of the result. */
template <typename L, bool ramps>
void runFrames (KelvoAmp& amp, double* left, double* right, int frames, const FrameValues* values, int stride) noexcept
{
    Chain<L, ramps> chain (amp);
    const auto load = [left, right] (int i)
    {
        if constexpr (laneCount<L> == 1)
            return left[i];
        else
            return L{ left[i], right[i] };
    };
    const auto store = [left, right] (int i, L x)
    {
        if constexpr (laneCount<L> == 1)
            left[i] = x;
        else
        {
            left[i] = x[0];
            right[i] = x[1];
        }
    };

    double root = amp.sagGainRoot;
    L next = load (0);
    double nextGate = chain.front (next, values[0]);
    L done{};
    double doneGate = 1.0;
    int i = 0;
    // One frame with `whole` whole stages and maybe a partial one.
    const auto frame = [&]<int whole, bool partial>()
    {
        const FrameValues& v = values[i * stride];
        constexpr int split = std::min (2, whole);
        const double gate = nextGate;
        L x = chain.template stages<0, split, whole, partial> (Chain<L, ramps>::coreInput (next, v), root, v);
        if (i > 0)
        {
            chain.back (done, doneGate, values[(i - 1) * stride]);
            store (i - 1, done);
        }
        x = chain.template stages<split, whole, whole, partial> (x, root, v);
        if (i + 1 < frames)
        {
            next = load (i + 1);
            nextGate = chain.front (next, values[(i + 1) * stride]);
        }
        root = chain.dynamics (x, v);
        done = x;
        doneGate = gate;
    };
    for (; i < frames; ++i)
    {
        const FrameValues& v = values[i * stride];
        withStageLayout (v, frame);
    }
    chain.back (done, doneGate, values[(frames - 1) * stride]);
    store (frames - 1, done);
}

/** Only the loop that each sample's sag closes, on one channel: from the sag's share of the gain through the
    stages, the partial stage and the late tone stack, to the sag again. No exact implementation of the chain can
    take less per frame than this loop; the frame's front and back, which hang off it, are left out. For measuring,
    not listening: the samples are left as the power amp's input. Needs no ramp running. */
void runLoopOnly (KelvoAmp& amp, double* samples, int frames, const FrameValues* values, int stride) noexcept
{
    Chain<double, false> chain (amp);
    double root = amp.sagGainRoot;
    for (int i = 0; i < frames; ++i)
    {
        const FrameValues& v = values[i * stride];
        const auto frame = [&]<int whole, bool partial>()
        {
            double x =
                chain.template stages<0, whole, whole, partial> (samples[i] * v.inputGain * v.stageGains[0], root, v);
            root = chain.dynamics (x, v);
            samples[i] = x;
        };
        withStageLayout (v, frame);
    }
}

/** The frames left until every coefficient ramp that the run's frames use has run out: the stages up to
    `lastStage` and every other section. A stage that does not run keeps its ramp until it runs again. */
int rampingFrames (const Channel& c, int lastStage) noexcept
{
    std::int32_t longest = 0;
    const auto take = [&longest] (const auto& s) { longest = std::max (longest, s.remaining); };
    for (auto m : optionalFirstOrder)
        take (c.*m);
    for (auto m : optionalBiquads)
        take (c.*m);
    for (auto m : { &Channel::lowCut1, &Channel::lowCut2, &Channel::dcBlocker, &Channel::cabinetOnePole })
        take (c.*m);
    for (auto m : { &Channel::cabinetBiquad1, &Channel::cabinetBiquad2 })
        take (c.*m);
    for (int i = 0; i <= lastStage; ++i)
    {
        take (c.stageStates[(std::size_t) i].coupling);
        take (c.stageStates[(std::size_t) i].lowPass);
    }
    return longest;
}

/** The frames while ramps run, then the rest without: the same operations either way. */
template <typename L>
void run (KelvoAmp& amp, double* left, double* right, int frames, const FrameValues* values, int stride) noexcept
{
    int lastStage = 0;
    for (int i = 0; i < (stride == 0 ? 1 : frames); ++i)
        lastStage = std::max ({ lastStage, values[i].wholeStages - 1, std::min (values[i].partialIndex, 3) });
    const int ramping = std::min (frames, rampingFrames (amp.channels[0], lastStage));
    if (ramping > 0)
        runFrames<L, true> (amp, left, right, ramping, values, stride);
    if (ramping < frames)
        runFrames<L, false> (amp, left + ramping, right == nullptr ? nullptr : right + ramping, frames - ramping,
                             values + ramping * stride, stride);
}

void runMono (KelvoAmp& amp, double* samples, int frames, const FrameValues* values, int stride) noexcept
{
    run<double> (amp, samples, nullptr, frames, values, stride);
}

void runStereo (KelvoAmp& amp, double* left, double* right, int frames, const FrameValues* values, int stride) noexcept
{
    run<Pair> (amp, left, right, frames, values, stride);
}

} // namespace
} // namespace KELVO_ENGINE_ISA
} // namespace morvane
