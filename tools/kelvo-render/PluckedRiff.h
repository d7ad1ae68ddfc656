#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::render
{

/** Peak level of the test riff, dBFS: a hot but unclipped DI. */
inline constexpr double riffPeakDbfs = -6.0;

/** The fixed seed of the pick noise: the same riff on every machine. */
inline constexpr std::uint32_t riffSeed = 0x4b656c76u;

/** A plucked string (Karplus-Strong with an all-pass tuning stage): a delay line of one period, excited by a burst
    of filtered noise, fed back through a two-point average and a per-period loss. */
class PluckedString
{
public:
    /** Prepares a string at this pitch. decaySeconds is the time to fall by 60 dB; brightness 0..1 shapes the pick
        (0 dull, 1 bright); pickPosition 0..0.5 is where along the string it is picked (a comb notch); level scales
        the excitation. The noise comes from seed. */
    PluckedString (double sampleRateHz, double frequencyHz, double decaySeconds, double brightness, double pickPosition,
                   double level, std::uint32_t seed);

    /** The next output sample. */
    double next() noexcept;

    /** Lets the string go: from now on it dies away within a few tens of milliseconds (the fretting hand lifts). */
    void release() noexcept;

private:
    std::vector<double> line;
    std::size_t position = 0;
    double loopGain = 1.0;
    double allpassCoefficient = 0.0;
    double previousOut = 0.0;
    double allpassIn = 0.0;
    double allpassOut = 0.0;
    double frequencyHz = 0.0;
};

/** A few bars of a rock riff on a guitar DI at 120 beats per minute: palm-muted power-chord chugs, open chords and a
    short single-note run, strummed downwards, ending on an open chord left ringing (a render must not cut what rings
    on). Mono, deterministic for a seed, peak normalised to riffPeakDbfs. Longer lengths repeat the six-second phrase
    (the chord is let go where the phrase starts again); the last 20 ms fade out. */
std::vector<float> makePluckedRiff (double sampleRateHz, double seconds, std::uint32_t seed = riffSeed);

} // namespace kelvo::render
