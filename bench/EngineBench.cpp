// Cost of the amp engine per stereo frame, on a guitar-like signal at 48 kHz: the raw engine with two fixed
// records, every factory program through the one-knob front end, the optimised chain next to the plain reference
// chain, the floor that the sag's loop sets under the chain, and the front end's control update.

#include "BenchAudio.h"
#include "BenchCounters.h"

#include "engine/EngineMath.h"
#include "oneknob/KelvoAmpOneKnob.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"
#include "tests/reference/KelvoAmpReference.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;

/** Frames between two control updates, as the plug-in does once per host block. */
constexpr int controlBlockFrames = 256;

//==============================================================================
// The raw engine on one second of generated notes, with two fixed records: kept as they were so that their numbers
// stay comparable over time.

void runEngine (benchmark::State& state, const morvane::KelvoAmpControls& controls)
{
    morvane::KelvoAmp amp;
    amp.controls = controls;
    amp.setSampleRate (sampleRate);
    const auto input = kelvo::bench::pluckedSignal (48000);

    for (auto _ : state)
    {
        for (double s : input)
        {
            double l = s, r = s;
            amp.process (l, r);
            benchmark::DoNotOptimize (l);
            benchmark::DoNotOptimize (r);
        }
    }

    kelvo::bench::setFrameCounters (state, double (input.size()), sampleRate);
}

void defaultRecord (benchmark::State& state)
{
    runEngine (state, morvane::KelvoAmpControls{});
}

void highGainFourStages (benchmark::State& state)
{
    morvane::KelvoAmpControls c;
    c.stages = 4.0;
    c.preampGainDb = 64.0;
    c.stageHardness = 0.55;
    c.stageBias = 0.15;
    c.lowCutHz = 250.0;
    c.lowCutDb = -24.0;
    c.cabinetHz = 9000.0;
    c.gateThresholdDb = -60.0;
    runEngine (state, c);
}

BENCHMARK (defaultRecord)->Unit (benchmark::kMillisecond);
BENCHMARK (highGainFourStages)->Unit (benchmark::kMillisecond);

//==============================================================================
// The front end and engine on the guitar signal, the way the plug-in drives them: the controls handed over once per
// block (unchanged after the first), the same sample on both channels, flush-to-zero on.

/** Which chain processes the frames. */
enum class Chain
{
    optimised,
    optimisedMono, // one channel: what the plug-in computes for a mono layout or equal stereo channels
    // One channel by blocks with the sag's depth held at zero: not a sound the plug-in makes, but what the chain
    // costs once each sample's preamp no longer waits on the gain the sag drew from the previous sample.
    optimisedMonoSagCut,
    optimisedBlocks,     // two channels, a block at a time (processBlock), as the plug-in runs the engine
    optimisedMonoBlocks, // one channel, a block at a time (processMonoBlock)
    // The floor: only the loop each sample's sag closes, from the sag's share of the gain through the stages and the
    // late tone stack back to the sag, on one channel (processSagLoopOnly). No exact implementation of the chain can
    // take less per frame; the rest of the frame is scheduled around it.
    sagLoopFloor,
    reference
};

using CodePath = morvane::KelvoAmp::CodePath;

template <Chain chain>
void runOnPath (benchmark::State& state, morvane::KelvoAmpOneKnobControls controls, CodePath path)
{
    const auto& signal = kelvo::bench::guitarSignal();
    const kelvo::bench::ScopedFlushToZero flushToZero;
    morvane::KelvoAmpOneKnob oneKnob;
    if (!oneKnob.amp.setCodePath (path))
    {
        state.SkipWithError ("this processor cannot run that form of the chain");
        return;
    }
    oneKnob.amp.setSampleRate (signal.sampleRateHz);
    oneKnob.setControls (controls);

    const auto frames = signal.samples.size();
    std::vector<double> left, right;
    left.reserve (controlBlockFrames);
    right.reserve (controlBlockFrames);
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < frames; start += controlBlockFrames)
        {
            oneKnob.setControls (controls);
            if constexpr (chain == Chain::optimisedMonoSagCut)
                oneKnob.amp.sag.target = oneKnob.amp.sag.current = 0.0;
            const auto end = std::min (frames, start + controlBlockFrames);
            if constexpr (chain == Chain::optimisedBlocks || chain == Chain::optimisedMonoBlocks ||
                          chain == Chain::optimisedMonoSagCut || chain == Chain::sagLoopFloor)
            {
                left.assign (signal.samples.begin() + (std::ptrdiff_t) start,
                             signal.samples.begin() + (std::ptrdiff_t) end);
                if constexpr (chain == Chain::optimisedBlocks)
                {
                    right = left;
                    oneKnob.amp.processBlock (left.data(), right.data(), (int) left.size());
                }
                else if constexpr (chain == Chain::sagLoopFloor)
                    oneKnob.amp.processSagLoopOnly (left.data(), (int) left.size());
                else
                    oneKnob.amp.processMonoBlock (left.data(), (int) left.size());
                benchmark::DoNotOptimize (left.data());
                benchmark::DoNotOptimize (right.data());
                continue;
            }
            for (auto i = start; i < end; ++i)
            {
                double l = signal.samples[i], r = l;
                if constexpr (chain == Chain::optimised)
                    oneKnob.amp.process (l, r);
                else if constexpr (chain == Chain::optimisedMono || chain == Chain::optimisedMonoSagCut)
                    oneKnob.amp.processMono (l);
                else
                    morvane::reference::process (oneKnob.amp, l, r);
                benchmark::DoNotOptimize (l);
                benchmark::DoNotOptimize (r);
            }
        }
    }

    kelvo::bench::setFrameCounters (state, double (frames), signal.sampleRateHz);
}

/** runOnPath() on the form of the chain this processor runs. */
template <Chain chain>
void runFrontEnd (benchmark::State& state, morvane::KelvoAmpOneKnobControls controls)
{
    runOnPath<chain> (state, controls, morvane::KelvoAmp::defaultCodePath());
}

morvane::KelvoAmpOneKnobControls atGain (double gain)
{
    morvane::KelvoAmpOneKnobControls c;
    c.gain = gain;
    return c;
}

std::string twoDigits (std::size_t n)
{
    char text[24];
    std::snprintf (text, sizeof text, "%02zu", n);
    return text;
}

void registerFrontEndBenchmarks()
{
    const auto programs = morvane::kelvoAmpOneKnobPrograms();
    for (std::size_t i = 0; i < programs.size(); ++i)
        benchmark::RegisterBenchmark (("program/" + twoDigits (i) + " " + programs[i].name).c_str(),
                                      runFrontEnd<Chain::optimisedBlocks>, programs[i].controls)
            ->Unit (benchmark::kMillisecond);

    // Before and after the optimisation in one run: the same frames through the plain chain and the engine's own.
    for (double gain : { 10.0, 1.0 })
    {
        const std::string prefix = "chain/gain" + std::to_string (int (gain));
        benchmark::RegisterBenchmark ((prefix + "/reference").c_str(), runFrontEnd<Chain::reference>, atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/optimised").c_str(), runFrontEnd<Chain::optimised>, atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/optimisedBlocks").c_str(), runFrontEnd<Chain::optimisedBlocks>,
                                      atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/optimisedMono").c_str(), runFrontEnd<Chain::optimisedMono>,
                                      atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/optimisedMonoSagCut").c_str(),
                                      runFrontEnd<Chain::optimisedMonoSagCut>, atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/optimisedMonoBlocks").c_str(),
                                      runFrontEnd<Chain::optimisedMonoBlocks>, atGain (gain))
            ->Unit (benchmark::kMillisecond);
        benchmark::RegisterBenchmark ((prefix + "/sagLoopFloor").c_str(), runFrontEnd<Chain::sagLoopFloor>,
                                      atGain (gain))
            ->Unit (benchmark::kMillisecond);

        // The same on each compiled form of the chain, whichever the processor would choose.
        for (const auto& [path, name] :
             { std::pair{ CodePath::baseline, "baseline" }, std::pair{ CodePath::x86_64_v3, "x86_64_v3" } })
        {
            const std::string pathPrefix = prefix + "/" + name;
            benchmark::RegisterBenchmark ((pathPrefix + "/optimisedBlocks").c_str(), runOnPath<Chain::optimisedBlocks>,
                                          atGain (gain), path)
                ->Unit (benchmark::kMillisecond);
            benchmark::RegisterBenchmark ((pathPrefix + "/optimisedMonoBlocks").c_str(),
                                          runOnPath<Chain::optimisedMonoBlocks>, atGain (gain), path)
                ->Unit (benchmark::kMillisecond);
            benchmark::RegisterBenchmark ((pathPrefix + "/sagLoopFloor").c_str(), runOnPath<Chain::sagLoopFloor>,
                                          atGain (gain), path)
                ->Unit (benchmark::kMillisecond);
        }
    }
}

//==============================================================================
// The control update the plug-in makes once per block: nothing to do when the knobs stand still; otherwise two path
// look-ups, the mapping and the engine's apply (which redesigns the filter groups whose controls moved).

/** Alternates the controls between two records every call (each call a change), or hands over the same one. */
void setControls (benchmark::State& state, morvane::KelvoAmpOneKnobControls first,
                  morvane::KelvoAmpOneKnobControls second)
{
    morvane::KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (sampleRate);
    oneKnob.setControls (first);
    const morvane::KelvoAmpOneKnobControls records[] = { first, second };

    std::size_t next = 1;
    for (auto _ : state)
    {
        oneKnob.setControls (records[next]);
        next ^= 1u;
        benchmark::ClobberMemory();
    }
}

void registerControlBenchmarks()
{
    const auto base = atGain (5.0);
    auto gainMoved = base;
    gainMoved.gain = 5.5;
    auto volumeMoved = base;
    volumeMoved.volume = -3.0;
    auto toneMoved = base;
    toneMoved.treble = 6.0;

    const std::pair<const char*, morvane::KelvoAmpOneKnobControls> cases[] = {
        { "setControls/unchanged", base },
        { "setControls/gain", gainMoved },
        { "setControls/treble", toneMoved },
        { "setControls/volume", volumeMoved },
    };
    for (const auto& [name, second] : cases)
        benchmark::RegisterBenchmark (name, setControls, base, second);
}

} // namespace

int main (int argc, char** argv)
{
    registerFrontEndBenchmarks();
    registerControlBenchmarks();

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::AddCustomContext ("signal", kelvo::bench::guitarSignal().source);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
