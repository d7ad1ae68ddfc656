// The LV2 plug-in: the one-knob front end behind eleven control ports and mono or stereo audio ports.
//
// A control port's value is the parameter's plain value; it is snapped to the parameter's step as the VST 3
// parameter snaps it and scaled by the parameter table into the front end's controls, so both formats sound the
// same at the same settings. Everything is allocated in instantiate(); run() neither allocates, locks nor calls the
// system. activate() sets the rate; the first run() after it starts the engine with the controls of that moment.

#include "KelvoAmpLv2Bundle.h"

#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobRunner.h"

#include <lv2/core/lv2.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace kelvo::lv2
{
namespace
{

/** One instance: the ports as the host connected them and the runner they drive. */
struct Instance
{
    const Variant* variant = nullptr;
    double sampleRate = 0.0;
    std::array<const float*, numControlPorts> controls{};
    std::array<const float*, 2> inputs{};
    std::array<float*, 2> outputs{};
    morvane::KelvoAmpOneKnobRunner runner;

    /** The control ports' values in the front end's units; a port the host has not connected yet reads as its
        parameter's default. */
    morvane::KelvoAmpOneKnobControls readControls() const noexcept KELVO_NONBLOCKING
    {
        morvane::KelvoAmpOneKnobControls result; // tilt and stage gain tilt: 0
        const auto table = morvane::kelvoAmpParameters();
        for (size_t i = 0; i < table.size(); ++i)
        {
            const auto& parameter = table[i];
            const float value = controls[i] != nullptr ? *controls[i] : parameter.defaultValue;
            result.*parameter.control = parameter.toControl (static_cast<double> (parameter.snap (value)));
        }
        return result;
    }
};

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double sampleRate, const char*, const LV2_Feature* const*)
{
    if (!(std::isfinite (sampleRate) && sampleRate > 0.0))
        return nullptr;

    const Variant* variant = nullptr;
    for (const auto& v : variants)
        if (descriptor != nullptr && descriptor->URI != nullptr && std::strcmp (descriptor->URI, v.uri) == 0)
            variant = &v;
    if (variant == nullptr)
        return nullptr;

    // The runner builds the engine and, on the first instance, the gain path: all the memory it will ever use. No
    // exception may reach the host, which is C.
    try
    {
        auto instance = std::make_unique<Instance>();
        instance->variant = variant;
        instance->sampleRate = sampleRate;
        // activate() sets the rate again; a host that runs without activating still gets the rate it asked for.
        instance->runner.prepare (sampleRate, instance->runner.oneKnob.controls);
        return instance.release();
    }
    catch (...)
    {
        return nullptr;
    }
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    auto& instance = *static_cast<Instance*> (handle);
    const auto& variant = *instance.variant;

    if (port < numControlPorts)
        instance.controls[port] = static_cast<const float*> (data);
    else if (port < variant.outputPort (0))
        instance.inputs[port - variant.inputPort (0)] = static_cast<const float*> (data);
    else if (port < variant.numPorts())
        instance.outputs[port - variant.outputPort (0)] = static_cast<float*> (data);
}

void activate (LV2_Handle handle)
{
    auto& instance = *static_cast<Instance*> (handle);
    // Hosts may connect or set the control ports after activate(): the first run() lands the controls it finds at
    // once, as the VST 3 processor's first block after prepareToPlay does.
    instance.runner.prepare (instance.sampleRate, instance.runner.oneKnob.controls);
}

void run (LV2_Handle handle, uint32_t sampleCount) KELVO_NONBLOCKING
{
    auto& instance = *static_cast<Instance*> (handle);
    const auto& variant = *instance.variant;

    // Hosts connect every port before they run; should one not have, the block runs with the channels in front of
    // the first missing one.
    int numInputs = 0;
    while (numInputs < variant.numInputs && instance.inputs[static_cast<size_t> (numInputs)] != nullptr)
        ++numInputs;
    int numOutputs = 0;
    while (numOutputs < variant.numOutputs && instance.outputs[static_cast<size_t> (numOutputs)] != nullptr)
        ++numOutputs;

    instance.runner.process (instance.inputs.data(), instance.outputs.data(), numInputs, numOutputs,
                             static_cast<int> (sampleCount), instance.readControls());
}

void deactivate (LV2_Handle) {}

void cleanup (LV2_Handle handle)
{
    delete static_cast<Instance*> (handle);
}

const void* extensionData (const char*)
{
    return nullptr;
}

constexpr std::array<LV2_Descriptor, variants.size()> descriptors{ {
    { variants[0].uri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData },
    { variants[1].uri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData },
} };

} // namespace
} // namespace kelvo::lv2

/** The host's way in: the stereo plug-in at index 0, the mono one at 1. */
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index < kelvo::lv2::descriptors.size() ? &kelvo::lv2::descriptors[index] : nullptr;
}
