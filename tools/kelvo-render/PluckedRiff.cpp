#include "PluckedRiff.h"

#include "engine/Decibels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace kelvo::render
{

namespace
{

/** A small linear congruential generator: the same numbers everywhere, unlike the standard distributions. */
class NoiseSource
{
public:
    explicit NoiseSource (std::uint32_t seed) noexcept
        : state (seed)
    {
    }

    /** Uniform in -1..1. */
    double next() noexcept
    {
        return static_cast<double> (nextWord() >> 8) / 8388608.0 - 1.0; // 24 bits over 2^23
    }

    /** The next raw 32-bit state. */
    std::uint32_t nextWord() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return state;
    }

private:
    std::uint32_t state;
};

double midiToHz (int note) noexcept
{
    return 440.0 * std::exp2 ((note - 69) / 12.0);
}

/** One strum: which strings sound, for how long, and how they are played. */
struct RiffEvent
{
    double startBeat;
    double lengthBeats;
    std::array<int, 3> notes; ///< MIDI notes, low string first; 0 = unused
    double level;
    bool palmMuted;
};

// MIDI notes of the power chords (root, fifth, octave) in standard tuning.
constexpr std::array<int, 3> e5{ 40, 47, 52 };
constexpr std::array<int, 3> g5{ 43, 50, 55 };
constexpr std::array<int, 3> a5{ 45, 52, 57 };
constexpr std::array<int, 3> d5{ 50, 57, 62 };
constexpr std::array<int, 3> c5{ 48, 55, 60 };

constexpr std::array<int, 3> single (int note)
{
    return { note, 0, 0 };
}

// Three bars of 4/4: chugs, a chord change, a short run, and a ringing end.
constexpr double phraseBeats = 12.0;
constexpr std::array<RiffEvent, 22> phrase{ {
    { 0.0, 0.5, e5, 0.8, true },
    { 0.5, 0.5, e5, 0.6, true },
    { 1.0, 0.5, e5, 0.7, true },
    { 1.5, 0.5, e5, 0.6, true },
    { 2.0, 0.5, g5, 1.0, false },
    { 2.5, 1.5, a5, 1.0, false },
    { 4.0, 0.5, e5, 0.8, true },
    { 4.5, 0.5, e5, 0.6, true },
    { 5.0, 0.5, e5, 0.7, true },
    { 5.5, 0.5, e5, 0.6, true },
    { 6.0, 0.5, d5, 1.0, false },
    { 6.5, 0.5, c5, 0.9, false },
    { 7.0, 0.25, single (52), 0.9, false },
    { 7.25, 0.25, single (55), 0.8, false },
    { 7.5, 0.25, single (57), 0.9, false },
    { 7.75, 0.25, single (59), 0.8, false },
    { 8.0, 1.0, e5, 1.0, false },
    { 9.0, 0.5, e5, 0.6, true },
    { 9.5, 0.5, e5, 0.6, true },
    { 10.0, 0.5, a5, 1.0, false },
    { 10.5, 0.5, g5, 0.9, false },
    { 11.0, 1.0, e5, 1.0, false }, // left ringing: at the end of the riff it is still sounding
} };

constexpr double beatsPerSecond = 2.0; // 120 beats per minute
constexpr double strumSpacingSeconds = 0.008;
constexpr double openDecaySeconds = 2.5;
constexpr double mutedDecaySeconds = 0.12;
constexpr double releaseSeconds = 0.03;
constexpr double fadeOutSeconds = 0.02;
constexpr double dcBlockHz = 20.0;
constexpr double pi = std::numbers::pi;

} // namespace

PluckedString::PluckedString (double sampleRateHz, double frequency, double decaySeconds, double brightness,
                              double pickPosition, double level, std::uint32_t seed)
    : frequencyHz (frequency)
{
    // The two-point average delays by half a sample; the all-pass makes up the fraction of the period.
    const double periodSamples = sampleRateHz / frequency - 0.5;
    const auto length = static_cast<size_t> (std::max (2.0, std::floor (periodSamples)));
    const double fraction = std::clamp (periodSamples - static_cast<double> (length), 0.1, 1.0);
    allpassCoefficient = (1.0 - fraction) / (1.0 + fraction);
    loopGain = std::pow (10.0, -3.0 / (decaySeconds * frequency));

    // The pick: noise, low-passed more for a softer attack, with a notch comb for the pick position.
    line.assign (length, 0.0);
    NoiseSource noise (seed);
    const double smoothing = 1.0 - std::clamp (brightness, 0.05, 1.0);
    double lowPassed = 0.0;
    for (auto& sample : line)
    {
        lowPassed += (1.0 - smoothing) * (noise.next() - lowPassed);
        sample = lowPassed;
    }
    const auto combDelay = static_cast<size_t> (std::round (pickPosition * static_cast<double> (length)));
    if (combDelay > 0 && combDelay < length)
        for (size_t i = length - 1; i >= combDelay; --i)
            line[i] -= line[i - combDelay];

    double mean = 0.0;
    for (double sample : line)
        mean += sample;
    mean /= static_cast<double> (length);
    for (auto& sample : line)
        sample = (sample - mean) * level;
}

double PluckedString::next() noexcept
{
    const double out = line[position];
    const double averaged = loopGain * 0.5 * (out + previousOut);
    previousOut = out;

    const double tuned = allpassCoefficient * averaged + allpassIn - allpassCoefficient * allpassOut;
    allpassIn = averaged;
    allpassOut = tuned;

    line[position] = tuned;
    position = position + 1 == line.size() ? 0 : position + 1;
    return out;
}

void PluckedString::release() noexcept
{
    // Down by 60 dB within the release time: a per-period gain for that short decay.
    const double releasePerPeriod = std::pow (10.0, -3.0 / (releaseSeconds * frequencyHz));
    loopGain = std::min (loopGain, releasePerPeriod);
}

std::vector<float> makePluckedRiff (double sampleRateHz, double seconds, std::uint32_t seed)
{
    const auto totalSamples = static_cast<size_t> (std::llround (seconds * sampleRateHz));
    std::vector<double> mix (totalSamples, 0.0);

    NoiseSource seeds (seed);
    const double phraseSeconds = phraseBeats / beatsPerSecond;

    for (int repeat = 0; static_cast<double> (repeat) * phraseSeconds < seconds; ++repeat)
    {
        for (const auto& event : phrase)
        {
            const double eventStart = static_cast<double> (repeat) * phraseSeconds + event.startBeat / beatsPerSecond;
            const double eventEnd = eventStart + event.lengthBeats / beatsPerSecond;

            for (size_t string = 0; string < event.notes.size(); ++string)
            {
                const int note = event.notes[string];
                if (note == 0)
                    continue;

                const double onset = eventStart + strumSpacingSeconds * static_cast<double> (string);
                const auto first = static_cast<size_t> (std::llround (onset * sampleRateHz));
                if (first >= totalSamples)
                    continue;

                // A little variation per pluck, from the same seeded stream.
                const double jitter = 0.05 * seeds.next();
                PluckedString voice (sampleRateHz, midiToHz (note),
                                     event.palmMuted ? mutedDecaySeconds : openDecaySeconds,
                                     event.palmMuted ? 0.35 : 0.75 + jitter, 0.13 + jitter * 0.2,
                                     event.level * (1.0 + jitter), seeds.nextWord());

                const auto releaseAt = static_cast<size_t> (std::llround (eventEnd * sampleRateHz));
                const auto silentAfter =
                    releaseAt + static_cast<size_t> (std::llround (4.0 * releaseSeconds * sampleRateHz));
                const auto last = std::min (totalSamples, silentAfter);
                for (size_t i = first; i < last; ++i)
                {
                    if (i == releaseAt)
                        voice.release();
                    mix[i] += voice.next();
                }
            }
        }
    }

    // The pickup passes no DC; then a short fade so the file ends quietly.
    const double dcCoefficient = std::exp (-2.0 * pi * dcBlockHz / sampleRateHz);
    double previousIn = 0.0;
    double previousOut = 0.0;
    for (auto& sample : mix)
    {
        const double out = sample - previousIn + dcCoefficient * previousOut;
        previousIn = sample;
        previousOut = out;
        sample = out;
    }
    const auto fadeSamples =
        std::min (totalSamples, static_cast<size_t> (std::llround (fadeOutSeconds * sampleRateHz)));
    for (size_t i = 0; i < fadeSamples; ++i)
        mix[totalSamples - 1 - i] *= static_cast<double> (i) / static_cast<double> (fadeSamples);

    double peak = 0.0;
    for (double sample : mix)
        peak = std::max (peak, std::abs (sample));
    const double scale = peak > 0.0 ? morvane::dbToGain (riffPeakDbfs) / peak : 0.0;

    std::vector<float> riff (totalSamples);
    std::transform (mix.begin(), mix.end(), riff.begin(),
                    [scale] (double sample) { return static_cast<float> (sample * scale); });
    return riff;
}

} // namespace kelvo::render
