#pragma once

#include "oneknob/KelvoAmpOneKnob.h"

#include <vector>

namespace morvane
{

/** One factory program: static texts and the control values in the front end's units. */
struct KelvoAmpOneKnobPreset
{
    const char* name;        ///< the name hosts show
    const char* description; ///< one line on what it is
    KelvoAmpOneKnobControls controls;
};

/** The twelve factory programs, in the order hosts list them: "Default" (Gain 5, everything at noon), one program
    per anchor of the gain path at its position (named after the anchor), then two approximations of voicings off the
    path made with Focus. Every control a program does not name stays neutral: tone knobs at noon, no boost, feel or
    gate, levels at 0 dB. Every format, tool and test takes the list from here. */
std::vector<KelvoAmpOneKnobPreset> kelvoAmpOneKnobPrograms();

} // namespace morvane
