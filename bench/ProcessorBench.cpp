// Cost of the plug-in's processor per stereo frame, called directly as a host would: the guitar signal in blocks of
// 32 to 2048 frames with the parameters standing still or with Gain moving every block, and the three bus layouts
// (stereo with equal channels, as a mono source on a stereo track arrives, and with two different ones).

#include "BenchAudio.h"
#include "BenchCounters.h"

#include "AmpOneKnobProcessor.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{

/** How the parameters behave while the signal plays. */
enum class Automation
{
    none,
    gainEveryBlock
};

juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::RangedAudioParameter*> (parameter); withId && withId->paramID == id)
            return withId;
    return nullptr;
}

/** Gain for block number `block` of a sweep between 2 and 10 and back, 0.05 per block (every block a new value). */
float sweptGain (std::int64_t block)
{
    constexpr int stepsUp = 160;
    const auto phase = int (block % (2 * stepsUp));
    const int step = phase < stepsUp ? phase : 2 * stepsUp - phase;
    return 2.0f + 0.05f * float (step);
}

/** What the input channels carry: the same signal on every one (a mono source on a stereo track, as hosts send it),
    or on the right channel the signal from half-way through, so that the channels differ. */
enum class Channels
{
    equal,
    distinct
};

/** Plays the whole guitar signal through a prepared processor in blocks of blockFrames, the way a host does: copy a
    block in, process it in place, copy it out. */
void runProcessor (benchmark::State& state, int inputs, int outputs, int blockFrames, Automation automation,
                   Channels channelsIn = Channels::equal)
{
    const auto& signal = kelvo::bench::guitarSignal();
    AmpOneKnobProcessor processor;

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (inputs));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (outputs));
    if (!processor.setBusesLayout (layout))
    {
        state.SkipWithError ("layout not supported");
        return;
    }
    processor.setRateAndBufferSizeDetails (signal.sampleRateHz, blockFrames);
    processor.prepareToPlay (signal.sampleRateHz, blockFrames);

    auto* gain = findParameter (processor, "gain");
    if (gain == nullptr)
    {
        state.SkipWithError ("no gain parameter");
        return;
    }

    const int channels = std::max (inputs, outputs);
    juce::AudioBuffer<float> block (channels, blockFrames);
    juce::AudioBuffer<float> out (outputs, blockFrames);
    juce::MidiBuffer midi;
    std::vector<float> input (signal.samples.begin(), signal.samples.end());
    const auto frames = std::int64_t (input.size());
    std::vector<float> otherInput (input.begin() + frames / 2, input.end());
    otherInput.insert (otherInput.end(), input.begin(), input.begin() + frames / 2);
    std::int64_t blockNumber = 0;

    for (auto _ : state)
    {
        for (std::int64_t start = 0; start < frames; start += blockFrames)
        {
            const int n = int (std::min<std::int64_t> (blockFrames, frames - start));
            // A host's automation arrives the way the VST 3 client delivers it: the parameter set, its listeners told.
            if (automation == Automation::gainEveryBlock)
                gain->setValueNotifyingHost (gain->convertTo0to1 (sweptGain (blockNumber++)));

            for (int c = 0; c < inputs; ++c)
                std::copy_n ((c == 1 && channelsIn == Channels::distinct ? otherInput : input).data() + start, n,
                             block.getWritePointer (c));
            juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), channels, n);
            processor.processBlock (view, midi);
            for (int c = 0; c < outputs; ++c)
                std::copy_n (view.getReadPointer (c), n, out.getWritePointer (c));
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }
    }

    kelvo::bench::setFrameCounters (state, double (frames), signal.sampleRateHz);
}

void processBlockFixed (benchmark::State& state)
{
    runProcessor (state, 2, 2, int (state.range (0)), Automation::none);
}

void processBlockGainMoving (benchmark::State& state)
{
    runProcessor (state, 2, 2, int (state.range (0)), Automation::gainEveryBlock);
}

constexpr int layoutBlockFrames = 256;

void layoutMono (benchmark::State& state)
{
    runProcessor (state, 1, 1, layoutBlockFrames, Automation::none);
}

void layoutMonoToStereo (benchmark::State& state)
{
    runProcessor (state, 1, 2, layoutBlockFrames, Automation::none);
}

void layoutStereo (benchmark::State& state)
{
    runProcessor (state, 2, 2, layoutBlockFrames, Automation::none);
}

void layoutStereoDistinct (benchmark::State& state)
{
    runProcessor (state, 2, 2, layoutBlockFrames, Automation::none, Channels::distinct);
}

} // namespace

BENCHMARK (processBlockFixed)
    ->Name ("processBlock/fixed")
    ->RangeMultiplier (2)
    ->Range (32, 2048)
    ->Unit (benchmark::kMillisecond);
BENCHMARK (processBlockGainMoving)
    ->Name ("processBlock/gainMoving")
    ->RangeMultiplier (2)
    ->Range (32, 2048)
    ->Unit (benchmark::kMillisecond);
BENCHMARK (layoutMono)->Name ("layout/mono")->Unit (benchmark::kMillisecond);
BENCHMARK (layoutMonoToStereo)->Name ("layout/monoToStereo")->Unit (benchmark::kMillisecond);
BENCHMARK (layoutStereo)->Name ("layout/stereo")->Unit (benchmark::kMillisecond);
BENCHMARK (layoutStereoDistinct)->Name ("layout/stereoDistinct")->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    // The processor's parameters and the framework's message machinery need JUCE initialised for the whole run.
    const juce::ScopedJuceInitialiser_GUI juce;

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::AddCustomContext ("signal", kelvo::bench::guitarSignal().source);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
