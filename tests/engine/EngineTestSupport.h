#pragma once

#include "engine/Decibels.h"
#include "engine/KelvoAmp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace kelvo::test
{

using morvane::BiquadSection;
using morvane::FirstOrderSection;
using morvane::KelvoAmp;
using morvane::KelvoAmpControls;

inline constexpr double pi = std::numbers::pi;

/** Gain of a first-order or Butterworth corner at its own cut-off. */
inline const double cornerDb = 20.0 * std::log10 (std::sqrt (0.5));

using morvane::dbToGain;
inline double gainToDb (double gain)
{
    return 20.0 * std::log10 (gain);
}

/** An engine prepared at the given rate with the given controls, as the host would see it. */
inline KelvoAmp preparedEngine (const KelvoAmpControls& controls, double sampleRate)
{
    KelvoAmp amp;
    amp.controls = controls;
    amp.setSampleRate (sampleRate);
    return amp;
}

/** Edits the engine's controls the way the front end does: keep the old record, write, apply with ramps. */
template <typename Edit>
void applyChange (KelvoAmp& amp, Edit&& edit)
{
    const KelvoAmpControls previous = amp.controls;
    edit (amp.controls);
    amp.apply (false, &previous);
}

/** Visits every coefficient-carrying section of a channel with a readable name. */
template <typename ChannelType, typename Visitor>
void forEachSection (ChannelType& channel, Visitor&& visit)
{
    visit (std::string ("tiltCut"), channel.tiltCut);
    visit (std::string ("tiltBoost"), channel.tiltBoost);
    visit (std::string ("lowCut1"), channel.lowCut1);
    visit (std::string ("lowCut2"), channel.lowCut2);
    visit (std::string ("bright"), channel.bright);
    visit (std::string ("presence"), channel.presence);
    visit (std::string ("dcBlocker"), channel.dcBlocker);
    visit (std::string ("highLift"), channel.highLift);
    visit (std::string ("cabinetOnePole"), channel.cabinetOnePole);
    visit (std::string ("preMid"), channel.preMid);
    visit (std::string ("bassEarly"), channel.bassEarly);
    visit (std::string ("midEarly"), channel.midEarly);
    visit (std::string ("trebleEarly"), channel.trebleEarly);
    visit (std::string ("bassLate"), channel.bassLate);
    visit (std::string ("midLate"), channel.midLate);
    visit (std::string ("trebleLate"), channel.trebleLate);
    visit (std::string ("lowBump"), channel.lowBump);
    visit (std::string ("cabinetBiquad1"), channel.cabinetBiquad1);
    visit (std::string ("cabinetBiquad2"), channel.cabinetBiquad2);
    for (std::size_t k = 0; k < channel.stageStates.size(); ++k)
    {
        const std::string stage = "stage" + std::to_string (k) + ".";
        visit (stage + "coupling", channel.stageStates[k].coupling);
        visit (stage + "lowPass", channel.stageStates[k].lowPass);
    }
}

/** Puts identity coefficients into every variable section, so that only gains and clippers shape the signal.
    The dc blocker keeps its design. */
inline void makeFiltersTransparent (KelvoAmp& amp)
{
    for (auto& channel : amp.channels)
        forEachSection (channel,
                        [] (const std::string& name, auto& section)
                        {
                            if (name == "dcBlocker")
                                return;
                            auto unity = decltype (section.coeffs){};
                            unity[unity.size() == 3 ? 1 : 2] = 1.0;
                            section.write (unity, 0);
                        });
}

/** Steady-state gain in dB of a single-input, single-output process at one frequency.

    Drives a unit cosine (so that 0 Hz and the Nyquist frequency work too), waits for the transient to die away
    and fits a cosine and a sine of that frequency to the output by least squares. */
template <typename Process>
double measureGainDb (Process&& process, double freqHz, double sampleRate, double settleSeconds = 0.5)
{
    const double w = 2.0 * pi * freqHz / sampleRate;
    std::int64_t n = 0;
    const auto settle = (std::int64_t) std::max (4096.0, settleSeconds * sampleRate);
    for (; n < settle; ++n)
        process (std::cos (w * (double) n));

    // Whole periods where possible, at least half a second.
    const double minimumWindow = std::max (4096.0, 0.5 * sampleRate);
    auto window = (std::int64_t) minimumWindow;
    if (freqHz > 0.0)
    {
        const double periods = std::max (1.0, std::round (minimumWindow * freqHz / sampleRate));
        window = (std::int64_t) std::llround (periods * sampleRate / freqHz);
    }

    double cc = 0.0, cs = 0.0, ss = 0.0, yc = 0.0, ys = 0.0;
    for (std::int64_t end = n + window; n < end; ++n)
    {
        const double c = std::cos (w * (double) n);
        const double s = std::sin (w * (double) n);
        const double y = process (c);
        cc += c * c;
        cs += c * s;
        ss += s * s;
        yc += y * c;
        ys += y * s;
    }
    if (ss < 1e-9 * cc) // 0 Hz or Nyquist: the sine vanishes
        return gainToDb (std::abs (yc / cc));
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det;
    const double b = (ys * cc - yc * cs) / det;
    return gainToDb (std::hypot (a, b));
}

/** A plucked-string-like test signal: decaying harmonics of a low note with a noisy attack, restruck
    every 0.25 s. Deterministic. */
class GuitarLikeSignal
{
public:
    GuitarLikeSignal (double sampleRate, double amplitude, double fundamentalHz = 110.0)
        : sampleRate (sampleRate)
        , amplitude (amplitude)
        , fundamentalHz (fundamentalHz)
    {
    }

    double next()
    {
        const double t = (double) (index % (std::int64_t) (0.25 * sampleRate)) / sampleRate;
        double v = 0.0;
        for (int harmonic = 1; harmonic <= 8; ++harmonic)
        {
            const double f = fundamentalHz * harmonic;
            if (f < 0.45 * sampleRate)
                v += std::sin (2.0 * pi * f * (double) index / sampleRate) * std::exp (-t * 4.0 * harmonic) / harmonic;
        }
        noiseState = noiseState * 6364136223846793005ULL + 1442695040888963407ULL;
        const double noise = (double) (noiseState >> 11) / 9007199254740992.0 * 2.0 - 1.0;
        v += noise * std::exp (-t * 200.0);
        ++index;
        return amplitude * 0.5 * v;
    }

private:
    double sampleRate;
    double amplitude;
    double fundamentalHz;
    std::int64_t index = 0;
    std::uint64_t noiseState = 0x2545F4914F6CDD1DULL;
};

} // namespace kelvo::test
