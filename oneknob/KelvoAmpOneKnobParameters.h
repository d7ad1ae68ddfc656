#pragma once

#include "oneknob/KelvoAmpOneKnob.h"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

namespace morvane
{

/** One of the plug-in's parameters: what a host shows of it and how its plain value drives the front end.

    Every format and tool reads these facts from kelvoAmpParameters(): the VST 3 shell creates its parameters from
    them, the LV2 description is written from them, the re-amp tool checks its command line against them. A plain
    value is a whole number of steps above the minimum; the front end's control is (plain - offset) * multiplier /
    divisor, in double precision, and a program's control goes back the inverse way. */
struct KelvoAmpParameter
{
    const char* id;     ///< the parameter ID, also the key in the saved state and the LV2 port symbol: "gain"
    const char* name;   ///< the name hosts show: "Gain"
    const char* unit;   ///< the label shown beside the value ("dB", "%") or empty
    float minimum;      ///< lowest plain value
    float maximum;      ///< highest plain value
    float step;         ///< plain values snap to multiples of this above the minimum
    float defaultValue; ///< the value of a fresh instance, and of the "Default" program
    int decimals;       ///< decimals in the value's text: 1 for a step of 0.1, 2 for 0.01, 0 for whole numbers

    double KelvoAmpOneKnobControls::*control; ///< the front end's field this parameter drives
    double offset;                            ///< subtracted from the plain value first
    double multiplier;                        ///< then multiplied
    double divisor;                           ///< then divided

    /** The plain value a host's value stands for: clamped to the range (NaN reads as the minimum), snapped to the
        nearest whole number of steps above the minimum, clamped again. In float, operation for operation as JUCE's
        NormalisableRange<float> snaps, so a value set in any format plays as the VST 3 parameter plays it. */
    float snap (float value) const noexcept
    {
        const float clamped = value > minimum ? (value < maximum ? value : maximum) : minimum;
        const float snapped = step > 0.0f ? minimum + step * std::floor ((clamped - minimum) / step + 0.5f) : clamped;
        return (snapped <= minimum || maximum <= minimum) ? minimum : (snapped >= maximum ? maximum : snapped);
    }

    /** The front end's control value for a plain value. */
    constexpr double toControl (double plain) const noexcept { return (plain - offset) * multiplier / divisor; }

    /** The plain value that gives a control value: the inverse of toControl. */
    constexpr double toPlain (double controlValue) const noexcept
    {
        return controlValue * divisor / multiplier + offset;
    }

    /** The plain value of this parameter that gives a record's control. */
    constexpr double plainFrom (const KelvoAmpOneKnobControls& controls) const noexcept
    {
        return toPlain (controls.*control);
    }
};

/** The plug-in's eleven parameters in their index order (the order hosts list them). */
inline constexpr std::array<KelvoAmpParameter, 11> kelvoAmpParameterTable{ {
    // clang-format off
    //  id           name         unit  minimum maximum step   default dec  control                                offset mult  div
    { "input",     "Input",     "dB", -24.0f,  24.0f, 0.1f,  0.0f,   1, &KelvoAmpOneKnobControls::input,     0.0, 1.0, 1.0 },
    // 0..10 on the knob is 0..40 dB of clean boost.
    { "boost",     "Boost",     "",     0.0f,  10.0f, 0.01f, 0.0f,   2, &KelvoAmpOneKnobControls::boost,     0.0, 4.0, 1.0 },
    { "gain",      "Gain",      "",     0.0f,  10.0f, 0.01f, 5.0f,   2, &KelvoAmpOneKnobControls::gain,      0.0, 1.0, 1.0 },
    // The tone voicing moves by up to three positions of the gain path either way of Gain.
    { "character", "Character", "",     0.0f,  10.0f, 0.01f, 5.0f,   2, &KelvoAmpOneKnobControls::character, 5.0, 0.6, 1.0 },
    { "focus",     "Focus",     "%", -100.0f, 100.0f, 1.0f,  0.0f,   0, &KelvoAmpOneKnobControls::focus,     0.0, 1.0, 100.0 },
    { "feel",      "Feel",      "",     0.0f,  10.0f, 0.01f, 0.0f,   2, &KelvoAmpOneKnobControls::feel,      0.0, 1.0, 10.0 },
    { "bass",      "Bass",      "",     0.0f,  10.0f, 0.01f, 5.0f,   2, &KelvoAmpOneKnobControls::bass,      0.0, 1.0, 1.0 },
    { "mid",       "Mid",       "",     0.0f,  10.0f, 0.01f, 5.0f,   2, &KelvoAmpOneKnobControls::mid,       0.0, 1.0, 1.0 },
    { "treble",    "Treble",    "",     0.0f,  10.0f, 0.01f, 5.0f,   2, &KelvoAmpOneKnobControls::treble,    0.0, 1.0, 1.0 },
    { "gate",      "Gate",      "",     0.0f,  10.0f, 0.01f, 0.0f,   2, &KelvoAmpOneKnobControls::gate,      0.0, 1.0, 1.0 },
    { "volume",    "Volume",    "dB", -24.0f,  12.0f, 0.1f,  0.0f,   1, &KelvoAmpOneKnobControls::volume,    0.0, 1.0, 1.0 },
    // clang-format on
} };

/** The eleven parameters in their index order. */
constexpr std::span<const KelvoAmpParameter> kelvoAmpParameters() noexcept
{
    return kelvoAmpParameterTable;
}

/** The parameter with this ID (exact, lower case), or null. */
constexpr const KelvoAmpParameter* findKelvoAmpParameter (std::string_view id) noexcept
{
    for (const auto& parameter : kelvoAmpParameterTable)
        if (id == parameter.id)
            return &parameter;
    return nullptr;
}

} // namespace morvane
