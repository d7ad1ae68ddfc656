#pragma once

#include "oneknob/KelvoAmpOneKnobParameters.h"

#include <array>
#include <cstdint>

/** The LV2 bundle's facts that both the plug-in and the generator of its description read: the two variants, their
    URIs and names, and the order of their ports. */
namespace kelvo::lv2
{

/** The number of control ports: one per parameter of the table, in its order. */
inline constexpr std::uint32_t numControlPorts = static_cast<std::uint32_t> (morvane::kelvoAmpParameterTable.size());

/** One audio port: its symbol and the name hosts show. */
struct AudioPort
{
    const char* symbol;
    const char* name;
};

/** One plug-in of the bundle. Ports: the controls at indices 0..10 in the table's order (so a control's port index
    is its parameter index), then the audio inputs, then the audio outputs. */
struct Variant
{
    const char* uri;        ///< the plug-in's URI
    const char* name;       ///< doap:name
    const char* presetBase; ///< the factory presets' URIs are this followed by a short form of the program's name
    int numInputs;          ///< audio inputs
    int numOutputs;         ///< audio outputs
    std::array<AudioPort, 2> inputs;
    std::array<AudioPort, 2> outputs;

    /** The port index of audio input `channel`. */
    constexpr std::uint32_t inputPort (int channel) const noexcept
    {
        return numControlPorts + static_cast<std::uint32_t> (channel);
    }

    /** The port index of audio output `channel`. */
    constexpr std::uint32_t outputPort (int channel) const noexcept
    {
        return numControlPorts + static_cast<std::uint32_t> (numInputs + channel);
    }

    /** Every port of the variant. */
    constexpr std::uint32_t numPorts() const noexcept
    {
        return numControlPorts + static_cast<std::uint32_t> (numInputs + numOutputs);
    }
};

/** The stereo plug-in keeps the URI that hosts' saved sessions know; the mono one is the same URI with "#mono". */
inline constexpr std::array<Variant, 2> variants{ {
    { "urn:orlend:kelvo-amp-one-knob",
      "Kelvo Amp One Knob",
      "urn:orlend:kelvo-amp-one-knob:preset:",
      2,
      2,
      { { { "in_l", "In L" }, { "in_r", "In R" } } },
      { { { "out_l", "Out L" }, { "out_r", "Out R" } } } },
    { "urn:orlend:kelvo-amp-one-knob#mono",
      "Kelvo Amp One Knob (Mono)",
      "urn:orlend:kelvo-amp-one-knob:mono-preset:",
      1,
      1,
      { { { "in", "In" }, { nullptr, nullptr } } },
      { { { "out", "Out" }, { nullptr, nullptr } } } },
} };

/** The maintainer's name in the description. */
inline constexpr const char* maintainer = "Orlend";

} // namespace kelvo::lv2
