#pragma once

// Helpers shared by the hardening tests, the soak, the real-time driver and the benchmark: parameter access by ID,
// random automation as a host sends it, range checks, and signals of the kinds a host may deliver.

#include "AmpOneKnobProcessor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>

namespace kelvo::hardening
{

/** The sample rates a host may run at, low to high. */
inline constexpr std::array<double, 13> sampleRatesHz = { 8000.0,   11025.0,  16000.0, 22050.0, 32000.0,
                                                          44100.0,  48000.0,  88200.0, 96000.0, 176400.0,
                                                          192000.0, 352800.0, 384000.0 };

/** The largest block a host hands over. */
inline constexpr int maxBlockFrames = 8192;

/** A generous bound for any output sample, 36 dB over full scale. The loudest settings reach about 23 dB over
    (input +24 dB, bass 10 and volume +11 dB on the clean end of the path); a chain that blows up goes far beyond. */
inline constexpr float outputBound = 64.0f;

inline juce::RangedAudioParameter& parameter (juce::AudioProcessor& processor, int index)
{
    return *static_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
}

inline juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, juce::StringRef id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->paramID == id)
            return ranged;
    return nullptr;
}

inline void setPlainValue (juce::AudioProcessor& processor, juce::StringRef id, float value)
{
    auto* p = findParameter (processor, id);
    jassert (p != nullptr);
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}

inline float plainValue (juce::AudioProcessor& processor, juce::StringRef id)
{
    auto* p = findParameter (processor, id);
    jassert (p != nullptr);
    return p->convertFrom0to1 (p->getValue());
}

/** Every parameter back at its default. */
inline void setDefaults (juce::AudioProcessor& processor)
{
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost (p->getDefaultValue());
}

/** Moves `count` randomly chosen parameters to random places, one now and then at an end of its range. */
inline void automate (juce::AudioProcessor& processor, juce::Random& random, int count)
{
    const auto& all = processor.getParameters();
    for (int i = 0; i < count; ++i)
    {
        auto* p = all[random.nextInt (all.size())];
        const int pick = random.nextInt (10);
        p->setValueNotifyingHost (pick == 0 ? 0.0f : pick == 1 ? 1.0f : random.nextFloat());
    }
}

/** Every parameter at one end of its range: the bits of `corner` choose the upper ends. */
inline void setCorner (juce::AudioProcessor& processor, unsigned corner)
{
    const auto& all = processor.getParameters();
    for (int i = 0; i < all.size(); ++i)
        all[i]->setValueNotifyingHost ((corner >> i) & 1u ? 1.0f : 0.0f);
}

/** Empty when every parameter holds a finite value inside its range, on a step; else what is wrong. */
inline std::string parameterRangeProblem (juce::AudioProcessor& processor)
{
    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (ranged == nullptr)
            return "a parameter that is not ranged";

        const float normalised = ranged->getValue();
        const float plain = ranged->convertFrom0to1 (normalised);
        const auto& range = ranged->getNormalisableRange();
        const auto what =
            ranged->paramID.toStdString() + " = " + std::to_string (plain) + " (" + std::to_string (normalised) + ")";

        if (!std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            return "normalised value out of [0, 1]: " + what;
        if (!std::isfinite (plain) || plain < range.start || plain > range.end)
            return "plain value out of range: " + what;

        const double steps = (static_cast<double> (plain) - range.start) / range.interval;
        if (std::abs (steps - std::round (steps)) > 1e-3)
            return "plain value off its step: " + what;
    }
    return {};
}

/** True when every field of the record is finite. */
inline bool allFinite (const morvane::KelvoAmpOneKnobControls& c)
{
    for (double v : { c.input, c.tiltDb, c.gain, c.character, c.focus, c.boost, c.stageGainTilt, c.feel, c.bass, c.mid,
                      c.treble, c.gate, c.volume })
        if (!std::isfinite (v))
            return false;
    return true;
}

/** The largest magnitude in the buffer; NaN when any sample is NaN or infinite. */
inline float peak (const juce::AudioBuffer<float>& buffer)
{
    float largest = 0.0f;
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float v = buffer.getSample (channel, i);
            if (!std::isfinite (v))
                return std::numeric_limits<float>::quiet_NaN();
            largest = std::max (largest, std::abs (v));
        }
    return largest;
}

/** What a host may feed the plug-in for a while. */
enum class SignalKind
{
    silence,   ///< exact zeros
    guitar,    ///< plucked notes with harmonics and a little noise, about -10 dBFS
    fullScale, ///< a full-scale square wave
    whisper,   ///< noise at -120 dBFS, where denormals live once it has been amplified and filtered away
    offset     ///< a constant of 0.5: DC into the chain
};

/** A continuous signal of one kind; successive calls go on where the last one stopped. */
class SignalSource
{
public:
    explicit SignalSource (int seed)
        : random (seed)
    {
    }

    void fill (juce::AudioBuffer<float>& buffer, int numFrames, SignalKind kind, double sampleRateHz)
    {
        for (int i = 0; i < numFrames; ++i)
        {
            const float v = next (kind, sampleRateHz);
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.setSample (channel, i, channel == 0 ? v : 0.9f * v);
        }
    }

private:
    float noise() { return 2.0f * random.nextFloat() - 1.0f; }

    float next (SignalKind kind, double sampleRateHz)
    {
        switch (kind)
        {
            case SignalKind::silence:
                return 0.0f;
            case SignalKind::whisper:
                return 1.0e-6f * noise();
            case SignalKind::offset:
                return 0.5f;
            case SignalKind::fullScale:
                phase += 110.0 / sampleRateHz;
                phase -= std::floor (phase);
                return phase < 0.5 ? 1.0f : -1.0f;
            case SignalKind::guitar:
                break;
        }

        // A new note every 0.4 s, one of a few pitches, decaying.
        if (noteAge >= 0.4 * sampleRateHz)
        {
            constexpr std::array<double, 5> pitchesHz = { 82.4, 110.0, 146.8, 196.0, 329.6 };
            noteHz = pitchesHz[static_cast<size_t> (random.nextInt (static_cast<int> (pitchesHz.size())))];
            noteAge = 0;
        }
        const double t = noteAge++ / sampleRateHz;
        phase += noteHz / sampleRateHz;
        phase -= std::floor (phase);
        const double angle = 2.0 * std::numbers::pi * phase;
        const double tone = (std::sin (angle) + 0.5 * std::sin (2.0 * angle) + 0.25 * std::sin (3.0 * angle));
        return static_cast<float> (0.25 * tone * std::exp (-3.0 * t) + 0.003 * noise());
    }

    juce::Random random;
    double phase = 0.0;
    double noteHz = 110.0;
    double noteAge = 1.0e9;
};

} // namespace kelvo::hardening
