/*
 * Builds the factory program list in host order: "Default", then one program per gain-path anchor
 * at that anchor's position, then two approximations made with Focus. Each program sets only gain
 * and focus.
 */
#include "oneknob/KelvoAmpOneKnobPrograms.h"

namespace morvane
{

std::vector<KelvoAmpOneKnobPreset> kelvoAmpOneKnobPrograms()
{
    const auto& path = kelvoAmpPath();
    std::vector<KelvoAmpOneKnobPreset> list;
    // Room for "Default", every anchor and the two approximations.
    list.reserve (path.size() + 3);

    auto program = [&list] (const char* name, const char* description, double gain, double focus)
    {
        // The empty braces give the controls their member defaults, such as tone knobs at 5 and
        // levels at 0 dB.
        KelvoAmpOneKnobPreset preset{ name, description, {} };
        preset.controls.gain = gain;
        preset.controls.focus = focus;
        list.push_back (preset);
    };

    program ("Default", "Gain 5, everything at noon", 5.0, 0.0);

    for (const auto& anchor : path)
        program (anchor.name, "The path at this Gain, everything else at noon", anchor.position, 0.0);

    program ("JCM800 + Screamer (7, Focus up)",
             "Approximate: the path at 7 with Focus full up, the boost pedal in front", 7.0, 1.0);
    program ("Dual Rectifier (9, Focus down)",
             "Approximate: the path at 9 with Focus full down, loose lows and the scoop", 9.0, -1.0);
    return list;
}

} // namespace morvane
