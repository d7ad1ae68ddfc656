#include "oneknob/KelvoAmpOneKnob.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace morvane
{

namespace
{

using DoubleField = double KelvoAmpControls::*;

/** Levels, amounts, counts and dB gains move in a straight line between two voicings. */
constexpr std::array<DoubleField, 28> linearFields{
    &KelvoAmpControls::inputDb,          &KelvoAmpControls::tiltDb,        &KelvoAmpControls::lowCutDb,
    &KelvoAmpControls::lowCutSlope,      &KelvoAmpControls::preMidDb,      &KelvoAmpControls::preMidOctaves,
    &KelvoAmpControls::brightDb,         &KelvoAmpControls::boostDb,       &KelvoAmpControls::compThresholdDb,
    &KelvoAmpControls::compRatio,        &KelvoAmpControls::stages,        &KelvoAmpControls::preampGainDb,
    &KelvoAmpControls::stageGainTilt,    &KelvoAmpControls::stageHardness, &KelvoAmpControls::stageBias,
    &KelvoAmpControls::bassDb,           &KelvoAmpControls::midDb,         &KelvoAmpControls::midOctaves,
    &KelvoAmpControls::trebleDb,         &KelvoAmpControls::presenceDb,    &KelvoAmpControls::eqSplit,
    &KelvoAmpControls::powerDriveDb,     &KelvoAmpControls::sag,           &KelvoAmpControls::powerBias,
    &KelvoAmpControls::powerCompression, &KelvoAmpControls::lowBump,       &KelvoAmpControls::highLift,
    &KelvoAmpControls::outputDb,
};

/** Frequencies and times move geometrically, so that a halfway point is halfway in octaves. */
constexpr std::array<DoubleField, 12> geometricFields{
    &KelvoAmpControls::lowCutHz,       &KelvoAmpControls::preMidHz,      &KelvoAmpControls::brightHz,
    &KelvoAmpControls::compAttackMs,   &KelvoAmpControls::compReleaseMs, &KelvoAmpControls::couplingHz,
    &KelvoAmpControls::stageLowPassHz, &KelvoAmpControls::bassHz,        &KelvoAmpControls::midHz,
    &KelvoAmpControls::trebleHz,       &KelvoAmpControls::sagRecoveryMs, &KelvoAmpControls::cabinetHz,
};

/** Maps a 0..10 tone knob onto its reach {low, high}: 0 gives low, 5 stays at 5, 10 gives high, linearly on
    each half. */
double mapToneKnob (double knob, KelvoAmpToneRange range) noexcept
{
    const double v = std::min (10.0, std::max (0.0, knob));
    if (v <= 5.0)
        return range.low + (5.0 - range.low) * v / 5.0;
    return 5.0 + (range.high - 5.0) * (v - 5.0) / 5.0;
}

} // namespace

KelvoAmpControls KelvoAmpOneKnob::pathAt (double gain, bool extrapolate) noexcept
{
    const std::vector<KelvoAmpAnchor>& path = kelvoAmpPath();
    const std::size_t n = path.size();
    const double first = path.front().position;
    const double last = path.back().position;

    // Extrapolation reaches three positions beyond each end of the path.
    const double lo = extrapolate ? first - 3.0 : first;
    const double hi = extrapolate ? last + 3.0 : last;
    const double x = std::min (hi, std::max (lo, gain));

    // Beyond either end the segment spans two steps of the path, so the trend continues from a wider, steadier
    // base than the last step alone.
    std::size_t i0 = 0;
    std::size_t i1 = 0;
    if (n >= 3 && x < first)
    {
        i0 = 0;
        i1 = 2;
    }
    else if (n >= 3 && x > last)
    {
        i0 = n - 3;
        i1 = n - 1;
    }
    else
    {
        const std::size_t m = std::max<std::size_t> (n, 2);
        i0 = m - 2;
        i1 = m - 1;
        for (std::size_t i = 1; i + 1 < m; ++i)
        {
            if (x < path[i].position)
            {
                i0 = i - 1;
                i1 = i;
                break;
            }
        }
    }

    const KelvoAmpAnchor& lower = path[i0];
    const KelvoAmpAnchor& upper = path[i1];
    double f = (x - lower.position) / (upper.position - lower.position);
    if (!extrapolate)
        f = std::min (1.0, std::max (0.0, f));

    const KelvoAmpControls& a = lower.controls;
    const KelvoAmpControls& b = upper.controls;

    // Starting from the lower anchor covers the gate settings, which are not blended, and the auto-level flag.
    KelvoAmpControls result = a;
    for (const DoubleField field : linearFields)
        result.*field = a.*field + (b.*field - a.*field) * f;
    for (const DoubleField field : geometricFields)
        result.*field = a.*field * std::pow (b.*field / a.*field, f);
    result.cabinetSlope = f < 0.5 ? a.cabinetSlope : b.cabinetSlope;
    return result;
}

KelvoAmpToneRange KelvoAmpOneKnob::usefulRange (int control, double position) noexcept
{
    static constexpr std::array<double, 5> positions{ 1.0, 3.0, 5.0, 7.0, 9.0 };

    // Reach {low, high} of bass, mid and treble at each tone position: the hotter the amp, the narrower the
    // useful range, as a high-gain amp turns to mud or fizz at the ends of its tone knobs.
    static constexpr std::array<std::array<KelvoAmpToneRange, 5>, 3> table{ {
        { { { 0.0, 10.0 }, { 0.0, 8.0 }, { 0.0, 8.0 }, { 0.0, 8.0 }, { 0.0, 8.0 } } },
        { { { 0.0, 8.0 }, { 0.0, 7.5 }, { 0.0, 7.5 }, { 2.0, 7.5 }, { 2.0, 7.5 } } },
        { { { 0.0, 10.0 }, { 0.0, 10.0 }, { 1.5, 8.0 }, { 0.0, 7.5 }, { 0.0, 6.5 } } },
    } };

    const auto& row = table[(std::size_t) std::clamp (control, 0, 2)];
    const std::size_t i = position < 3.0 ? 0 : position < 5.0 ? 1 : position < 7.0 ? 2 : 3;
    const double w = (position - positions[i]) / (positions[i + 1] - positions[i]);
    return { row[i].low + (row[i + 1].low - row[i].low) * w, row[i].high + (row[i + 1].high - row[i].high) * w };
}

void KelvoAmpOneKnob::setControls (const KelvoAmpOneKnobControls& ctl) noexcept KELVO_NONBLOCKING
{
    if (haveControls && ctl == controls)
        return;

    // ctl may be `controls` itself; work from a copy.
    const KelvoAmpOneKnobControls in = ctl;
    controls = in;

    const std::vector<KelvoAmpAnchor>& path = kelvoAmpPath();
    const double first = path.front().position;
    const double last = path.back().position;

    // The gain structure is read at the Gain position; the filters and tone at Gain moved by Character.
    const double g = std::min (last, std::max (first, in.gain));
    const double s = std::min (3.0, std::max (-3.0, in.character));
    const KelvoAmpControls shifted = pathAt (g + s, true);
    const KelvoAmpControls plain = pathAt (g, false);

    const double f = std::min (1.0, std::max (-1.0, in.focus));
    // Drive: how hot the amp is, with the boost counted in (7 dB of boost is one position up the path).
    const double d = in.gain + std::max (in.boost, 0.0) / 7.0;
    const double dp = std::min (last, std::max (first, d));
    // Focus moves the low cut more the hotter the amp is: not at all at the bottom of the path, fully at the top.
    const double q = f * (dp - first) / (last - first);
    const double u = std::min (9.0, std::max (1.0, dp));
    const double e = std::min (1.0, std::max (0.0, in.feel));
    // The high lift of Feel fades out as the drive climbs from 3 to 9.
    const double k = std::min (1.0, std::max (0.0, (9.0 - d) / 6.0));

    const double bassMapped = mapToneKnob (in.bass, usefulRange (0, u));
    const double midMapped = mapToneKnob (in.mid, usefulRange (1, u));
    const double trebleMapped = mapToneKnob (in.treble, usefulRange (2, u));

    // Everything not set below comes from the Character-shifted point: the low cut slope, the pre-stage mid
    // and bright frequencies, the compressor, the gate times, the stage filters, the tone stack frequencies,
    // presence, the EQ split and the cabinet.
    KelvoAmpControls next = shifted;
    next.inputDb = in.input;
    next.tiltDb = in.tiltDb;
    next.lowCutHz = shifted.lowCutHz * std::exp2 (1.5 * q);
    next.lowCutDb = shifted.lowCutDb - 12.0 * q;
    next.preMidDb = shifted.preMidDb + 4.0 * f;
    next.boostDb = plain.boostDb + in.boost;
    // The gate opens from -80 dB just above 0 to -30 dB at 10.
    next.gateThresholdDb = in.gate <= 0.0 ? -100.0 : -30.0 - 5.0 * (10.0 - std::min (10.0, in.gate));
    next.stages = plain.stages;
    next.preampGainDb = plain.preampGainDb;
    next.stageGainTilt = std::min (1.0, std::max (-1.0, plain.stageGainTilt + in.stageGainTilt));
    next.stageHardness = plain.stageHardness;
    next.stageBias = plain.stageBias;
    next.bassDb = shifted.bassDb - 4.0 * f + 4.0 * (bassMapped - 5.0);
    next.midDb = shifted.midDb + 3.0 * f + 3.0 * (midMapped - 5.0);
    if (midMapped < 5.0)
        next.midOctaves = shifted.midOctaves * 0.5;
    next.trebleDb = shifted.trebleDb + 2.0 * (trebleMapped - 5.0);
    next.powerDriveDb = plain.powerDriveDb;
    next.sag = plain.sag;
    next.sagRecoveryMs = plain.sagRecoveryMs;
    next.powerBias = std::min (1.0, std::max (0.0, plain.powerBias + 0.3 * e));
    next.powerCompression = std::min (1.0, std::max (0.0, plain.powerCompression + e));
    next.lowBump = std::min (1.0, std::max (0.0, plain.lowBump + e));
    next.highLift = std::min (1.0, std::max (0.0, plain.highLift + e * k));
    next.autoLevel = true;

    // Below Gain 1 the output fades, 40 dB per decade, down to -120 dB at 0.
    const double gc = std::min (last, std::max (0.0, in.gain));
    const double fadeDb = gc >= 1.0 ? 0.0 : gc <= 0.0 ? -120.0 : std::max (-120.0, 40.0 * std::log10 (gc));
    next.outputDb = in.volume + fadeDb;

    // A knob move that leaves the engine record as it is costs the engine nothing: no apply, no ramps.
    if (!(amp.controlsApplied && next == amp.controls))
    {
        const KelvoAmpControls previous = amp.controls;
        amp.controls = next;
        amp.apply (false, &previous);
    }

    haveControls = true;
}

} // namespace morvane
