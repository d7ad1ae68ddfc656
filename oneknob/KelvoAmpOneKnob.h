#pragma once

#include "engine/KelvoAmp.h"

#include <vector>

namespace morvane
{

/** A named voicing of the amp: a complete engine record. A name that starts with a number places the
    voicing on the gain path at that position. */
struct KelvoAmpPreset
{
    const char* name;
    const char* description;
    KelvoAmpControls controls;
};

/** One point of the gain path. */
struct KelvoAmpAnchor
{
    double position;
    const char* name;
    KelvoAmpControls controls;
};

/** The gain path: nine anchors in ascending position, built once on first use and shared, read-only. */
const std::vector<KelvoAmpAnchor>& kelvoAmpPath();

/** The thirteen voicings the path is made from, in table order (anchors and the off-path references). */
std::vector<KelvoAmpPreset> kelvoAmpVoicings();

/** The plug-in's controls in the units the front end expects. */
struct KelvoAmpOneKnobControls
{
    double input = 0.0;         ///< input level, dB
    double tiltDb = 0.0;        ///< input tilt, dB, passed straight on
    double gain = 5.0;          ///< position on the gain path, 0..10
    double character = 0.0;     ///< path offset for the tone parts, -3..3 positions
    double focus = 0.0;         ///< -1..1
    double boost = 0.0;         ///< clean boost, dB
    double stageGainTilt = 0.0; ///< added to the path's stage gain tilt
    double feel = 0.0;          ///< 0..1
    double bass = 5.0;          ///< knob 0..10, 5 neutral
    double mid = 5.0;           ///< knob 0..10, 5 neutral
    double treble = 5.0;        ///< knob 0..10, 5 neutral
    double gate = 0.0;          ///< knob 0..10, 0 = off
    double volume = 0.0;        ///< output level, dB

    /** Field by field; a NaN never equals anything, so NaN control values always count as changed. */
    bool operator== (const KelvoAmpOneKnobControls&) const = default;
};

/** A {low, high} pair of a tone knob's reach. */
struct KelvoAmpToneRange
{
    double low;
    double high;
};

/** The one-knob front end: maps the plug-in's controls onto the engine it owns. */
class KelvoAmpOneKnob
{
public:
    /** Maps ctl onto the engine record and applies it; returns at once when ctl equals the stored controls.
        ctl may be this object's own `controls`. */
    void setControls (const KelvoAmpOneKnobControls& ctl) noexcept KELVO_NONBLOCKING;

    /** The engine record at a position of the gain path. With extrapolate, the range grows by three positions
        at each end and the path's trend continues beyond its ends; without, the record stays within the path. */
    static KelvoAmpControls pathAt (double gain, bool extrapolate) noexcept;

    /** The reach of tone control 0 (bass), 1 (mid) or 2 (treble) at a tone position 1..9. */
    static KelvoAmpToneRange usefulRange (int control, double position) noexcept;

    KelvoAmpOneKnobControls controls;
    bool haveControls = false;
    KelvoAmp amp;
};

} // namespace morvane
