#pragma once

// Deterministic test signals and small helpers shared by the plug-in tests.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace kelvo::test
{

/** A guitar-like test signal: a decaying 110 Hz tone with its octave, plus a little seeded noise, at about -10 dBFS.
    Channel c uses its own seed, so the channels differ. */
inline juce::AudioBuffer<float> makeSignal (int numChannels, int numSamples, double sampleRateHz, int seed = 1)
{
    constexpr double fundamentalHz = 110.0;
    constexpr double toneAmplitude = 0.3;
    constexpr double noiseAmplitude = 0.02;
    constexpr double decayPerSecond = 3.0;

    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    for (int channel = 0; channel < numChannels; ++channel)
    {
        juce::Random random (seed * 1000 + channel);
        auto* samples = buffer.getWritePointer (channel);
        for (int i = 0; i < numSamples; ++i)
        {
            const double t = i / sampleRateHz;
            const double phase = 2.0 * std::numbers::pi * fundamentalHz * t * (1.0 + 0.01 * channel);
            const double tone = (std::sin (phase) + 0.5 * std::sin (2.0 * phase)) * std::exp (-decayPerSecond * t);
            samples[i] = static_cast<float> (toneAmplitude * tone + noiseAmplitude * (2.0 * random.nextDouble() - 1.0));
        }
    }
    return buffer;
}

/** True when the two buffers hold the same samples, bit for bit. */
inline bool bitIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel),
                         sizeof (float) * static_cast<size_t> (a.getNumSamples())) != 0)
            return false;

    return true;
}

/** True when every sample is finite. */
inline bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (!std::isfinite (buffer.getSample (channel, i)))
                return false;

    return true;
}

} // namespace kelvo::test
